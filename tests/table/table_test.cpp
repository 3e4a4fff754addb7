#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crafted_pids.h"
#include "snapshot/id_index.h"
#include "snapshot/linux_process.h"
#include "snapshot/os2_snapshot.h"
#include "snapshot/proc_table.h"
#include "snapshot/status_buffer.h"
#include "snapshot/wanted_details.h"
#include "snapshot_builder.h"
#include "table_fixture.h"

using namespace test_support;

namespace {

class table_build : public ::testing::Test {
 protected:
  void build(const std::vector<std::uint8_t>& bytes) { build_table_from(bytes.data()); }
  // The built bytes last only until this statement ends; the table can outlive them because
  // build_table_from works on a copy.
  void build(const snapshot& s) { build(s.build().bytes); }
  // The index is not checked, so i must be below proc_table.count.
  const proc_entry& entry(int i) const { return *proc_table.entries[i]; }
  // A build already releases the table before it; this leaves neither table nor buffer to the next
  // test.
  void TearDown() override {
    reset_proc_table();
    release_status_buffer();
  }
};

// Only a backslash separates: a slash or a drive's colon stays in the base name, and a trailing
// backslash leaves it empty.
TEST_F(table_build, base_name_is_what_follows_the_last_backslash) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\OS2\\CMD.EXE", "CMD.EXE"},
      {"NOPATH.EXE", "NOPATH.EXE"},
      {"\\X", "X"},
      {"C:\\OS2\\", ""},
      {"", ""},
      {"C:/bin/sh", "C:/bin/sh"},
      {"C:PMSHELL.EXE", "C:PMSHELL.EXE"},
      {"\\\\", ""},
      {"A\\B\\\\C", "C"},
  };
  for (const auto& [full, base] : cases) {
    build(snapshot{{{5, 1, 7}}, {{7, full}}});
    ASSERT_EQ(proc_table.count, 1);
    EXPECT_EQ(std::string(entry(0).path), full);
    EXPECT_EQ(std::string(entry(0).name), base) << "full name " << full;
  }
}

TEST_F(table_build, threads_are_tallied_by_exact_state_word) {
  build(snapshot{{{5,
                   1,
                   1,
                   {running(),
                    running(),
                    ready(),
                    blocked(),
                    blocked(),
                    blocked(),
                    other(0x0105),
                    other(0x0102),
                    other(0),
                    other(1),
                    {2, 0xFF},
                    {5, 0x80}}}},
                 {{1, "A"}}});
  // Two running() and {5, 0x80}: the flags do not matter in state 5.
  EXPECT_EQ(entry(0).run_count, 3);
  // In state 2 the flag bit 0x80 decides: ready() and {2, 0xFF} have it, while the three blocked()
  // with 0x7F do not.
  EXPECT_EQ(entry(0).ready_count, 2);
  EXPECT_EQ(entry(0).block_count, 3);
  // 0x0105 and 0x0102 land here with 0 and 1; a test of the low byte alone would take them for
  // states 5 and 2.
  EXPECT_EQ(entry(0).other_count, 4);
}

TEST_F(table_build, fields_come_from_the_record_and_children_are_counted_pairwise) {
  build(snapshot{
      {{1, 1, 1, {}, 0xABCD0012U}, {2, 1, 1}, {3, 2, 2}, {3, 2, 2}, {4, 4, 1}},  // its own parent
      {{1, "A"}, {2, "B"}}});
  ASSERT_EQ(proc_table.count, 5);
  EXPECT_EQ(process_count, 5);
  // Only the low 16 bits of 0xABCD0012 are kept.
  EXPECT_EQ(entry(0).mod_no, 0x0012);
  EXPECT_EQ(entry(0).children, 2);  // 1 itself and 2
  EXPECT_EQ(entry(1).children, 2);  // both entries with pid 3
  EXPECT_EQ(entry(2).children, 0);
  EXPECT_EQ(entry(4).children, 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(entry(i).printed, 0);
  }
}

TEST_F(table_build, table_grows_twenty_slots_at_a_time) {
  snapshot s;
  s.gap = 0;
  for (std::uint16_t pid = 1; pid <= 21; ++pid) {
    s.processes.push_back({pid, 1, 1});
  }
  build(s);
  EXPECT_EQ(proc_table.count, 21);
  // The twenty-first entry no longer fits in 20 slots, so a second step of twenty is taken.
  EXPECT_EQ(proc_table.capacity, 40);
}

TEST_F(table_build, module_search_visits_at_most_as_many_records_as_processes) {
  // Two processes, so only the first two module records are searched.
  build(snapshot{{{5, 1, 30}, {6, 1, 20}}, {{10, "\\TEN"}, {20, "\\TWENTY"}, {30, "\\THIRTY"}}});
  // Handle 30 is in the third record, past the limit of two, while handle 20 is in the second and
  // is found.
  EXPECT_STREQ(entry(0).name, "Unknown");
  EXPECT_STREQ(entry(0).path, "Unknown");
  EXPECT_STREQ(entry(1).name, "TWENTY");
}

TEST_F(table_build, first_module_record_with_the_handle_wins) {
  // Two processes let the search reach both module records, so the second one is passed over
  // because of the order, not the limit.
  build(snapshot{{{5, 1, 9}, {6, 1, 9}}, {{9, "\\FIRST"}, {9, "\\SECOND"}}});
  EXPECT_STREQ(entry(0).name, "FIRST");
}

TEST_F(table_build, empty_process_list_and_empty_module_list) {
  build(snapshot{});
  EXPECT_EQ(proc_table.count, 0);
  build(snapshot{{{5, 1, 9}}, {}});
  EXPECT_STREQ(entry(0).name, "Unknown");
}

TEST_F(table_build, type_with_high_bits_is_a_process_record) {
  snapshot_layout layout = snapshot{{{5, 1, 1}, {6, 1, 1}}, {{1, "A"}}}.build();
  // The builder writes type 1; this other value must neither end the list nor drop the record.
  put_u32(layout.bytes, layout.process_offsets[1], 0x00010003U);
  build(layout.bytes);
  EXPECT_EQ(proc_table.count, 2);
}

TEST_F(table_build, process_without_threads_is_followed_by_the_record_at_its_thread_pointer) {
  snapshot_layout layout = snapshot{{{5, 1, 1}, {6, 1, 1}}, {{1, "A"}}}.build();
  // Point the first process's threads straight at the second record.
  put_u32(layout.bytes, layout.process_offsets[0] + 4,
          stored_pointer(layout.process_offsets[1], 77));
  // An empty thread array ends where it starts, so the pointer alone leads to the second record.
  build(layout.bytes);
  ASSERT_EQ(proc_table.count, 2);
  EXPECT_EQ(entry(1).pid, 6);
}

TEST(pointer_rule, high_bits_never_change_the_target) {
  unsigned char segment[4] = {};
  status_buffer = segment;
  for (std::uint32_t high : {0x0000U, 0x0001U, 0xFFFFU, 0x8000U}) {
    EXPECT_EQ(resolve_ptr(segment, (high << 16) | 3U), segment + 3);
  }
  // The array is local to this test, so the global must not keep its address.
  status_buffer = nullptr;
}

// The numbers of the ids, against a map: for runs of consecutive ids
// (those a system hands out), ids up to the largest, ids that share their
// low bits or their group of 16, and random ones, each added twice, through
// every growth of the index, with ids never added looked up too.
TEST(id_index, numbers_each_id_by_its_first_addition_whatever_the_ids) {
  std::mt19937 random(5);
  std::vector<std::vector<std::uint32_t>> sets(6);
  for (std::uint32_t i = 0; i < 3000; ++i) {
    sets[0].push_back(i + 1);
    sets[1].push_back(0xFFFFFFFFU - i);
    sets[2].push_back(i << 4);
    sets[3].push_back(i << 16);
    sets[4].push_back(static_cast<std::uint32_t>(random()));
    // Fills whole groups of 16 that lie far apart: i = 17 gives 0x00100001.
    sets[5].push_back((i % 16) | ((i / 16) << 20));
  }
  for (std::size_t set = 0; set < sets.size(); ++set) {
    id_index index;
    // The argument is 0 for even sets and 100 for odd ones, and must not affect the numbering.
    index.reset(set % 2 == 0 ? 0 : 100);
    std::unordered_map<std::uint32_t, std::int32_t> expected;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t id : sets[set]) {
        auto number = static_cast<std::int32_t>(expected.size());
        // emplace keeps an existing entry, so a repeated id gets its first number back: in set 0,
        // id 1 is offered 3000 on the second pass but stays 0.
        number = expected.emplace(id, number).first->second;
        ASSERT_EQ(index.add(id), number) << "set " << set << ", id " << id;
      }
    }
    ASSERT_EQ(index.size(), static_cast<std::int32_t>(expected.size()));
    for (const auto& [id, number] : expected) {
      ASSERT_EQ(index.find(id), number) << "set " << set << ", id " << id;
      ASSERT_EQ(index.id_of(number), id);
    }
    for (std::uint32_t i = 0; i < 3000; ++i) {
      std::uint32_t absent = static_cast<std::uint32_t>(random());
      // A random id may belong to the set by chance, so only those missing from the map must give
      // -1.
      if (expected.count(absent) == 0) {
        ASSERT_EQ(index.find(absent), -1) << "set " << set << ", id " << absent;
      }
    }
  }
}

// The places the index looks at, against the bound id_index.cpp states:
// ids a system hands out take one each, and ids crafted to pile up in
// its hash (below 2^22 as pids are, or wider), numbered in any order,
// at most a small constant each however many there are, the numbers
// still right. 200,000 look-ups of each kind: added, added again, found,
// and ids never added looked up.
TEST(id_index, looks_at_a_bounded_number_of_places_for_any_ids) {
  constexpr std::size_t count = 200000;
  std::vector<std::uint32_t> handed_out(count);
  for (std::size_t i = 0; i < count; ++i) {
    handed_out[i] = static_cast<std::uint32_t>(300 + i);
  }
  std::mt19937 random(29);
  std::vector<std::uint32_t> narrow = colliding_pids(count);
  std::shuffle(narrow.begin(), narrow.end(), random);
  std::vector<std::uint32_t> wide = colliding_ids(count, 1U << 24);
  std::shuffle(wide.begin(), wide.end(), random);
  std::vector<std::uint32_t> mixed(narrow.begin(), narrow.begin() + count / 2);
  mixed.insert(mixed.end(), wide.begin(), wide.begin() + count / 2);
  std::shuffle(mixed.begin(), mixed.end(), random);
  struct ids_case {
    const char* what;
    const std::vector<std::uint32_t>& ids;
    std::uint64_t most_places_a_lookup;  // 0: exactly one a look-up
  };
  for (const auto& [what, ids, most] :
       {ids_case{"handed out", handed_out, 0}, ids_case{"colliding below 2^22", narrow, 12},
        ids_case{"colliding above 2^24", wide, 12}, ids_case{"both", mixed, 12}}) {
    ASSERT_EQ(ids.size(), count) << what;
    id_index index;
    index.reset(count);
    std::uint64_t lookups = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(index.add(ids[i]), static_cast<std::int32_t>(i)) << what << ", id " << ids[i];
      }
      lookups += count;
    }
    std::vector<std::uint32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(index.id_of(index.find(ids[i])), ids[i]) << what;
      std::uint32_t absent = ids[i] + 1;
      if (!std::binary_search(sorted.begin(), sorted.end(), absent)) {
        ASSERT_EQ(index.find(absent), -1) << what << ", id " << absent;
        ++lookups;
      }
    }
    lookups += count;
    if (most == 0) {
      EXPECT_EQ(index.places_looked_at(), lookups) << what;
    } else {
      EXPECT_LE(index.places_looked_at(), most * lookups) << what;
    }
  }
}

// Numbering a whole list at once: each id's number is its rank among
// the distinct ids, ascending, whichever of the id's digits tell them
// apart (the lowest, those above 2^22 that a Linux pid never has, the
// top bit alone), and look-ups find every id and no other.
TEST(sorted_ids, numbers_each_id_by_its_rank_among_the_distinct_ids) {
  std::mt19937 random(31);
  std::vector<std::uint32_t> scattered(5000);
  for (std::uint32_t& id : scattered) {
    id = static_cast<std::uint32_t>(random());
  }
  std::vector<std::uint32_t> colliding = colliding_pids(3000);
  std::shuffle(colliding.begin(), colliding.end(), random);
  // Pids as a system hands them out: every one below the highest, each
  // also a parent, in no order.
  std::vector<std::uint32_t> dense;
  for (std::uint32_t pid = 300; pid < 8300; ++pid) {
    dense.insert(dense.end(), {pid, pid / 2});
  }
  std::shuffle(dense.begin(), dense.end(), random);
  struct ids_case {
    const char* what;
    std::vector<std::uint32_t> ids;
  };
  for (const auto& [what, ids] :
       {ids_case{"none", {}}, ids_case{"one id, repeated", {7, 7, 7}},
        ids_case{"zero and the widest", {0xFFFFFFFFU, 0, 0xFFFFFFFFU, 1}},
        ids_case{"apart in the top bit only", {0x80000005U, 5, 0x80000005U, 5}},
        ids_case{"apart above 2^22 only", {(1U << 22) | 3, 3, (1U << 30) | 3, (1U << 22) | 3}},
        ids_case{"apart in each digit", {0x7FF, 0x800, 0x3FF800, 0x400000, 0x7FE, 1U << 31}},
        ids_case{"falling, each twice", {9, 8, 7, 6, 9, 8, 7, 6}}, ids_case{"scattered", scattered},
        ids_case{"colliding", colliding}, ids_case{"dense", dense},
        ids_case{"at the edges of 64-bit words", {128, 63, 0, 64, 127, 65, 63, 4095, 4096}}}) {
    std::vector<std::uint32_t> distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // One numbering forgets the one before: every case goes through
    // the same numbering after the one before it.
    static sorted_ids numbered;
    std::vector<std::int32_t> numbers(ids.size(), -2);
    numbered.number(ids, numbers);
    ASSERT_EQ(numbered.size(), static_cast<std::int32_t>(distinct.size())) << what;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto rank = std::lower_bound(distinct.begin(), distinct.end(), ids[i]) - distinct.begin();
      ASSERT_EQ(numbers[i], rank) << what << ", id " << ids[i];
      ASSERT_EQ(numbered.find(ids[i]), rank) << what << ", id " << ids[i];
      ASSERT_EQ(numbered.id_of(numbers[i]), ids[i]) << what;
      for (std::uint32_t absent : {ids[i] + 1, ids[i] - 1, ids[i] ^ (1U << 23)}) {
        if (!std::binary_search(distinct.begin(), distinct.end(), absent)) {
          ASSERT_EQ(numbered.find(absent), -1) << what << ", id " << absent;
        }
      }
    }
  }
}

// Each entry's children against their definition, the entries whose ppid
// is its pid, for pids that lie close together (counted by id) and pids
// spread wide (numbered by sorting), on both sides of where one gives way
// to the other, with ppids of no entry, above every pid, repeated pids
// and pid 0.
TEST(count_children, each_entry_counts_the_entries_whose_ppid_is_its_pid) {
  std::mt19937 random(17);
  auto random_tree = [&random](std::uint32_t count, std::uint32_t spread) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t pid = 1 + i * spread + static_cast<std::uint32_t>(random() % spread);
      std::uint32_t ppid = pairs.empty() ? 0 : pairs[random() % pairs.size()].first;
      pairs.emplace_back(pid, random() % 7 == 0 ? pid + spread * count : ppid);
    }
    return pairs;
  };
  struct children_case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pid_and_ppid;
  };
  for (const auto& [what, pairs] : {
           children_case{"none", {}},
           children_case{"pid 0 is its own parent", {{0, 0}, {1, 0}, {2, 0}, {3, 1}}},
           children_case{"a ppid above every pid", {{1, 0}, {2, 9}, {3, 4000000000U}}},
           children_case{"repeated pids", {{3, 1}, {3, 1}, {1, 0}, {4, 3}, {5, 3}}},
           children_case{"the largest pid just within the bound", {{1, 0}, {4143, 1}, {2, 4143}}},
           children_case{"the largest pid just past the bound", {{1, 0}, {4144, 1}, {2, 4144}}},
           children_case{"the widest pids", {{0xFFFFFFFFU, 1}, {1, 0}, {2, 0xFFFFFFFFU}}},
           children_case{"close together", random_tree(3000, 3)},
           children_case{"spread wide", random_tree(3000, 1000)},
       }) {
    reset_proc_table();
    for (auto [pid, ppid] : pairs) {
      add_listed_proc_entry_for(linux_process{.pid = pid, .ppid = ppid, .name = "p"});
    }
    count_children();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      std::uint32_t pid = pairs[i].first;
      auto expected = static_cast<std::uint32_t>(std::count_if(
          pairs.begin(), pairs.end(), [pid](const auto& pair) { return pair.second == pid; }));
      ASSERT_EQ(proc_table.entries[i]->children, expected) << what << ", pid " << pairs[i].first;
    }
  }
  reset_proc_table();
}

// An entry as the listing, the comparison and --json read it, its texts
// by their bytes.
struct entry_seen {
  std::uint32_t pid, ppid, mod_no;
  std::int32_t ready, block, run, other;
  std::uint32_t name_width;
  std::string name, path, arguments, name_bytes, path_bytes;
  bool has_arguments, has_name_bytes, has_path_bytes, arguments_cut;
  std::uint64_t start_time;
  std::uint32_t euid;
  bool kernel_thread;
  bool operator==(const entry_seen&) const = default;
};

entry_seen seen(const proc_entry& e) {
  auto bytes = [](const char* text, std::uint32_t length) {
    return text == nullptr ? std::string() : std::string(text, length);
  };
  return entry_seen{e.pid,
                    e.ppid,
                    e.mod_no,
                    e.ready_count,
                    e.block_count,
                    e.run_count,
                    e.other_count,
                    e.name_width,
                    e.name,
                    e.path,
                    bytes(e.arguments, e.arguments_length),
                    bytes(e.name_bytes, e.name_bytes_length),
                    bytes(e.path_bytes, e.path_bytes_length),
                    e.arguments != nullptr,
                    e.name_bytes != nullptr,
                    e.path_bytes != nullptr,
                    e.arguments_cut,
                    e.start_time,
                    e.euid,
                    e.kernel_thread};
}

// An entry built away from the table, then moved, as a worker's memory
// moves when it grows, and adopted, is the entry add_proc_entry_for adds:
// for plain names, names that are made printable (so that the printable
// copy is shorter than the bytes, and --json keeps the bytes), empty
// names, and command lines whole, cut and absent. The build writes nothing
// past the room it asked for.
TEST(built_entry, moved_and_adopted_is_the_entry_the_table_adds) {
  using namespace std::string_view_literals;
  const linux_process cases[] = {
      {.pid = 7,
       .ppid = 1,
       .session = 7,
       .block_count = 2,
       .run_count = 1,
       .other_count = 3,
       .path = "/usr/bin/sleep",
       .name = "sleep",
       .start_time = 99,
       .euid = 1000},
      {.pid = 8,
       .ppid = 7,
       .path = "/tmp/a\x1b[2Jb (deleted)"sv,
       .name = "a\x1b[2Jb\xff"sv,
       .arguments = "a\0-x\0\xfe\0"sv},
      {.pid = 9, .ppid = 0, .path = "", .name = "", .kernel_thread = true},
      {.pid = 4000000000U,
       .ppid = 9,
       .path = "/bin/sh",
       .name = "sh\t",
       .arguments = "sh\0-c\0"sv,
       .arguments_cut = true},
      {.pid = 10, .ppid = 9, .path = "\x80", .name = "ok", .arguments = "x\0"sv},
  };
  for (bool names_as_bytes : {false, true}) {
    details_wanted.names_as_bytes = names_as_bytes;
    for (const linux_process& process : cases) {
      SCOPED_TRACE(testing::Message()
                   << "pid " << process.pid << ", names as bytes " << names_as_bytes);
      reset_proc_table();
      add_proc_entry_for(process);
      entry_seen added = seen(*proc_table.entries[0]);
      reset_proc_table();

      std::size_t size = built_entry_size(process);
      ASSERT_EQ(size % built_entry_alignment, 0U);
      constexpr unsigned char unwritten = 0xA5;
      constexpr std::size_t margin = 64;
      std::vector<std::uint64_t> first((size + margin) / 8 + 1);
      std::memset(first.data(), unwritten, first.size() * 8);
      (void)build_proc_entry(process, first.data());
      const auto* after = reinterpret_cast<const unsigned char*>(first.data()) + size;
      for (std::size_t k = 0; k < margin; ++k) {
        ASSERT_EQ(after[k], unwritten) << "byte " << k << " past the room";
      }
      std::vector<std::uint64_t> moved(first.size());
      std::memcpy(moved.data(), first.data(), size);
      std::memset(first.data(), unwritten, first.size() * 8);
      adopt_built_entry(moved.data());
      ASSERT_EQ(proc_table.count, 1);
      EXPECT_EQ(static_cast<void*>(proc_table.entries[0]), static_cast<void*>(moved.data()));
      EXPECT_EQ(seen(*proc_table.entries[0]), added);
      proc_table.count = 0;  // the entry is the test's memory, not the table's
      reset_proc_table();
    }
  }
  details_wanted.names_as_bytes = false;
}

}  // namespace
