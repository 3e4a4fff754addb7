// Dense numbers for ids (pids, parent ids, module handles): the first
// distinct id added is number 0, the next 1, and so on, so that per-id
// values live in plain arrays sized by the number of ids seen, never by
// the range ids may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

class id_index {
 public:
  // Forgets every id and makes room for about `expected` of them.
  void reset(std::size_t expected);

  // The id's number, or -1 when it was never added.
  std::int32_t find(std::uint32_t id);

  // The id's number, adding it when it is new.
  std::int32_t add(std::uint32_t id);

  std::int32_t size() const { return static_cast<std::int32_t>(ids_.size()); }
  std::uint32_t id_of(std::int32_t number) const { return ids_[static_cast<std::size_t>(number)]; }

  // The places looked at so far, each slot of a probe and each look-up
  // past the hash table one, since the last reset: what the bound in
  // id_index.cpp counts.
  std::uint64_t places_looked_at() const { return looked_at_; }

 private:
  // An id and its number + 1 together, so that a probe reads one place; 0
  // when the slot is free.
  struct slot {
    std::uint32_t id;
    std::int32_t number_after;
  };

  std::size_t slot_of(std::uint32_t id);
  void grow();
  bool out_of_credit() const;
  void stop_hashing();
  std::int32_t& unhashed_number_after(std::uint32_t id);

  std::vector<slot> slots_;
  std::vector<std::uint32_t> ids_;  // the ids by number
  std::uint64_t looked_at_ = 0;
  // Probes the hash table may still take beyond the first slot of each:
  // every look-up earns some, every further slot spends one.
  std::int64_t probe_credit_ = 0;
  bool hashing_ = true;
  // Once hashing has stopped: number + 1 by id for ids below 2^22, the
  // ids Linux gives, and the wider ones apart.
  std::vector<std::int32_t> narrow_;
  std::map<std::uint32_t, std::int32_t> wide_;
};

// A whole list of ids numbered at once, for a reader that knows them all
// before it asks: number k is the k-th smallest distinct id. Ids that
// span no more 64-bit words than there are ids, as a system's pids do,
// are marked in a bitmap of that span, and an id's number is the count of
// marks below it; others are sorted by their digits (a radix sort, its
// passes over the list in order). Either way numbering n ids costs O(n)
// whatever ids they are, and none can be crafted to slow it; a look-up is
// a binary search, O(log n).
class sorted_ids {
 public:
  // Numbers `ids`: numbers[i] becomes the number of ids[i]. The spans have
  // one size, below 2^32.
  void number(std::span<const std::uint32_t> ids, std::span<std::int32_t> numbers);

  // The id's number, or -1 when it was not among the ids.
  std::int32_t find(std::uint32_t id) const;

  std::int32_t size() const { return static_cast<std::int32_t>(ids_.size()); }
  std::uint32_t id_of(std::int32_t number) const { return ids_[static_cast<std::size_t>(number)]; }

 private:
  // Numbers ids no wider than the bitmap's span; true when it did.
  bool number_by_bitmap(std::span<const std::uint32_t> ids, std::span<std::int32_t> numbers);
  void number_by_digits(std::span<const std::uint32_t> ids, std::span<std::int32_t> numbers);

  std::vector<std::uint32_t> ids_;  // distinct, ascending: the ids by number
  // The bitmap: ids 64w to 64w + 63 in word w, with the count of the ids
  // below them beside it, so that an id's number is read in one place.
  struct marked_word {
    std::uint64_t marks;
    std::int32_t ids_before;
  };
  std::vector<marked_word> words_;
  // Each id above its place in the list, sorted, and the room a pass
  // sorts into.
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> sorted_;
};
