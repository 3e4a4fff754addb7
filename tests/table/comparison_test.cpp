// Two snapshots compared: which processes are the same in both, and which
// differences make a row.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/heap.h"
#include "snapshot/comparison.h"
#include "snapshot/linux_process.h"
#include "snapshot/ordering.h"
#include "snapshot/proc_table.h"

namespace {

// Builds two small process tables in memory, compares them and checks the rows, either as text
// such as "~7" or by the entries they point to. The default values make two processes alike unless
// a case names a difference. Both tables are built through the global proc_table, one after the
// other: table_of fills it, then moves it out empty for the next. An owned_table holds each one
// while the rows, which point into the entries of both, are still read.
struct process {
  std::uint32_t pid;
  std::uint32_t ppid = 1;
  std::string name = "sh";
  std::uint64_t start_time = 100;
  // The length is given because the bytes contain NULs: from the literal alone the string would
  // end after "sh".
  std::string arguments = std::string("sh\0-c\0", 6);
  bool arguments_cut = false;
  std::string path = "/usr/bin/dash";
  std::int32_t run = 0;
  // With run and other this makes one thread. The comparison goes by the total: block 2 makes it
  // two and gives a row, while run 1 with block 0 still makes one and gives none.
  std::int32_t block = 1;
  std::int32_t other = 0;
};

// A table moved out of proc_table: its slots go with it, and its entries
// stay in proc_table's blocks until the program ends.
struct owned_table {
  process_table table;
  explicit owned_table(process_table moved) : table(moved) {}
  // Two copies would release the same slots twice.
  owned_table(const owned_table&) = delete;
  owned_table& operator=(const owned_table&) = delete;
  ~owned_table() { heap_release(table.entries); }
  operator const process_table&() const { return table; }  // NOLINT(google-explicit-constructor)
};

// The processes as a table of their own; proc_table is left empty for the
// next one.
process_table table_of(const std::vector<process>& processes) {
  for (const process& p : processes) {
    add_proc_entry_for(linux_process{.pid = p.pid,
                                     .ppid = p.ppid,
                                     .session = 0,
                                     .ready_count = 0,
                                     .block_count = p.block,
                                     .run_count = p.run,
                                     .other_count = p.other,
                                     .path = p.path,
                                     .name = p.name,
                                     .start_time = p.start_time,
                                     .arguments = p.arguments,
                                     .arguments_cut = p.arguments_cut});
  }
  // Without the reset the next call would append to this table, and the later snapshot would hold
  // the earlier one's processes too.
  return std::exchange(proc_table, process_table{nullptr, 0, 0});
}

// Each row as its mark and pid: "+7".
std::vector<std::string> marks(const std::vector<compared_process>& rows) {
  std::vector<std::string> shown;
  for (const compared_process& row : rows) {
    // The value of the change is itself the mark character, so the cast gives '+', '-' or '~' to
    // put before the pid.
    shown.push_back(static_cast<char>(row.change) + std::to_string(row.entry->pid));
  }
  return shown;
}

// The rows are turned into text while both tables still exist, so no pointer into them leaves this
// function.
std::vector<std::string> compared(const std::vector<process>& earlier,
                                  const std::vector<process>& later, bool may_share = true) {
  owned_table before(table_of(earlier));
  owned_table after(table_of(later));
  return marks(compare_snapshots(before, after, may_share));
}

// Pid 7 with the defaults is compared with one variant at a time. Start time 900 instead of 100
// makes it another process, so it gives two rows, the ended one directly before the started one.
// Pid 8 has no counterpart among the earlier pids, so its row comes first and the ended 7 follows
// as what is left over.
TEST(comparison, a_process_is_the_same_by_pid_and_start_time_and_each_change_that_counts_shows) {
  struct change_case {
    const char* what;
    process later;
    std::vector<std::string> expected;
  };
  const process before{.pid = 7};
  const change_case cases[] = {
      {"nothing", process{.pid = 7}, {}},
      {"another parent", process{.pid = 7, .ppid = 2}, {"~7"}},
      {"another name", process{.pid = 7, .name = "bash"}, {"~7"}},
      {"another path", process{.pid = 7, .path = "/usr/bin/bash"}, {"~7"}},
      {"another argument", process{.pid = 7, .arguments = std::string("sh\0-e\0", 6)}, {"~7"}},
      {"a longer command line",
       process{.pid = 7, .arguments = std::string("sh\0-c\0x\0", 8)},
       {"~7"}},
      {"the same start, cut", process{.pid = 7, .arguments_cut = true}, {"~7"}},
      {"another thread", process{.pid = 7, .block = 2}, {"~7"}},
      {"threads in other states alone", process{.pid = 7, .run = 1, .block = 0}, {}},
      {"a pid given again", process{.pid = 7, .start_time = 900}, {"-7", "+7"}},
      {"another pid", process{.pid = 8}, {"+8", "-7"}},
  };
  for (const change_case& c : cases) {
    EXPECT_EQ(compared({before}, {c.later}), c.expected) << c.what;
  }
}

// Both command lines read as "a" up to the first NUL, so a comparison as C strings would miss the
// change.
TEST(comparison, arguments_that_differ_after_a_nul_differ) {
  EXPECT_EQ(compared({{.pid = 3, .arguments = std::string("a\0b\0", 4)}},
                     {{.pid = 3, .arguments = std::string("a\0c\0", 4)}}),
            (std::vector<std::string>{"~3"}));
}

// Pid 1 has the same pid and start time on both sides, yet with may_share false it is not matched
// and gives a row for each side.
TEST(comparison, snapshots_that_share_no_process_end_and_start_every_one) {
  EXPECT_EQ(compared({{.pid = 1}, {.pid = 2}}, {{.pid = 1}, {.pid = 3}}, false),
            (std::vector<std::string>{"-1", "-2", "+1", "+3"}));
}

// In the first case 5 stood between 3 and 6, so its row waits until 6 is reached and comes after
// the new 4. In the last case reaching 3 already brings out the ended 2, and going back to 1 must
// not bring it out again.
TEST(comparison, rows_follow_the_later_order_with_each_ended_process_where_it_stood) {
  // 2 and 5 ended, 4 and 9 started, 6 changed, 1, 3 and 8 kept.
  EXPECT_EQ(
      compared({{.pid = 1}, {.pid = 2}, {.pid = 3}, {.pid = 5}, {.pid = 6}, {.pid = 8}},
               {{.pid = 1}, {.pid = 3}, {.pid = 4}, {.pid = 6, .ppid = 3}, {.pid = 8}, {.pid = 9}}),
      (std::vector<std::string>{"-2", "+4", "-5", "~6", "+9"}));
  // An ended process after the last kept one comes last.
  EXPECT_EQ(compared({{.pid = 1}, {.pid = 2}}, {{.pid = 1}}), (std::vector<std::string>{"-2"}));
  // Kept processes in another order do not repeat an ended one.
  EXPECT_EQ(compared({{.pid = 1}, {.pid = 2}, {.pid = 3}}, {{.pid = 3}, {.pid = 1}, {.pid = 4}}),
            (std::vector<std::string>{"-2", "+4"}));
}

TEST(comparison, sorted_by_name_rows_keep_their_order_where_the_ordering_holds_them_equal) {
  owned_table before(table_of({{.pid = 4, .name = "zsh"}, {.pid = 7, .name = "cron"}}));
  // Start time 5 against the default 100 makes this cron another process than the earlier pid 7,
  // which gives two rows with equal name and pid.
  owned_table after(table_of({{.pid = 7, .name = "cron", .start_time = 5},
                              {.pid = 2, .name = "Bash"},
                              {.pid = 9, .ppid = 4, .name = "awk"}}));
  std::vector<compared_process> rows = compare_snapshots(before, after, true);
  EXPECT_EQ(marks(rows), (std::vector<std::string>{"-4", "-7", "+7", "+2", "+9"}));
  // The two cron rows compare equal, so only a stable sort is sure to leave -7 before +7. Bash
  // lands between awk and cron because case is folded.
  sort_compared_processes(rows, compare_by_name);
  EXPECT_EQ(marks(rows), (std::vector<std::string>{"+9", "+2", "-7", "+7", "-4"}));
  sort_compared_processes(rows, compare_keep_order);
  EXPECT_EQ(marks(rows), (std::vector<std::string>{"+9", "+2", "-7", "+7", "-4"}));
}

TEST(comparison, an_ended_row_shows_the_earlier_entry_and_a_changed_one_the_later) {
  owned_table before(table_of({{.pid = 4, .name = "old"}, {.pid = 5}}));
  owned_table after(table_of({{.pid = 4, .name = "new"}}));
  std::vector<compared_process> rows = compare_snapshots(before, after, true);
  // An assertion that stops the test, as the lines below index both rows.
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_STREQ(rows[0].entry->name, "new");
  EXPECT_EQ(rows[0].entry, after.table.entries[0]);
  EXPECT_EQ(rows[1].entry, before.table.entries[1]);
}

}  // namespace
