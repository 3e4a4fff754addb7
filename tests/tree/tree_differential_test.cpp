// The program's tree against the literal one, on many generated tables:
// standard output and exit status must agree byte for byte.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "literal_tree.h"
#include "platform/fatal.h"
#include "platform/streams.h"
#include "report/report.h"
#include "snapshot/ordering.h"
#include "snapshot/proc_table.h"
#include "table_fixture.h"

namespace {

struct generated_entry {
  std::uint32_t pid;
  std::uint32_t ppid;
  std::string name;
  bool printed = false;  // by an earlier tree, before this one is drawn
};

struct generated_table {
  std::vector<generated_entry> entries;
  bool by_name;
};

enum class shape { random_tree, wide, deep, tangled, small_ids };

generated_table generate(std::uint32_t seed) {
  std::mt19937 random(seed);
  auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  auto chance = [&](int percent) { return below(100) < static_cast<std::uint32_t>(percent); };
  const char* names[] = {"a", "B", "c", "A", "b", "ab", "_x"};
  auto s = static_cast<shape>(below(5));
  std::uint32_t n = 1 + below(s == shape::deep ? 40 : 70);
  generated_table table{{}, chance(50)};
  int duplicate_percent = chance(50) ? 0 : static_cast<int>(below(25));
  int zero_percent = chance(60) ? 0 : static_cast<int>(below(15));
  int printed_percent = chance(70) ? 0 : static_cast<int>(below(40));
  for (std::uint32_t i = 0; i < n; ++i) {
    generated_entry e{static_cast<std::uint32_t>(i + 2), 1, names[below(7)]};
    if (s == shape::small_ids) {
      e.pid = static_cast<std::uint32_t>(below(6));
    }
    if (!table.entries.empty() && chance(duplicate_percent)) {
      e.pid = table.entries[below(static_cast<std::uint32_t>(table.entries.size()))].pid;
    }
    if (chance(zero_percent)) {
      e.pid = 0;
    }
    switch (s) {
      case shape::random_tree:
      case shape::small_ids:
        e.ppid = i == 0 || chance(15) ? 1 : table.entries[below(i)].pid;
        break;
      case shape::wide:
        e.ppid = chance(85) ? 1 : static_cast<std::uint32_t>(below(n + 2));
        break;
      case shape::deep:
        e.ppid = i == 0 ? 1 : table.entries[i - 1].pid;
        break;
      case shape::tangled:  // cycles, self-parents, unknown parents
        e.ppid = static_cast<std::uint32_t>(below(n + 4));
        break;
    }
    if (chance(5)) {
      e.ppid = 0;
    }
    e.printed = chance(printed_percent);
    table.entries.push_back(e);
  }
  if (chance(30)) {
    table.entries[below(n)].pid = 1;
  }
  if (chance(30)) {
    for (generated_entry& e : table.entries) {
      if (e.pid == 1) {
        e.ppid = 1;
      }
    }
  }
  // Ids past 16 bits: every id but 0 and 1 moved up by one offset, so
  // the table keeps its shape.
  if (chance(40)) {
    std::uint32_t offset = 0x10000U + below(0xFFF00000U);
    for (generated_entry& e : table.entries) {
      for (std::uint32_t* id : {&e.pid, &e.ppid}) {
        *id = *id > 1 ? *id + offset : *id;
      }
    }
  }
  return table;
}

void load(const generated_table& table, std::vector<proc_entry>& storage,
          std::vector<proc_entry*>& pointers) {
  storage.clear();
  for (const generated_entry& g : table.entries) {
    proc_entry e{};
    e.pid = g.pid;
    e.ppid = g.ppid;
    e.name = const_cast<char*>(g.name.c_str());
    e.path = e.name;
    e.printed = g.printed ? 1 : 0;
    storage.push_back(e);
  }
  show_entries_as_table(storage, pointers);
  sort_proc_table(table.by_name ? compare_by_name : compare_keep_order);
}

struct tree_run {
  std::string out;
  int status;
};

// Prints the table's tree in a child process and collects what it wrote.
// Under OS/2's conventions, the only ones under which an id can occur
// twice and a parent lookup fail, as the generated tables have them.
tree_run run_in_child(const generated_table& table, void (*tree)(std::uint32_t, int),
                      std::uint32_t parent = 1, int depth = 0) {
  int sink = memfd_create("tree", 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(sink, STDOUT_FILENO);
    set_stream_conventions(text_conventions::os2);
    std::vector<proc_entry> storage;
    std::vector<proc_entry*> pointers;
    load(table, storage, pointers);
    tree(parent, depth);
    end_program(0);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  tree_run run{{}, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status)};
  char chunk[65536];
  ssize_t got = 0;
  for (off_t at = 0; (got = pread(sink, chunk, sizeof chunk, at)) > 0; at += got) {
    run.out.append(chunk, static_cast<std::size_t>(got));
  }
  close(sink);
  return run;
}

TEST(tree, prints_what_the_literal_algorithm_prints) {
  constexpr std::uint32_t first_seed = 20261222;
  constexpr int cases = 1500;
  int failures_seen = 0;
  int errors_seen = 0;
  for (int k = 0; k < cases; ++k) {
    std::uint32_t seed = first_seed + static_cast<std::uint32_t>(k);
    generated_table table = generate(seed);
    tree_run fast = run_in_child(table, print_tree);
    tree_run reference = run_in_child(table, literal::print_tree);
    errors_seen += reference.status != 0 ? 1 : 0;
    if (fast.out != reference.out || fast.status != reference.status) {
      ADD_FAILURE() << "tables differ for seed " << seed << " (status " << fast.status << " vs "
                    << reference.status << ")\nfast:\n"
                    << fast.out << "\nliteral:\n"
                    << reference.out;
      if (++failures_seen == 3) {
        break;
      }
    }
  }
  // The generator must reach the parent-lookup failure as well as success.
  EXPECT_GT(errors_seen, 20);
  EXPECT_LT(errors_seen, cases / 2);
}

// A tree drawn from below the top: its columns above the first line's
// hang from the ids that parent_of steps give, which the walk has not
// been through.
TEST(tree, started_below_the_top_prints_what_the_literal_algorithm_prints) {
  constexpr std::uint32_t first_seed = 20261231;
  constexpr int cases = 600;
  int failures_seen = 0;
  for (int k = 0; k < cases; ++k) {
    std::uint32_t seed = first_seed + static_cast<std::uint32_t>(k);
    generated_table table = generate(seed);
    std::uint32_t parent = table.entries[seed % table.entries.size()].pid;
    int depth = 1 + static_cast<int>(seed % 3);
    tree_run fast = run_in_child(table, print_tree, parent, depth);
    tree_run reference = run_in_child(table, literal::print_tree, parent, depth);
    if (fast.out != reference.out || fast.status != reference.status) {
      ADD_FAILURE() << "tables differ for seed " << seed << " below " << parent << " at depth "
                    << depth << " (status " << fast.status << " vs " << reference.status
                    << ")\nfast:\n"
                    << fast.out << "\nliteral:\n"
                    << reference.out;
      if (++failures_seen == 3) {
        break;
      }
    }
  }
}

// Names of no bytes, every one of them: the tree's copy of the names is
// then empty, and no byte of it is read.
TEST(tree, names_all_empty_print_what_the_literal_algorithm_prints) {
  generated_table table{{{2, 1, ""}, {3, 2, ""}, {4, 1, ""}}, false};
  tree_run fast = run_in_child(table, print_tree);
  tree_run reference = run_in_child(table, literal::print_tree);
  EXPECT_EQ(fast.status, reference.status);
  EXPECT_EQ(fast.out, reference.out);
}

TEST(tree_helpers, answer_from_the_printed_marks_before_during_and_after_a_call) {
  generated_table table{{{2, 1, "a"}, {3, 2, "b"}, {4, 1, "c"}}, false};
  std::vector<proc_entry> storage;
  std::vector<proc_entry*> pointers;
  load(table, storage, pointers);
  EXPECT_TRUE(has_unprinted_child(1));
  EXPECT_TRUE(has_later_sibling(1, 0));
  // Index 2 holds pid 4, the last row, so no child of 1 follows it; from index 0 that same row is
  // the later sibling.
  EXPECT_FALSE(has_later_sibling(1, 2));
  EXPECT_EQ(parent_of(3), 2U);
  storage[0].printed = 1;
  storage[2].printed = 1;
  EXPECT_FALSE(has_unprinted_child(1));
  EXPECT_TRUE(has_unprinted_child(2));
  EXPECT_TRUE(has_later_sibling(1, 0));  // printed or not
  // The global table would otherwise keep pointing into this test's local vectors.
  proc_table = process_table{nullptr, 0, 0};
}

TEST(tree_helpers, a_second_call_prints_nothing_printed_before) {
  generated_table table{{{2, 1, "a"}, {3, 2, "b"}, {4, 1, "c"}}, false};
  // Both calls run in one child, so the second meets the marks the first left. Without captures
  // the lambda converts to the function pointer run_in_child takes.
  auto twice = [](std::uint32_t parent, int depth) {
    print_tree(parent, depth);
    print_tree(parent, depth);
  };
  tree_run once = run_in_child(table, print_tree);
  tree_run again = run_in_child(table, twice);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, once.out);
}

}  // namespace
