#include "snapshot/id_index.h"

namespace {

// Slots are kept at most half full, so that a probe ends soon.
constexpr std::size_t slots_per_id = 2;
constexpr std::size_t fewest_slots = 16;

std::size_t slot_count_for(std::size_t ids) {
  std::size_t slots = fewest_slots;
  while (slots < ids * slots_per_id) {
    slots *= 2;
  }
  return slots;
}

// Spreads consecutive ids (the usual case) over the slots.
std::size_t hashed(std::uint32_t id) {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> 32);
}

}  // namespace

void id_index::reset(std::size_t expected) {
  ids_.clear();
  ids_.reserve(expected);
  slots_.assign(slot_count_for(expected), 0);
}

std::size_t id_index::slot_of(std::uint32_t id) const {
  std::size_t mask = slots_.size() - 1;
  std::size_t slot = hashed(id) & mask;
  while (slots_[slot] != 0 && ids_[static_cast<std::size_t>(slots_[slot] - 1)] != id) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

std::int32_t id_index::find(std::uint32_t id) const {
  if (slots_.empty()) {
    return -1;
  }
  return slots_[slot_of(id)] - 1;
}

std::int32_t id_index::add(std::uint32_t id) {
  if (slots_.size() < (ids_.size() + 1) * slots_per_id) {
    grow();
  }
  std::size_t slot = slot_of(id);
  if (slots_[slot] == 0) {
    ids_.push_back(id);
    slots_[slot] = static_cast<std::int32_t>(ids_.size());
  }
  return slots_[slot] - 1;
}

void id_index::grow() {
  slots_.assign(slot_count_for(ids_.size() * 2 + 1), 0);
  for (std::size_t number = 0; number < ids_.size(); ++number) {
    slots_[slot_of(ids_[number])] = static_cast<std::int32_t>(number + 1);
  }
}
