#include "snapshot/ordering.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

unsigned char folded(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

int compare_names_ignoring_case(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && folded(*x) == folded(*y)) {
    ++x;
    ++y;
  }
  return static_cast<int>(folded(*x)) - static_cast<int>(folded(*y));
}

// Negative when only a has a non-zero pid, positive when only b has.
int compare_zero_pid_last(const proc_entry* a, const proc_entry* b) {
  bool a_zero = a->pid == 0;
  bool b_zero = b->pid == 0;
  return static_cast<int>(a_zero) - static_cast<int>(b_zero);
}

// An entry as compare_by_name sorts it: eight of its name's bytes, from
// `offset`, folded and read as one big-endian number, so that comparing
// two numbers orders them as comparing those bytes one by one does (a NUL,
// and the zeros after it, sort before every byte), then its pid and its
// table index as one number. Sixteen bytes that the sort compares without
// looking into the entries; the index makes every two keys differ, so that
// a sort that is not stable still keeps equal entries in table order.
struct name_key {
  std::uint64_t bytes;
  std::uint64_t pid_and_index;
};

constexpr std::size_t key_bytes = sizeof(std::uint64_t);

std::uint32_t index_of(const name_key& key) {
  return static_cast<std::uint32_t>(key.pid_and_index);
}

// The name's eight bytes from `offset`, which is at most its length.
std::uint64_t folded_bytes(const char* name, std::size_t offset) {
  const auto* at = reinterpret_cast<const unsigned char*>(name) + offset;
  std::uint64_t bytes = 0;
  std::size_t i = 0;
  for (; i < key_bytes && at[i] != 0; ++i) {
    bytes = (bytes << 8) | folded(at[i]);
  }
  return i == 0 ? 0 : bytes << (8 * (key_bytes - i));
}

bool key_before(const name_key& a, const name_key& b) {
  return a.bytes != b.bytes ? a.bytes < b.bytes : a.pid_and_index < b.pid_and_index;
}

// Sorts keys by their bytes alone, least significant byte first, each byte
// a pass that keeps keys with equal bytes in their order; a pass in which
// every key has the same byte is left out. `spare` holds as many keys.
void radix_sort_bytes(std::span<name_key> keys, std::span<name_key> spare) {
  constexpr int passes = key_bytes;
  constexpr std::size_t values = 256;
  std::vector<std::size_t> counts(passes * values, 0);
  for (const name_key& key : keys) {
    for (int pass = 0; pass < passes; ++pass) {
      ++counts[pass * values + ((key.bytes >> (8 * pass)) & 0xFFU)];
    }
  }
  name_key* from = keys.data();
  name_key* to = spare.data();
  for (int pass = 0; pass < passes; ++pass) {
    std::size_t* count = counts.data() + pass * values;
    if (count[(from[0].bytes >> (8 * pass)) & 0xFFU] == keys.size()) {
      continue;
    }
    std::size_t start = 0;
    for (std::size_t value = 0; value < values; ++value) {
      std::size_t here = count[value];
      count[value] = start;
      start += here;
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      to[count[(from[i].bytes >> (8 * pass)) & 0xFFU]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != keys.data()) {
    std::copy(from, from + keys.size(), keys.data());
  }
}

// Whether the keys come in the order of their pids and indexes, as they do
// from a system that delivers its processes in ascending ids: then a sort
// by the bytes alone that keeps equal bytes in their order gives
// key_before's order.
bool in_pid_and_index_order(std::span<const name_key> keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i].pid_and_index < keys[i - 1].pid_and_index) {
      return false;
    }
  }
  return true;
}

// Below this many keys, comparing costs less than the radix sort's passes
// over its 256 counts.
constexpr std::size_t fewest_for_radix = 256;

void sort_by_bytes(std::span<name_key> keys, std::vector<name_key>& spare) {
  if (keys.size() >= fewest_for_radix && in_pid_and_index_order(keys)) {
    spare.resize(keys.size());
    radix_sort_bytes(keys, std::span<name_key>(spare).first(keys.size()));
    return;
  }
  // A lambda, unlike a function's address, is inlined into the sort.
  std::sort(keys.begin(), keys.end(),
            [](const name_key& a, const name_key& b) { return key_before(a, b); });
}

// A run of keys whose names agree before `offset`, still to be sorted by
// the names from there on.
struct unsorted_run {
  std::size_t start;
  std::size_t length;
  std::size_t offset;
};

// Sorts keys whose names agree before `offset` by the names from there on,
// eight bytes at a time: a run of keys with the same eight bytes, none of
// them a NUL, is sorted again by the next eight. A run whose bytes end in
// a NUL holds equal names, already in the order of their pids and indexes.
// The runs are disjoint, so the order in which they are sorted does not
// matter: they wait on a list of their own rather than on the stack,
// which names that share thousands of bytes would otherwise fill.
// `second_bytes` holds, by table index, each name's eight bytes from
// `key_bytes` on, read while the keys were made, where the name is that
// long: the runs of names that agree in their first eight bytes (every
// "kworker/") then find their next eight in one array rather than each in
// its entry, which lies anywhere in memory once the keys are sorted.
void sort_from(std::span<name_key> keys, std::vector<name_key>& spare,
               const std::vector<std::uint64_t>& second_bytes) {
  std::vector<unsorted_run> runs{{0, keys.size(), 0}};
  while (!runs.empty()) {
    unsorted_run run = runs.back();
    runs.pop_back();
    std::span<name_key> part = keys.subspan(run.start, run.length);
    if (run.offset == key_bytes) {
      for (name_key& key : part) {
        key.bytes = second_bytes[index_of(key)];
      }
    } else if (run.offset != 0) {
      for (name_key& key : part) {
        key.bytes = folded_bytes(proc_table.entries[index_of(key)]->name, run.offset);
      }
    }
    sort_by_bytes(part, spare);
    for (std::size_t start = 0, end = 0; start < part.size(); start = end) {
      end = start + 1;
      while (end < part.size() && part[end].bytes == part[start].bytes) {
        ++end;
      }
      if (end - start > 1 && (part[start].bytes & 0xFFU) != 0) {
        runs.push_back({run.start + start, end - start, run.offset + key_bytes});
      }
    }
  }
}

// compare_by_name's order: the entries with pid 0 after all others, each
// part sorted on its own. One pass through the entries makes the keys.
void sort_by_name_keys() {
  auto count = static_cast<std::size_t>(proc_table.count);
  std::vector<name_key> keys;
  keys.reserve(count);
  std::vector<name_key> zero_pid_keys;
  std::vector<std::uint64_t> second_bytes(count, 0);
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    name_key key{folded_bytes(entry.name, 0),
                 (std::uint64_t{entry.pid} << 32) | static_cast<std::uint32_t>(i)};
    if ((key.bytes & 0xFFU) != 0) {
      second_bytes[static_cast<std::size_t>(i)] = folded_bytes(entry.name, key_bytes);
    }
    (entry.pid == 0 ? zero_pid_keys : keys).push_back(key);
  }
  std::size_t zero_pid_start = keys.size();
  keys.insert(keys.end(), zero_pid_keys.begin(), zero_pid_keys.end());
  std::vector<name_key> spare;
  std::span<name_key> all(keys);
  sort_from(all.first(zero_pid_start), spare, second_bytes);
  sort_from(all.subspan(zero_pid_start), spare, second_bytes);
  std::vector<proc_entry*> sorted(count);
  for (std::size_t i = 0; i < count; ++i) {
    sorted[i] = proc_table.entries[index_of(keys[i])];
  }
  std::copy(sorted.begin(), sorted.end(), proc_table.entries);
}

bool already_in_order(proc_ordering ordering) {
  for (std::int32_t i = 1; i < proc_table.count; ++i) {
    if (ordering(proc_table.entries[i], proc_table.entries[i - 1]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int compare_by_name(const proc_entry* a, const proc_entry* b) {
  int zero_last = compare_zero_pid_last(a, b);
  if (zero_last != 0) {
    return zero_last;
  }
  int by_name = compare_names_ignoring_case(a->name, b->name);
  if (by_name != 0) {
    return by_name;
  }
  return static_cast<int>(a->pid > b->pid) - static_cast<int>(a->pid < b->pid);
}

int compare_keep_order(const proc_entry* a, const proc_entry* b) {
  return compare_zero_pid_last(a, b);
}

void sort_proc_table(proc_ordering ordering) {
  if (already_in_order(ordering)) {
    return;
  }
  if (ordering == compare_by_name) {
    sort_by_name_keys();
    return;
  }
  std::stable_sort(
      proc_table.entries, proc_table.entries + proc_table.count,
      [ordering](const proc_entry* a, const proc_entry* b) { return ordering(a, b) < 0; });
}
