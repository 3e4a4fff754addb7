#include "snapshot/id_index.h"

#include <algorithm>
#include <bit>

namespace {

// Slots are kept at most three quarters full. Ids handed out in order, as
// a system hands them out, take one probe each whatever the load (see
// home_slot), and ids scattered at random a few. Every page of slots costs
// the program a page fault, which costs more than a probe.
//
// Any fixed hash has inputs that defeat it: ids chosen so that their
// groups start in a few neighbouring slots make one long run of full
// slots, which every later probe walks, and n such ids cost some n^2
// probes. So the probes are counted against a credit: each look-up earns
// credit_per_lookup, each slot past its first spends one, and once the
// debt outgrows the slots the index stops hashing for good, moving its
// ids into a table indexed by the id itself for ids below 2^22 (every
// Linux pid; at most 16 MiB) and a balanced tree for wider ones. So on
// any input, n look-ups of which m are on wide ids look at
// O(n + m log m) places: until the switch at most (credit_per_lookup + 1)
// per look-up, the rehashes' included, plus twice the largest table's
// slots, then one place per look-up or log m for a wide id.
constexpr std::int64_t credit_per_lookup = 8;
constexpr std::uint32_t narrow_limit = 1U << 22;

constexpr std::size_t fewest_slots = 16;

bool has_room(std::size_t slots, std::size_t ids) {
  return ids * 4 <= slots * 3;
}

std::size_t slot_count_for(std::size_t ids) {
  std::size_t slots = fewest_slots;
  while (!has_room(slots, ids)) {
    slots *= 2;
  }
  return slots;
}

// Where an id's probe starts among `slots` (a power of two, at least
// fewest_slots). Ids are mostly consecutive, and a system hands them out
// in rising order: each group of 16 consecutive ids keeps to 16
// neighbouring slots, so that most lookups find their slot in memory just
// read, and the groups are spread over the slots by Fibonacci hashing
// (the top bits of the group times 2^64 divided by the golden ratio),
// which leaves consecutive groups far apart and none on another.
constexpr int group_bits = 4;
static_assert(std::size_t{1} << group_bits <= fewest_slots);

std::size_t home_slot(std::uint32_t id, std::size_t slots) {
  constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;
  int spread_bits = std::countr_zero(slots) - group_bits;
  std::uint64_t group = static_cast<std::uint64_t>(id >> group_bits) * golden;
  std::uint64_t spread = spread_bits == 0 ? 0 : group >> (64 - spread_bits);
  return static_cast<std::size_t>(spread << group_bits) | (id & ((1U << group_bits) - 1));
}

}  // namespace

void id_index::reset(std::size_t expected) {
  ids_.clear();
  ids_.reserve(expected);
  slots_.assign(slot_count_for(expected), slot{0, 0});
  looked_at_ = 0;
  probe_credit_ = 0;
  hashing_ = true;
  std::vector<std::int32_t>().swap(narrow_);
  wide_.clear();
}

std::size_t id_index::slot_of(std::uint32_t id) {
  std::size_t mask = slots_.size() - 1;
  std::size_t at = home_slot(id, slots_.size());
  std::int64_t further = 0;
  while (slots_[at].number_after != 0 && slots_[at].id != id) {
    at = (at + 1) & mask;
    ++further;
  }
  looked_at_ += static_cast<std::uint64_t>(further) + 1;
  probe_credit_ += credit_per_lookup - further;
  return at;
}

bool id_index::out_of_credit() const {
  return probe_credit_ < -static_cast<std::int64_t>(slots_.size());
}

std::int32_t id_index::find(std::uint32_t id) {
  if (!hashing_) {
    ++looked_at_;
    if (id < narrow_limit) {
      return id < narrow_.size() ? narrow_[id] - 1 : -1;
    }
    auto found = wide_.find(id);
    return found == wide_.end() ? -1 : found->second - 1;
  }
  if (slots_.empty()) {
    return -1;
  }
  std::int32_t number = slots_[slot_of(id)].number_after - 1;
  if (out_of_credit()) {
    stop_hashing();
  }
  return number;
}

std::int32_t id_index::add(std::uint32_t id) {
  if (hashing_ && !has_room(slots_.size(), ids_.size() + 1)) {
    grow();
  }
  if (!hashing_) {
    ++looked_at_;
    std::int32_t& number_after = unhashed_number_after(id);
    if (number_after == 0) {
      ids_.push_back(id);
      number_after = size();
    }
    return number_after - 1;
  }
  slot& found = slots_[slot_of(id)];
  if (found.number_after == 0) {
    ids_.push_back(id);
    found = slot{id, size()};
  }
  std::int32_t number = found.number_after - 1;
  if (out_of_credit()) {
    stop_hashing();
  }
  return number;
}

void id_index::grow() {
  slots_.assign(slots_.empty() ? fewest_slots : slots_.size() * 2, slot{0, 0});
  for (std::size_t number = 0; number < ids_.size(); ++number) {
    slots_[slot_of(ids_[number])] = slot{ids_[number], static_cast<std::int32_t>(number + 1)};
    if (out_of_credit()) {
      stop_hashing();
      return;
    }
  }
}

void id_index::stop_hashing() {
  hashing_ = false;
  std::vector<slot>().swap(slots_);
  for (std::size_t number = 0; number < ids_.size(); ++number) {
    unhashed_number_after(ids_[number]) = static_cast<std::int32_t>(number + 1);
  }
}

// The place of the id's number + 1 once hashing has stopped, made when
// the id is new (holding 0). The table below 2^22 doubles to the ids it
// meets, so its size is at most twice the largest.
std::int32_t& id_index::unhashed_number_after(std::uint32_t id) {
  if (id >= narrow_limit) {
    return wide_[id];
  }
  if (id >= narrow_.size()) {
    narrow_.resize(std::min<std::size_t>(
        narrow_limit, std::max<std::size_t>(id + std::size_t{1}, narrow_.size() * 2)));
  }
  return narrow_[id];
}

namespace {

// A pass sorts by 11 bits of the ids, so that its counts (16 KiB) stay in
// the nearest cache; ids below 2^22, every Linux pid, take two passes.
constexpr int digit_bits = 11;
constexpr std::size_t digit_values = std::size_t{1} << digit_bits;

// Sorts `keys` by the bits of their ids from `shift` up, `digit_bits` of
// them, into `sorted`, keeping the order of equal digits.
void sort_by_digit(const std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& sorted,
                   int shift) {
  std::vector<std::size_t> starts(digit_values + 1, 0);
  for (std::uint64_t key : keys) {
    ++starts[((key >> shift) & (digit_values - 1)) + 1];
  }
  for (std::size_t d = 1; d <= digit_values; ++d) {
    starts[d] += starts[d - 1];
  }
  for (std::uint64_t key : keys) {
    sorted[starts[(key >> shift) & (digit_values - 1)]++] = key;
  }
}

// The bitmap is used where it spans at most one word per id, and a few
// words more, so that its passes cost O(n) like the sort's.
constexpr std::size_t bitmap_spare_words = 1024;
constexpr std::uint32_t word_bits = 64;

}  // namespace

void sorted_ids::number(std::span<const std::uint32_t> ids, std::span<std::int32_t> numbers) {
  if (!number_by_bitmap(ids, numbers)) {
    number_by_digits(ids, numbers);
  }
}

bool sorted_ids::number_by_bitmap(std::span<const std::uint32_t> ids,
                                  std::span<std::int32_t> numbers) {
  std::uint32_t highest = 0;
  for (std::uint32_t id : ids) {
    highest = std::max(highest, id);
  }
  std::size_t span = std::size_t{highest / word_bits} + 1;
  if (span > ids.size() + bitmap_spare_words) {
    return false;
  }
  words_.assign(span, marked_word{0, 0});
  for (std::uint32_t id : ids) {
    words_[id / word_bits].marks |= std::uint64_t{1} << (id % word_bits);
  }
  ids_.clear();
  std::int32_t before = 0;
  for (std::size_t w = 0; w < span; ++w) {
    marked_word& word = words_[w];
    word.ids_before = before;
    for (std::uint64_t marks = word.marks; marks != 0; marks &= marks - 1) {
      ids_.push_back(static_cast<std::uint32_t>(w) * word_bits +
                     static_cast<std::uint32_t>(std::countr_zero(marks)));
    }
    before += std::popcount(word.marks);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const marked_word& word = words_[ids[i] / word_bits];
    std::uint64_t below = (std::uint64_t{1} << (ids[i] % word_bits)) - 1;
    numbers[i] = word.ids_before + std::popcount(word.marks & below);
  }
  return true;
}

void sorted_ids::number_by_digits(std::span<const std::uint32_t> ids,
                                  std::span<std::int32_t> numbers) {
  keys_.resize(ids.size());
  sorted_.resize(ids.size());
  std::uint32_t widest = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    keys_[i] = static_cast<std::uint64_t>(ids[i]) << 32 | i;
    widest |= ids[i];
  }
  // Least significant digit first: each pass keeps the order of the last
  // among equal digits. Digits above the widest id's are 0 everywhere.
  for (int shift = 32; shift < 64 && (std::uint64_t{widest} << 32) >> shift != 0;
       shift += digit_bits) {
    sort_by_digit(keys_, sorted_, shift);
    keys_.swap(sorted_);
  }
  ids_.clear();
  for (std::uint64_t key : keys_) {
    auto id = static_cast<std::uint32_t>(key >> 32);
    if (ids_.empty() || ids_.back() != id) {
      ids_.push_back(id);
    }
    numbers[static_cast<std::uint32_t>(key)] = size() - 1;
  }
}

std::int32_t sorted_ids::find(std::uint32_t id) const {
  auto found = std::lower_bound(ids_.begin(), ids_.end(), id);
  return found != ids_.end() && *found == id ? static_cast<std::int32_t>(found - ids_.begin()) : -1;
}
