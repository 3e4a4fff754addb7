// The scan's table of pids, appended while the workers read, and put in
// order once they are joined: ascending, each pid once, across the
// blocks the listing grew by.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "layers/linux/proc_scan.h"

namespace {

std::vector<std::uint32_t> pids_of(const pid_table& table) {
  std::vector<std::uint32_t> pids;
  for (std::size_t i = 0; i < table.size(); ++i) {
    pids.push_back(table[i].pid);
  }
  return pids;
}

// Far more pids than the first block holds, listed in descending order:
// each keeps its place while the table grows, and settles ascending.
TEST(pid_table, keeps_every_entry_in_place_as_it_grows_and_settles_ascending) {
  pid_table table;
  table.expect(0);
  constexpr std::uint32_t count = 50'000;
  for (std::uint32_t k = 0; k < count; ++k) {
    ASSERT_TRUE(table.append(count - k));
    table[k].slot = kept_at{1, count - k};
  }
  for (std::uint32_t k = 0; k < count; ++k) {
    ASSERT_EQ(table[k].pid, count - k);
    ASSERT_EQ(table[k].slot.offset, count - k);
  }
  table.settle();
  ASSERT_EQ(table.size(), count);
  for (std::uint32_t k = 0; k < count; ++k) {
    ASSERT_EQ(table[k].pid, k + 1);
    ASSERT_EQ(table[k].slot.offset, k + 1) << "a pid keeps the process read for it";
  }
}

// A listing that races with exits and forks may list a pid twice: it is
// kept once, with the read that found it whole where one of them did.
TEST(pid_table, keeps_a_pid_listed_twice_once_with_its_read) {
  struct listing_case {
    const char* what;
    std::vector<std::uint32_t> listed;
    std::vector<kept_at> slots;
    std::vector<std::uint32_t> settled;
    std::vector<std::uint32_t> kept_offsets;
  };
  const std::vector<listing_case> cases = {
      {"the first read whole",
       {1, 7, 7, 9},
       {{1, 10}, {1, 70}, {2, 71}, {1, 90}},
       {1, 7, 9},
       {10, 70, 90}},
      {"only the second read whole", {7, 1, 7}, {{0, 0}, {1, 10}, {2, 71}}, {1, 7}, {10, 71}},
      {"neither read whole", {3, 3, 2}, {{0, 0}, {0, 0}, {1, 20}}, {2, 3}, {20, 0}},
      {"out of order, once each", {9, 2, 5}, {{1, 90}, {1, 20}, {1, 50}}, {2, 5, 9}, {20, 50, 90}},
  };
  for (const listing_case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_table table;
    table.expect(c.listed.size());
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      ASSERT_TRUE(table.append(c.listed[i]));
      table[i].slot = c.slots[i];
    }
    table.settle();
    EXPECT_EQ(pids_of(table), c.settled);
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < table.size(); ++i) {
      offsets.push_back(table[i].slot.offset);
    }
    EXPECT_EQ(offsets, c.kept_offsets);
  }
}

}  // namespace
