#include "snapshot/id_index.h"

#include <bit>

namespace {

// Slots are kept at most three quarters full, so that a probe ends soon:
// ids handed out in order take one probe each, whatever the load (see
// home_slot), and scattered ones about two at that load. Every page of
// slots costs the program a page fault, which costs more than a probe.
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
}

std::size_t id_index::slot_of(std::uint32_t id) const {
  std::size_t mask = slots_.size() - 1;
  std::size_t at = home_slot(id, slots_.size());
  while (slots_[at].number_after != 0 && slots_[at].id != id) {
    at = (at + 1) & mask;
  }
  return at;
}

std::int32_t id_index::find(std::uint32_t id) const {
  if (slots_.empty()) {
    return -1;
  }
  return slots_[slot_of(id)].number_after - 1;
}

std::int32_t id_index::add(std::uint32_t id) {
  if (!has_room(slots_.size(), ids_.size() + 1)) {
    grow();
  }
  slot& found = slots_[slot_of(id)];
  if (found.number_after == 0) {
    ids_.push_back(id);
    found = slot{id, static_cast<std::int32_t>(ids_.size())};
  }
  return found.number_after - 1;
}

void id_index::grow() {
  slots_.assign(slots_.empty() ? fewest_slots : slots_.size() * 2, slot{0, 0});
  for (std::size_t number = 0; number < ids_.size(); ++number) {
    slots_[slot_of(ids_[number])] = slot{ids_[number], static_cast<std::int32_t>(number + 1)};
  }
}
