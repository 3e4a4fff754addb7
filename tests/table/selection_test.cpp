// Which processes a selection shows and which of them head a tree, on
// tables built in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "snapshot/linux_process.h"
#include "snapshot/origin.h"
#include "snapshot/proc_table.h"
#include "snapshot/selection.h"

namespace {

// Builds the process table from short descriptions, applies selections to it and checks which
// entries stay visible, which pids head a tree and which wanted pids were not found. The state in
// between is the global proc_table: build empties and refills it, apply_selection sets the hidden
// marks in it, and shown_pids reads them, so the calls must come in that order. The parameterized
// cases also go through shown_links, which makes the same choice from bare links without a table,
// and the two answers must agree.
struct process {
  std::uint32_t pid;
  std::uint32_t ppid;
  std::uint32_t euid = 0;
  bool kernel = false;
  std::string name = "p";
};

void build(const std::vector<process>& processes) {
  // Entries are appended, so without this release a table would still hold the processes of the
  // case before.
  release_proc_table();
  for (const process& p : processes) {
    // A kernel thread gets a bracketed path such as "[kworker]", which the version-1 test needs,
    // as there the path alone tells it from a program.
    std::string path = p.kernel ? "[" + p.name + "]" : "/bin/" + p.name;
    linux_process record;
    record.pid = p.pid;
    record.ppid = p.ppid;
    record.block_count = 1;
    record.path = path;
    record.name = p.kernel ? path : p.name;
    record.euid = p.euid;
    record.kernel_thread = p.kernel;
    add_proc_entry_for(record);
  }
  // This has to wait until the table is complete, since a parent may be added after its child, as
  // 41 is after 40.
  count_children();
}

std::vector<std::uint32_t> shown_pids() {
  std::vector<std::uint32_t> shown;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    if (!proc_table.entries[i]->hidden) {
      shown.push_back(proc_table.entries[i]->pid);
    }
  }
  // The expected lists are written in ascending pids, so the result does not depend on the order
  // of the table.
  std::sort(shown.begin(), shown.end());
  return shown;
}

// A machine in small: init and kthreadd, a kernel thread, a login whose
// user (1000) ran sudo, a cron job of that user, a user-mode child of
// kthreadd, and two processes that are each other's parent.
const std::vector<process> machine = {
    {1, 0, 0, false, "init"},     {2, 0, 0, true, "kthreadd"},   {3, 2, 0, true, "kworker"},
    {10, 1, 0, false, "sshd"},    {11, 10, 1000, false, "bash"}, {12, 11, 1000, false, "sleep"},
    {13, 11, 0, false, "sudo"},   {14, 13, 0, false, "vi"},      {20, 1, 0, false, "cron"},
    {21, 20, 1000, false, "job"}, {30, 2, 0, false, "helper"},   {40, 41, 0, false, "loop"},
    {41, 40, 0, false, "loop"},
};

// An empty list asks for nothing, and with both lists empty everyone is taken. A pid brings its
// descendants along, but a user brings only that user's own processes: user 1000 shows 11 and 12,
// but not 13, which runs as user 0 below 11. The kernel thread filter then takes away from what
// was chosen.
process_selection wanted(std::vector<std::uint32_t> pids, std::vector<std::uint32_t> users,
                         bool ancestors, bool no_kernel_threads) {
  process_selection s;
  s.pids = std::move(pids);
  s.users = std::move(users);
  s.ancestors = ancestors;
  s.no_kernel_threads = no_kernel_threads;
  return s;
}

struct selection_case {
  const char* title;
  process_selection wanted;
  // In ascending pids, as shown_pids returns them.
  std::vector<std::uint32_t> shown;
  // In the order tree_roots gives, which is not sorted: the operands 20 and 14 give 20 first.
  std::vector<std::uint32_t> roots;
  // Wanted pids that the table lacks, each once, in the order of the operands.
  std::vector<std::uint32_t> missing = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the title for a failed case, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const selection_case& c, std::ostream* os) {
  *os << c.title;
}

// The pids of machine in ascending order; a process added there must be added here too, and to the
// expected child counts.
const std::vector<std::uint32_t> everyone = {1, 2, 3, 10, 11, 12, 13, 14, 20, 21, 30, 40, 41};

// Each case of the suite runs through both TEST_P bodies below.
class selection_of : public ::testing::TestWithParam<selection_case> {};

TEST_P(selection_of, shows_its_processes_and_heads_trees_with_its_roots) {
  const selection_case& c = GetParam();
  build(machine);
  EXPECT_EQ(apply_selection(c.wanted), c.missing);
  EXPECT_EQ(shown_pids(), c.shown);
  EXPECT_EQ(tree_roots(c.wanted), c.roots);
  std::vector<std::uint32_t> children;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    children.push_back(proc_table.entries[i]->children);
  }
  // In table order: 1 has 10 and 20, 2 has 3 and 30, 11 has 12 and 13, and 40 and 41 have each
  // other. The counts are the same for every case because hiding a process leaves its parent's
  // count alone.
  EXPECT_EQ(children, (std::vector<std::uint32_t>{2, 2, 0, 1, 2, 0, 1, 0, 1, 0, 0, 1, 1}))
      << "Chld counts every child, shown or not";
}

// Keeps the order of the processes, so that index i means the same process in the links and in the
// answer of shown_links.
std::vector<process_link> links_of(const std::vector<process>& processes) {
  std::vector<process_link> links;
  for (const process& p : processes) {
    links.push_back(process_link{p.pid, p.ppid, p.euid, p.kernel});
  }
  return links;
}

// The live scan chooses from its first pass which processes to read
// whole, by the rule that the driver applies to the table afterwards, and
// leaves out any of them that ended before the second pass read it. That
// choice is the table's, and the table, with any one process gone, shows
// none that was not chosen: no entry without its names and threads shows.
TEST_P(selection_of, a_table_that_lost_a_process_shows_nothing_that_was_not_chosen) {
  const selection_case& c = GetParam();
  std::vector<process_link> links = links_of(machine);
  std::vector<bool> chosen = shown_links(c.wanted, links);
  std::vector<std::uint32_t> chosen_pids;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (chosen[i]) {
      chosen_pids.push_back(links[i].pid);
    }
  }
  // The binary search further down needs this order, as does the comparison with the expected
  // list.
  std::sort(chosen_pids.begin(), chosen_pids.end());
  EXPECT_EQ(chosen_pids, c.shown);
  // Takes one process away at a time and builds the table anew from the rest.
  for (std::size_t gone = 0; gone < machine.size(); ++gone) {
    SCOPED_TRACE("without " + std::to_string(machine[gone].pid));
    std::vector<process> left = machine;
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(gone));
    build(left);
    (void)apply_selection(c.wanted);
    // Checked in one direction only, because the smaller table may well show less: with pid 11
    // wanted and 13 gone, 14 no longer descends from 11.
    for (std::uint32_t pid : shown_pids()) {
      EXPECT_TRUE(std::binary_search(chosen_pids.begin(), chosen_pids.end(), pid)) << pid;
    }
  }
}

// A shown process heads a tree when its parent is not shown. For user 0 that makes 13 a root, as
// its parent 11 belongs to user 1000, and with kernel threads left out it makes 30 one, as its
// parent 2 is hidden. The processes 40 and 41 are each other's parent, so while both are shown
// neither is a root. Roots named as operands come before those found through a user: 20, then 11.
// With nothing selected and no filter, 1 is the only root, although 2 is shown too.
INSTANTIATE_TEST_SUITE_P(
    cases, selection_of,
    ::testing::Values(
        selection_case{"nothing", {}, everyone, {1}},
        selection_case{"s_alone_changes_nothing", wanted({}, {}, true, false), everyone, {1}},
        selection_case{
            "a_pid_and_its_descendants", wanted({11}, {}, false, false), {11, 12, 13, 14}, {11}},
        selection_case{"a_pid_inside_another_s_subtree_heads_no_tree",
                       wanted({13, 11}, {}, false, false),
                       {11, 12, 13, 14},
                       {11}},
        selection_case{"roots_in_the_operands_order",
                       wanted({20, 14}, {}, false, false),
                       {14, 20, 21},
                       {20, 14}},
        selection_case{"a_pid_of_a_leaf", wanted({12}, {}, false, false), {12}, {12}},
        selection_case{"a_missing_pid_is_named_once_and_the_rest_shown",
                       wanted({4321, 11, 4321, 99}, {}, false, false),
                       {11, 12, 13, 14},
                       {11},
                       {4321, 99}},
        selection_case{"only_missing_pids", wanted({4321}, {}, false, false), {}, {}, {4321}},
        selection_case{
            "a_user_s_processes_only", wanted({}, {1000}, false, false), {11, 12, 21}, {11, 21}},
        selection_case{"a_user_below_another_user_heads_its_own_tree",
                       wanted({}, {0}, false, false),
                       {1, 2, 3, 10, 13, 14, 20, 30, 40, 41},
                       {1, 2, 13}},
        selection_case{
            "users_of_a_list", wanted({}, {1000, 4242}, false, false), {11, 12, 21}, {11, 21}},
        selection_case{"a_user_without_processes", wanted({}, {4242}, false, false), {}, {}},
        selection_case{"ancestors_of_a_user_make_one_tree_from_process_1",
                       wanted({}, {1000}, true, false),
                       {1, 10, 11, 12, 20, 21},
                       {1}},
        selection_case{
            "ancestors_of_a_pid", wanted({14}, {}, true, false), {1, 10, 11, 13, 14}, {1}},
        selection_case{"ancestors_stop_where_the_table_has_no_parent",
                       wanted({3}, {}, true, false),
                       {2, 3},
                       {2}},
        selection_case{"a_cycle_ends_the_walks", wanted({40}, {}, true, false), {40, 41}, {}},
        selection_case{"pids_and_users_add_up",
                       wanted({20}, {1000}, false, false),
                       {11, 12, 20, 21},
                       {20, 11}},
        selection_case{"k_alone_keeps_user_mode_children_of_kthreadd",
                       wanted({}, {}, false, true),
                       {1, 10, 11, 12, 13, 14, 20, 21, 30, 40, 41},
                       {1, 30}},
        selection_case{"k_filters_a_selection", wanted({2}, {}, false, true), {30}, {30}},
        selection_case{"k_with_a_user",
                       wanted({}, {0}, false, true),
                       {1, 10, 13, 14, 20, 30, 40, 41},
                       {1, 13, 30}},
        selection_case{
            "k_with_ancestors_of_a_kernel_child", wanted({30}, {}, true, true), {30}, {30}}));

// Process 2 has the path "[kthreadd]" and is hidden. Process 3 has the path "/bin/[x", where the
// bracket does not come first, and stays, though its name begins with one.
TEST(selection, of_a_version_1_recording_takes_bracketed_paths_for_kernel_threads) {
  build({{1, 0, 0, false, "init"}, {2, 0, 0, true, "kthreadd"}, {3, 1, 0, false, "[x"}});
  // A version-1 record holds no kernel mark.
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    // With the mark cleared, only the path can give process 2 away.
    proc_table.entries[i]->kernel_thread = false;
  }
  // The origin is global, so it is put back after the call, or later tests would also run under
  // the version-1 rule.
  recording_origin before = replayed_origin;
  replayed_origin.major_version = 1;
  (void)apply_selection(wanted({}, {}, false, true));
  replayed_origin = before;
  EXPECT_EQ(shown_pids(), (std::vector<std::uint32_t>{1, 3}));
}

// A chain 1,000 deep: the walks keep their own stacks,
// and nested operands cost nothing more.
TEST(selection, walks_a_deep_chain_down_and_up) {
  constexpr std::uint32_t depth = 1000;
  std::vector<process> chain;
  for (std::uint32_t pid = 1; pid <= depth; ++pid) {
    // Each pid has the one before it as its parent; pid 1 names parent 0, which has no entry.
    chain.push_back({pid, pid - 1, 0, false, "p"});
  }
  build(chain);
  // Pids 500 and 3 lie below 2, so they add no process and no root: everything but pid 1 shows,
  // 999 processes, under the one root 2.
  process_selection down = wanted({2, 500, 3}, {}, false, false);
  EXPECT_TRUE(apply_selection(down).empty());
  EXPECT_EQ(shown_pids().size(), depth - 1);
  EXPECT_EQ(tree_roots(down), std::vector<std::uint32_t>{2});
  // From the deepest pid the walk up takes in the whole chain and ends at pid 1, which becomes the
  // root.
  process_selection up = wanted({depth}, {}, true, false);
  EXPECT_TRUE(apply_selection(up).empty());
  EXPECT_EQ(shown_pids().size(), depth);
  EXPECT_EQ(tree_roots(up), std::vector<std::uint32_t>{1});
}

// What counts is that a list has an entry, not its value, so user 0 is a selection like another.
// Ancestors alone also count as asked for, although applying them without a pid or a user hides
// nothing.
TEST(selection, is_asked_for_by_any_of_its_words) {
  EXPECT_FALSE(selects_or_filters({}));
  EXPECT_TRUE(selects_or_filters(wanted({1}, {}, false, false)));
  EXPECT_TRUE(selects_or_filters(wanted({}, {0}, false, false)));
  EXPECT_TRUE(selects_or_filters(wanted({}, {}, true, false)));
  EXPECT_TRUE(selects_or_filters(wanted({}, {}, false, true)));
}

}  // namespace
