// Dense numbers for ids (pids, parent ids, module handles): the first
// distinct id added is number 0, the next 1, and so on, so that per-id
// values live in plain arrays sized by the number of ids seen, never by
// the range ids may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class id_index {
 public:
  // Forgets every id and makes room for about `expected` of them.
  void reset(std::size_t expected);

  // The id's number, or -1 when it was never added.
  std::int32_t find(std::uint32_t id) const;

  // The id's number, adding it when it is new.
  std::int32_t add(std::uint32_t id);

  std::int32_t size() const { return static_cast<std::int32_t>(ids_.size()); }
  std::uint32_t id_of(std::int32_t number) const { return ids_[static_cast<std::size_t>(number)]; }

 private:
  // An id and its number + 1 together, so that a probe reads one place; 0
  // when the slot is free.
  struct slot {
    std::uint32_t id;
    std::int32_t number_after;
  };

  std::size_t slot_of(std::uint32_t id) const;
  void grow();

  std::vector<slot> slots_;
  std::vector<std::uint32_t> ids_;  // the ids by number
};
