// A damaged snapshot ends the run with the trace error, never with a read
// outside the buffer or a walk that does not end.
#include <gtest/gtest.h>

#include <functional>

#include "desktop_snapshot.h"

using namespace test_support;

namespace {

using damage = std::function<void(snapshot_layout&)>;

// One way to break an intact snapshot. The title is also the test's name suffix, so it must be
// unique and hold only letters, digits and underscores, as googletest requires.
struct damaged_case {
  const char* title;
  damage apply;
};

// The starting point for each damaged case. Process 6 needs module 2, the second in the list, so
// its search has to pass the first module record; damage to that record's next pointer or to the
// second record's name is therefore reached.
snapshot two_processes() {
  return snapshot{{{5, 1, 1, {running()}}, {6, 5, 2, {blocked(), blocked()}}},
                  {{1, "C:\\ONE.EXE"}, {2, "C:\\TWO.EXE"}}};
}

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// damaged_case; without it a failure would print the struct's raw bytes.
void PrintTo(const damaged_case& c, std::ostream* os) {
  *os << c.title;
}

class damaged : public ::testing::TestWithParam<damaged_case> {};

TEST_P(damaged, snapshot_gives_the_trace_error_and_nothing_on_standard_output) {
  snapshot_layout layout = two_processes().build();
  // Damage comes after build() because the cases aim at offsets that only the finished layout
  // knows.
  GetParam().apply(layout);
  run_result r = run_replay(layout.bytes, {"-t", "-p"});
  // Empty output shows that no part of the listing was printed before the damage was found.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(without_build_date(r.err), banner_then("Error: Unable to get trace information!\n"));
  EXPECT_EQ(r.status, 1);
}

// One past the final byte, so `last - n` leaves exactly n bytes to read.
constexpr std::size_t last = buffer_size;

INSTANTIATE_TEST_SUITE_P(
    rules, damaged,
    ::testing::Values(
        damaged_case{"process_record_runs_past_the_end",
                     [](snapshot_layout& l) {
                       // Only 20 bytes are left here for a record of 28, which would end 8 bytes
                       // outside.
                       put_u32(l.bytes, 4, stored_pointer(last - 20, 1));
                       // The same first word as the process records in no_end_record carry, so
                       // that the walk takes this for one of them.
                       put_u32(l.bytes, last - 20, 1);
                     }},
        damaged_case{"end_record_runs_past_the_end",
                     [](snapshot_layout& l) { put_u32(l.bytes, 4, stored_pointer(last - 2, 1)); }},
        damaged_case{"pointer_beyond_the_buffer",
                     [](snapshot_layout& l) { put_u32(l.bytes, 4, 0x12348000U); }},
        damaged_case{"thread_records_run_past_the_end",
                     [](snapshot_layout& l) { put_u16(l.bytes, l.process_offsets[1] + 26, 1200); }},
        damaged_case{
            "negative_thread_count",
            [](snapshot_layout& l) { put_u16(l.bytes, l.process_offsets[1] + 26, 0xFFFF); }},
        damaged_case{"step_that_stays_in_place",
                     [](snapshot_layout& l) {
                       // The record's next pointer leads to itself. With its thread count at 0,
                       // the step of zero bytes is all that is wrong.
                       std::size_t at = l.process_offsets[1];
                       put_u32(l.bytes, at + 4, stored_pointer(at, 9));
                       put_u16(l.bytes, at + 26, 0);
                     }},
        damaged_case{"step_backwards",
                     [](snapshot_layout& l) {
                       put_u32(l.bytes, l.process_offsets[1] + 4,
                               stored_pointer(l.process_offsets[0] - 28, 9));
                     }},
        damaged_case{"no_end_record",
                     [](snapshot_layout& l) {
                       // Records without threads, each stepping 28 bytes on,
                       // to the buffer's end.
                       std::size_t at = l.end_offset;
                       // The first pass overwrites the end record itself. The last one leaves
                       // fewer than 28 bytes, so the walk runs out of room after a chain of valid
                       // steps.
                       for (; at + 28 <= last; at += 28) {
                         put_u32(l.bytes, at, 1);
                         put_u32(l.bytes, at + 4, stored_pointer(at + 28, at));
                         put_u16(l.bytes, at + 26, 0);
                       }
                     }},
        damaged_case{"name_without_nul_before_the_end",
                     [](snapshot_layout& l) {
                       for (std::size_t at = last - 100; at < last; ++at) {
                         l.bytes[at] = 'A';
                       }
                       put_u32(l.bytes, l.module_offsets[1] + 20, stored_pointer(last - 100, 3));
                     }},
        damaged_case{"module_record_runs_past_the_end",
                     [](snapshot_layout& l) {
                       // Process 6 follows this pointer after module 1 fails to match. The name
                       // pointer alone takes bytes 20 to 23 of a module record, and only 10 are
                       // left.
                       put_u32(l.bytes, l.module_offsets[0], stored_pointer(last - 10, 3));
                     }},
        damaged_case{"first_module_record_beyond_the_buffer",
                     [](snapshot_layout& l) { put_u32(l.bytes, 20, 0x0000FFF0U); }}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(damaged_module_list, matters_only_where_a_search_reaches_it) {
  // Both processes find their module in the first record, so the broken
  // pointer after it is never followed.
  snapshot s{{{5, 1, 1}, {6, 1, 1}}, {{1, "C:\\ONE.EXE"}, {2, "C:\\TWO.EXE"}}};
  snapshot_layout layout = s.build();
  put_u32(layout.bytes, layout.module_offsets[0], stored_pointer(last - 4, 1));
  run_result r = run_replay(layout.bytes, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("ONE.EXE"), std::string::npos);
}

// With no process there is no module to look up, so even the list's broken first pointer goes
// unread.
TEST(damaged_module_list, does_not_matter_without_processes) {
  snapshot_layout layout = snapshot{}.build();
  put_u32(layout.bytes, 20, stored_pointer(last - 4, 1));
  run_result r = run_replay(layout.bytes, {"-t"});
  EXPECT_EQ(r.out, expected("empty-t.out"));
  EXPECT_EQ(r.status, 0);
}

// Module 4 is not in the list and the only record points to itself. Two processes allow two
// visits, both to module 1; then the name is given as Unknown, and the run still succeeds.
TEST(module_list, a_cycle_is_searched_no_further_than_the_bound) {
  snapshot_layout layout = snapshot{{{5, 1, 4}, {6, 1, 4}}, {{1, "C:\\ONE.EXE"}}}.build();
  put_u32(layout.bytes, layout.module_offsets[0], stored_pointer(layout.module_offsets[0], 5));
  run_result r = run_replay(layout.bytes, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("0005  0001  0000  Unknown"), std::string::npos);
}

TEST(module_list, the_last_record_the_bound_allows_is_not_followed) {
  // One process, so the search visits one record: it does not match, and
  // its next pointer, which points past the buffer, is never followed.
  snapshot_layout layout = snapshot{{{5, 1, 9}}, {{1, "C:\\ONE.EXE"}}}.build();
  // In module_record_runs_past_the_end a similar pointer is an error, because two processes let
  // the search go on to a second record. A bound one too high would make this run fail the same
  // way.
  put_u32(layout.bytes, layout.module_offsets[0], stored_pointer(last - 4, 1));
  run_result r = run_replay(layout.bytes, {"-p"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0005  0001  0000  Unknown"), std::string::npos) << r.out;
}

}  // namespace
