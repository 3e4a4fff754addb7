#include "snapshot/ordering.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// An entry as compare_by_name sorts it: its first eight name bytes folded
// and read as one big-endian number, so that one comparison of two numbers
// orders most pairs as the byte-by-byte comparison does (a NUL, and the
// zeros after it, sort before every byte), its pid, and its table index.
// Sixteen bytes, so that the sort moves little and looks into no entry
// but for names that share their first eight bytes.
struct name_key {
  std::uint64_t prefix;
  std::uint32_t pid;
  std::uint32_t index;
};

constexpr std::size_t prefix_bytes = sizeof(std::uint64_t);

name_key key_of(std::int32_t index) {
  const proc_entry& entry = *proc_table.entries[index];
  std::uint64_t prefix = 0;
  const auto* name = reinterpret_cast<const unsigned char*>(entry.name);
  std::size_t i = 0;
  for (; i < prefix_bytes && name[i] != 0; ++i) {
    prefix = (prefix << 8) | folded(name[i]);
  }
  prefix = i == 0 ? 0 : prefix << (8 * (prefix_bytes - i));
  return {prefix, entry.pid, static_cast<std::uint32_t>(index)};
}

// The same order as compare_by_name, for a table that is not reordered
// while it runs. Equal prefixes whose last byte is not a NUL are not told
// apart by it: the names' rest decides.
bool goes_before(const name_key& a, const name_key& b) {
  if ((a.pid == 0) != (b.pid == 0)) {
    return b.pid == 0;
  }
  if (a.prefix != b.prefix) {
    return a.prefix < b.prefix;
  }
  if ((a.prefix & 0xFFU) != 0) {
    int rest = compare_names_ignoring_case(proc_table.entries[a.index]->name + prefix_bytes,
                                           proc_table.entries[b.index]->name + prefix_bytes);
    if (rest != 0) {
      return rest < 0;
    }
  }
  return a.pid < b.pid;
}

void sort_by_name_keys() {
  auto count = static_cast<std::size_t>(proc_table.count);
  std::vector<name_key> keys;
  keys.reserve(count);
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    keys.push_back(key_of(i));
  }
  // A lambda, unlike a function's address, is inlined into the sort.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const name_key& a, const name_key& b) { return goes_before(a, b); });
  std::vector<proc_entry*> sorted(count);
  for (std::size_t i = 0; i < count; ++i) {
    sorted[i] = proc_table.entries[keys[i].index];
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
