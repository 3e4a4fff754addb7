#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "snapshot/ordering.h"
#include "table_fixture.h"

namespace {

proc_entry make_entry(std::uint16_t pid, const char* name) {
  proc_entry e{};
  e.pid = pid;
  e.name = const_cast<char*>(name);
  e.path = e.name;
  return e;
}

int sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(compare_by_name, puts_pid_zero_last_then_folds_only_ascii_letters_then_orders_by_pid) {
  struct row {
    std::uint16_t a_pid;
    const char* a_name;
    std::uint16_t b_pid;
    const char* b_name;
    int expected;  // sign
  };
  const row rows[] = {
      {2, "cmd.exe", 1, "CMD.EXE", 1},  // equal names: smaller pid first
      {1, "cmd.exe", 2, "CMD.EXE", -1},
      {5, "_X", 1, "abc", -1},  // 0x5F sorts before every letter
      {5, "[", 1, "a", -1},
      {5, "`", 1, "A", -1},
      {5, "Z", 1, "[", 1},       // upper case compares as lower
      {5, "\x80", 1, "zzz", 1},  // bytes of 0x80 and above after ASCII
      {5, "ab", 1, "abc", -1},   // a prefix goes first
      {0, "aaa", 1, "zzz", 1},   // pid 0 last
      {1, "zzz", 0, "aaa", -1},
      {0, "b", 0, "a", 1},  // two pid 0: by name
      {7, "same", 7, "SAME", 0},
  };
  for (const row& r : rows) {
    proc_entry a = make_entry(r.a_pid, r.a_name);
    proc_entry b = make_entry(r.b_pid, r.b_name);
    EXPECT_EQ(sign(compare_by_name(&a, &b)), r.expected) << r.a_name << " vs " << r.b_name;
  }
}

TEST(compare_keep_order, only_moves_pid_zero_last) {
  proc_entry zero = make_entry(0, "a");
  proc_entry one = make_entry(1, "z");
  proc_entry two = make_entry(2, "a");
  EXPECT_LT(compare_keep_order(&one, &zero), 0);
  EXPECT_GT(compare_keep_order(&zero, &one), 0);
  EXPECT_EQ(compare_keep_order(&one, &two), 0);
  EXPECT_EQ(compare_keep_order(&zero, &zero), 0);
}

class table_sort : public ::testing::Test {
 protected:
  std::vector<proc_entry> storage;
  std::vector<proc_entry*> pointers;

  void fill(const std::vector<std::pair<std::uint16_t, const char*>>& entries) {
    storage.clear();
    for (const auto& [pid, name] : entries) {
      storage.push_back(make_entry(pid, name));
    }
    show_entries_as_table(storage, pointers);
  }
  // Index in `storage` of each entry, in table order.
  std::vector<long> order() const {
    std::vector<long> indexes;
    for (std::int32_t i = 0; i < proc_table.count; ++i) {
      indexes.push_back(proc_table.entries[i] - storage.data());
    }
    return indexes;
  }
  void TearDown() override { proc_table = process_table{nullptr, 0, 0}; }
};

TEST_F(table_sort, keep_order_moves_pid_zero_entries_last_and_keeps_the_rest_stable) {
  fill({{0, "a"}, {9, "b"}, {0, "c"}, {3, "d"}, {7, "e"}});
  sort_proc_table(compare_keep_order);
  EXPECT_EQ(order(), (std::vector<long>{1, 3, 4, 0, 2}));
}

TEST_F(table_sort, keep_order_never_rearranges_a_table_without_pid_zero_first) {
  fill({{9, "z"}, {3, "a"}, {7, "m"}, {0, "x"}});
  sort_proc_table(compare_keep_order);
  EXPECT_EQ(order(), (std::vector<long>{0, 1, 2, 3}));
}

TEST_F(table_sort, by_name_with_ties_kept_in_table_order) {
  // Equal names and equal pids (repeated ids) keep their table order.
  fill({{4, "b"}, {2, "A"}, {4, "B"}, {0, "a"}, {2, "a"}});
  sort_proc_table(compare_by_name);
  EXPECT_EQ(order(), (std::vector<long>{1, 4, 0, 2, 3}));
}

TEST_F(table_sort, empty_and_single_tables_are_left_alone) {
  fill({});
  sort_proc_table(compare_by_name);
  EXPECT_EQ(proc_table.count, 0);
  fill({{0, "x"}});
  sort_proc_table(compare_by_name);
  EXPECT_EQ(order(), (std::vector<long>{0}));
}

// The sort by name compares keys built from each name's first bytes, and
// must order every table as compare_by_name orders it, ties kept in table
// order: names that share 8 or more bytes, end at the eighth, differ only
// in case or past the eighth byte, bytes of 0x80 and above, and pid 0. Odd
// rounds are tables as a system delivers them, in ascending pids (some
// repeated), large enough for the sort by the bytes alone; even rounds
// have pids in no order.
TEST_F(table_sort, by_name_orders_as_compare_by_name_does) {
  const std::string pieces[] = {"a",    "A",    "b",  "[",       "_",
                                "\x80", "\xff", "zz", "abcdefg", "ABCDEFGH"};
  std::mt19937 random(11);
  for (int round = 0; round < 50; ++round) {
    bool delivered_in_order = round % 2 == 1;
    std::vector<std::string> names;
    for (int i = 0; i < (delivered_in_order ? 1000 : 200); ++i) {
      std::string name;
      for (std::uint32_t n = random() % 5; n > 0; --n) {
        name += pieces[random() % std::size(pieces)];
      }
      names.push_back(name);
    }
    storage.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto pid = static_cast<std::uint16_t>(delivered_in_order ? i / 2 : random() % 8);
      storage.push_back(make_entry(pid, names[i].c_str()));
    }
    std::vector<proc_entry*> expected;
    for (proc_entry& entry : storage) {
      expected.push_back(&entry);
    }
    std::stable_sort(
        expected.begin(), expected.end(),
        [](const proc_entry* a, const proc_entry* b) { return compare_by_name(a, b) < 0; });
    show_entries_as_table(storage, pointers);
    sort_proc_table(compare_by_name);
    ASSERT_EQ(std::vector<proc_entry*>(proc_table.entries, proc_table.entries + proc_table.count),
              expected)
        << "round " << round;
  }
}

}  // namespace
