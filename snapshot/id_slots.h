// A value for each 16-bit id (a pid, a ppid, a module handle), zero until
// set. Clearing resets only the slots set since the last clear, so that a
// snapshot of a few hundred ids touches a few pages of memory rather than
// the whole id space: on a short run, touching fresh pages costs more
// than the work itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t id_space = 0x10000;

template <typename T>
class id_slots {
 public:
  T get(std::uint16_t id) const { return values_[id]; }

  T& at(std::uint16_t id) {
    if (!set_[id]) {
      set_[id] = true;
      set_ids_[set_count_++] = id;
    }
    return values_[id];
  }

  // The ids set since the last clear, in the order they were first set.
  const std::uint16_t* begin() const { return set_ids_.data(); }
  const std::uint16_t* end() const { return set_ids_.data() + set_count_; }

  void clear() {
    for (std::size_t i = 0; i < set_count_; ++i) {
      values_[set_ids_[i]] = T{};
      set_[set_ids_[i]] = false;
    }
    set_count_ = 0;
  }

 private:
  std::array<T, id_space> values_{};
  std::array<bool, id_space> set_{};
  std::array<std::uint16_t, id_space> set_ids_{};
  std::size_t set_count_ = 0;
};
