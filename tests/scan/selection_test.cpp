// The selections of the live program in a pid namespace of the test's own,
// whose tree the test knows: each row of words against what the test
// computes itself from that namespace's /proc, and the replay of a
// recording of it, made while it held still, against the live run.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pid_namespace.h"
#include "program_runner.h"
#include "settling.h"
#include "skips.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// The tree, each process's pid in $D/NAME:
//   1 bash (this script)
//   ├ A bash                      root
//   │ ├ a1 sleep 120              root
//   │ └ B bash                    root
//   │   ├ b1 sleep 120            root
//   │   └ n1 sleep 120            nobody, below root's B
//   ├ N bash                      nobody
//   │ ├ n2 sleep 120              nobody
//   │ └ odd: argv[0] "odd<TAB>name<ESC>[2J", a sleep of nobody's
//   └ L sleep 120 000 000 ...    root, a command line of 4,410 bytes
// Then every process's stat line and effective user go to $D/proc, each
// command line to $D/cmdline.PID, the recorder writes $D/rec.snap, and
// zorvel runs once for each line of $D/rows, whose words @NAME stand for
// the pid of NAME, its streams and status in $D/out.I, err.I, status.I.
const std::string tree_script =
    "NB=\"setpriv --reuid=$U --regid=$U --clear-groups\"; "
    "( sleep 120 & echo $! > $D/a1;"
    "  ( sleep 120 & echo $! > $D/b1; $NB sleep 120 & echo $! > $D/n1; wait ) &"
    "  echo $! > $D/B; wait ) & echo $! > $D/A; "
    "$NB bash -c 'sleep 120 & echo n2=$!;"
    " (exec -a \"$(printf \"odd\\tname\\033[2J\")\" sleep 120) & echo odd=$!; wait' > $D/N.out &"
    " echo $! > $D/N; "
    "sleep 120 $(printf '000 %.0s' {1..1100}) & echo $! > $D/L; "
    "until [[ $(< $D/N.out) == *odd=* ]]; do sleep 0.01; done; "
    "while IFS== read -r name pid; do echo $pid > $D/$name; done < $D/N.out; "
    "for n in a1 b1 n1 n2 odd L; do until [ -s $D/$n ]; do sleep 0.01; done; asleep $(< $D/$n); "
    "done; "
    "waiting() { local pid stat by=$((SECONDS + 120)); for pid; do"
    " until read -r stat < /proc/$pid/stat && [[ $stat == *'(bash) S '* ]]; do"
    " [ $SECONDS -lt $by ] || unsettled \"bash $pid\" \"$stat\"; sleep 0.01; done; done; }; "
    "until [ -s $D/B ] && [ -s $D/N ]; do sleep 0.01; done; waiting $(< $D/A) $(< $D/B) $(< $D/N); "
    // Builtins only from here to the recording: no process comes or goes.
    "for d in /proc/[0-9]*; do read -r stat < $d/stat; uid=;"
    " while read -r key real effective rest; do [ \"$key\" = Uid: ] && uid=$effective; done "
    "< $d/status; echo \"$uid $stat\" >> $D/proc; done; "
    "$S $D/rec.snap 2> $D/rec.err || exit 10; "
    "declare -A P=(); for n in A a1 B b1 n1 N n2 odd L; do P[$n]=$(< $D/$n); done; "
    "i=0; while read -r -a words; do args=(); for w in \"${words[@]}\"; do"
    " [[ $w == @* ]] && w=${P[${w#@}]}; args+=(\"$w\"); done;"
    " $Z \"${args[@]}\" > $D/out.$i 2> $D/err.$i; echo $? > $D/status.$i; i=$((i + 1));"
    " done < $D/rows; "
    "for d in /proc/[0-9]*; do cp $d/cmdline $D/cmdline.${d#/proc/} 2> /dev/null; done; true";

struct process {
  std::uint32_t ppid = 0;
  std::uint32_t euid = 0;
  bool kernel = false;
  std::string name;
  std::string command_line;  // as read, NULs and all
};

using process_table = std::map<std::uint32_t, process>;

constexpr unsigned long kernel_thread_flag = 0x00200000;  // PF_KTHREAD

// "EUID PID (NAME) STATE PPID PGRP SESSION TTY TPGID FLAGS ..." lines.
process_table processes_of(const std::string& dump) {
  process_table table;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream head(line);
    std::uint32_t euid = 0;
    std::uint32_t pid = 0;
    head >> euid >> pid;
    std::size_t open = line.find('(');
    std::size_t close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    std::uint32_t ppid = 0;
    long skip = 0;
    unsigned long flags = 0;
    rest >> state >> ppid >> skip >> skip >> skip >> skip >> flags;
    table[pid] = process{ppid, euid, (flags & kernel_thread_flag) != 0,
                         line.substr(open + 1, close - open - 1), ""};
  }
  return table;
}

// What a row of words asks for, as this test reads it.
struct words_meaning {
  std::vector<std::uint32_t> pids;
  std::set<std::uint32_t> users;
  bool ancestors = false;
  bool no_kernel = false;
  bool paths = false;
  bool tree = false;
  bool arguments = false;
};

bool descends_from(const process_table& table, std::uint32_t pid, std::uint32_t from) {
  for (std::size_t step = 0; step < table.size() && table.count(pid) != 0; ++step) {
    if (pid == from) {
      return true;
    }
    pid = table.at(pid).ppid;
  }
  return false;
}

std::set<std::uint32_t> selected(const process_table& table, const words_meaning& m) {
  std::set<std::uint32_t> chosen;
  bool any = !m.pids.empty() || !m.users.empty();
  for (const auto& [pid, p] : table) {
    bool in = !any || m.users.count(p.euid) != 0;
    for (std::uint32_t from : m.pids) {
      in = in || descends_from(table, pid, from);
    }
    if (in) {
      chosen.insert(pid);
    }
  }
  if (m.ancestors) {
    for (std::uint32_t pid : std::set<std::uint32_t>(chosen)) {
      for (std::size_t step = 0; step < table.size() && table.count(pid) != 0; ++step) {
        chosen.insert(pid);
        pid = table.at(pid).ppid;
      }
    }
  }
  if (m.no_kernel) {
    std::erase_if(chosen, [&](std::uint32_t pid) { return table.at(pid).kernel; });
  }
  return chosen;
}

// In the C locale: NULs between arguments become blanks, every other
// byte that is not printable ASCII a '?', and a command line that the
// 4,096 bytes kept cut ends in "...".
std::string shown_command_line(const process& p, bool after_program) {
  std::string line = p.command_line.substr(0, 4096);
  bool cut = p.command_line.size() > 4096;
  while (!cut && !line.empty() && line.back() == '\0') {
    line.pop_back();
  }
  if (after_program) {
    std::size_t end = line.find('\0');
    line = end == std::string::npos ? "" : line.substr(end + 1);
  } else if (line.empty()) {
    return "[" + p.name + "]";
  }
  for (char& c : line) {
    c = c == '\0' ? ' ' : (c < 0x20 || c > 0x7e) ? '?' : c;
  }
  return cut ? line + "..." : line;
}

// One listing as this test reads it back: its rows in order, with the
// lines under each, and its trees.
struct read_back {
  std::vector<std::uint32_t> rows;
  std::vector<std::string> names;
  std::vector<std::string> argument_lines;  // under each row, without indent
  std::vector<std::uint32_t> roots;         // the PID X lines in order
  std::vector<std::vector<std::uint32_t>> trees;
  std::map<std::uint32_t, std::string> tree_arguments;  // after "(PID=N)"
  std::string problem;
};

std::uint32_t number(const std::string& text) {
  return static_cast<std::uint32_t>(std::stoul(text));
}

read_back read_output(const std::string& out, const words_meaning& m) {
  read_back r;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::size_t stride = 1 + (m.paths ? 1 : 0) + (m.arguments ? 1 : 0);
  std::size_t i = 3;
  for (; i < lines.size() && !lines[i].empty(); i += stride) {
    std::istringstream fields(lines[i]);
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::uint32_t mod = 0;
    std::string name;
    if (!(fields >> pid >> ppid >> mod >> name)) {
      r.problem = "not a row: " + lines[i];
      return r;
    }
    r.rows.push_back(pid);
    r.names.push_back(name);
    if (m.arguments) {
      const std::string& shown = lines.at(i + stride - 1);
      std::size_t indent = lines[i].find(name);
      if (shown.size() < indent || shown.find_first_not_of(' ') != indent) {
        r.problem = "not at the name's indent: " + shown;
        return r;
      }
      r.argument_lines.push_back(shown.substr(indent));
    }
  }
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("PID ")) {
      r.roots.push_back(number(line.substr(4)));
      r.trees.emplace_back();
    } else if (std::size_t at = line.find("(PID="); at != std::string::npos && !r.trees.empty()) {
      std::size_t end = line.find(')', at);
      std::uint32_t pid = number(line.substr(at + 5, end - at - 5));
      r.trees.back().push_back(pid);
      r.tree_arguments[pid] = line.substr(end + 1);
    } else if (!line.empty()) {
      r.problem = "not a tree's line: " + line;
      return r;
    }
  }
  return r;
}

// The output without the lister's own row, the lines under it and its
// branch: the live run's zorvel, the recording's zorvel-snapshot. The
// script's row (pid 1) keeps no thread counts: the script is every
// lister's parent, which a lister may find still running on its way to
// wait for it.
std::string without_lister(const std::string& out, const words_meaning& m) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::size_t stride = 1 + (m.paths ? 1 : 0) + (m.arguments ? 1 : 0);
  std::size_t threads_column = lines.size() > 1 ? lines[1].find("Run") : std::string::npos;
  std::string kept;
  std::size_t i = 0;
  for (; i < lines.size() && (i < 3 || !lines[i].empty()); ++i) {
    bool own = i >= 3 && (lines[i].find("  zorvel ") != std::string::npos ||
                          lines[i].find("  zorvel-snapshot ") != std::string::npos);
    bool script = i >= 3 && lines[i].starts_with("   1     0 ");
    if (own) {
      i += stride - 1;
    } else if (script && threads_column != std::string::npos) {
      kept += lines[i].substr(0, threads_column) + "\n";
    } else {
      kept += lines[i] + "\n";
    }
  }
  for (; i < lines.size(); ++i) {
    if (lines[i].find(" zorvel (PID=") == std::string::npos &&
        lines[i].find(" zorvel-snapshot (PID=") == std::string::npos) {
      kept += lines[i] + "\n";
    }
  }
  return kept;
}

struct selection_case {
  const char* label;
  std::vector<std::string> words;  // @NAME: the pid of NAME, @uid: nobody's number
};

// Each case with its operands after FILE and, for every other one, its
// options before FILE too.
const std::vector<selection_case> cases = {
    {"nothing", {}},
    {"tree_of_everything", {"-t"}},
    {"one_pid", {"@A"}},
    {"two_pids", {"@A", "@N"}},
    {"a_pid_inside_another", {"@B", "@A"}},
    {"tree_of_one_pid", {"-t", "@B"}},
    {"trees_in_the_operands_order", {"-t", "@N", "@A"}},
    {"tree_of_a_pid_inside_another", {"-t", "@b1", "@A"}},
    {"a_missing_pid", {"-t", "@N", "4321"}},
    {"user_by_name", {"-u", "nobody"}},
    {"user_by_number", {"-n", "-u", "@uid", "-t"}},
    {"root", {"-u", "0", "-t"}},
    // Every process here is root's or nobody's: a user of none makes
    // each list choose less than everything.
    {"users_as_a_list", {"-u", "4242,nobody", "-t"}},
    {"users_repeated", {"-p", "-u", "4242", "-u", "0"}},
    {"user_and_pid", {"-t", "-u", "nobody", "@A"}},
    {"ancestors_alone", {"-s", "-t"}},
    {"ancestors_of_a_pid", {"-s", "-t", "@n1"}},
    {"ancestors_of_a_user", {"-s", "-p", "-t", "-u", "nobody"}},
    // A pid namespace of its own shows no kernel thread: these two show
    // that -k keeps every user-mode process, and other tests that it
    // removes the kernel's.
    {"no_kernel_threads", {"-k", "-t"}},
    {"no_kernel_threads_of_a_user", {"-k", "-u", "@uid", "-t"}},
    {"arguments_of_a_pid", {"-a", "@N"}},
    {"arguments_paths_and_tree", {"-a", "-p", "-t", "@A", "@L"}},
    {"arguments_unsorted_of_a_user", {"-ant", "-u", "nobody"}},
    {"arguments_of_everything", {"-a", "-t"}},
};

class selection : public pid_namespace_test {
 protected:
  selection() : pid_namespace_test("select") {}

  run_result in_pid_namespace(const std::string& script, std::uint32_t user) {
    return pid_namespace_test::in_pid_namespace(
        std::string("Z=") + ZORVEL_LIVE_PROGRAM + " U=" + std::to_string(user) +
            " S=" + ZORVEL_SNAPSHOT_PROGRAM + " D=" + dir.string(),
        script);
  }
};

words_meaning meaning_of(const std::vector<std::string>& words, std::uint32_t nobody) {
  words_meaning m;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-u") {
      std::istringstream list(words.at(++i));
      for (std::string user; std::getline(list, user, ',');) {
        m.users.insert(user == "nobody" ? nobody : number(user));
      }
    } else if (w.starts_with("-")) {
      m.ancestors = m.ancestors || w.find('s') != std::string::npos;
      m.no_kernel = m.no_kernel || w.find('k') != std::string::npos;
      m.paths = m.paths || w.find('p') != std::string::npos;
      m.tree = m.tree || w.find('t') != std::string::npos;
      m.arguments = m.arguments || w.find('a') != std::string::npos;
    } else {
      m.pids.push_back(number(w));
    }
  }
  return m;
}

// The words with each @NAME replaced by its pid.
std::vector<std::string> resolved(const std::vector<std::string>& words,
                                  const std::map<std::string, std::string>& pids) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    out.push_back(w.starts_with("@") ? pids.at(w.substr(1)) : w);
  }
  return out;
}

// The test's own trees: each selected process whose parent is not
// selected heads one, the PID operands' first in their order, then the
// others in the listing's; every other selected process lies in its
// parent's.
void expect_trees(const process_table& table, const std::set<std::uint32_t>& chosen,
                  const words_meaning& m, const read_back& r, std::uint32_t lister) {
  std::vector<std::uint32_t> roots;
  auto is_root = [&](std::uint32_t pid) {
    return chosen.count(pid) != 0 && chosen.count(table.at(pid).ppid) == 0;
  };
  for (std::uint32_t pid : m.pids) {
    if (table.count(pid) != 0 && is_root(pid) &&
        std::find(roots.begin(), roots.end(), pid) == roots.end()) {
      roots.push_back(pid);
    }
  }
  for (std::uint32_t pid : r.rows) {
    if (pid != lister && is_root(pid) &&
        std::find(roots.begin(), roots.end(), pid) == roots.end()) {
      roots.push_back(pid);
    }
  }
  std::vector<std::uint32_t> shown_roots;
  std::map<std::uint32_t, std::set<std::uint32_t>> shown;
  for (std::size_t i = 0; i < r.roots.size(); ++i) {
    if (r.roots[i] != lister) {
      shown_roots.push_back(r.roots[i]);
      std::set<std::uint32_t>& held = shown[r.roots[i]];
      for (std::uint32_t pid : r.trees[i]) {
        if (pid != lister) {
          EXPECT_TRUE(held.insert(pid).second) << "drawn twice: " << pid;
        }
      }
    }
  }
  EXPECT_EQ(shown_roots, roots);
  // Up through selected parents, a selected process meets its root.
  std::map<std::uint32_t, std::set<std::uint32_t>> held_by;
  for (std::uint32_t pid : chosen) {
    std::uint32_t up = pid;
    for (std::size_t step = 0; step < table.size() && !is_root(up); ++step) {
      up = table.at(up).ppid;
    }
    if (up != pid) {
      held_by[up].insert(pid);
    }
  }
  for (std::uint32_t root : roots) {
    const std::set<std::uint32_t>& held = held_by[root];
    EXPECT_EQ(shown[root], held) << "the tree of " << root;
  }
}

TEST_F(selection, each_row_of_words_shows_what_the_namespace_computes_live_and_replayed) {
  const passwd* nobody_entry = getpwnam("nobody");
  ASSERT_NE(nobody_entry, nullptr) << "the test runs processes as the user nobody";
  const std::uint32_t nobody = nobody_entry->pw_uid;
  ASSERT_NE(nobody, 0U);
  std::string rows;
  for (const selection_case& c : cases) {
    for (const std::string& w : c.words) {
      rows += (w == "@uid" ? std::to_string(nobody) : w) + " ";
    }
    rows += "\n";
  }
  write_file((dir / "rows").string(), std::vector<std::uint8_t>(rows.begin(), rows.end()));
  run_result made = in_pid_namespace(tree_script, nobody);
  ASSERT_EQ(made.status, 0) << made.err << file("rec.err");

  std::map<std::string, std::string> names = {{"uid", std::to_string(nobody)}};
  for (const char* n : {"A", "a1", "B", "b1", "n1", "N", "n2", "odd", "L"}) {
    std::string pid = file(n);
    names[n] = pid.substr(0, pid.find('\n'));
  }
  process_table table = processes_of(file("proc"));
  for (auto& [pid, p] : table) {
    if (fs::exists(dir / ("cmdline." + std::to_string(pid)))) {
      p.command_line = file("cmdline." + std::to_string(pid));
    }
  }
  ASSERT_EQ(table.size(), 10U) << file("proc");  // the script and the tree
  ASSERT_EQ(table.at(number(names["n1"])).euid, nobody);
  ASSERT_EQ(table.at(number(names["L"])).command_line.size(), 4410U);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const selection_case& c = cases[i];
    SCOPED_TRACE(c.label);
    std::vector<std::string> words = resolved(c.words, names);
    words_meaning m = meaning_of(words, nobody);
    std::string out = file("out." + std::to_string(i));
    std::string err = file("err." + std::to_string(i));
    bool missing = std::find(words.begin(), words.end(), "4321") != words.end();
    EXPECT_EQ(err, missing ? "zorvel: no process 4321\n" : "");
    EXPECT_EQ(file("status." + std::to_string(i)), missing ? "1\n" : "0\n");

    read_back r = read_output(out, m);
    ASSERT_EQ(r.problem, "") << out;
    std::uint32_t lister = 0;
    std::set<std::uint32_t> listed;
    for (std::size_t row = 0; row < r.rows.size(); ++row) {
      if (r.names[row] == "zorvel") {
        EXPECT_EQ(lister, 0U) << out;
        lister = r.rows[row];
      } else {
        listed.insert(r.rows[row]);
      }
    }
    std::set<std::uint32_t> chosen = selected(table, m);
    EXPECT_EQ(listed, chosen) << out;
    if (m.tree) {
      expect_trees(table, chosen, m, r, lister);
    } else {
      EXPECT_TRUE(r.roots.empty()) << out;
    }
    if (m.arguments) {
      for (std::size_t row = 0; row < r.rows.size(); ++row) {
        if (r.rows[row] != lister) {
          const process& p = table.at(r.rows[row]);
          EXPECT_EQ(r.argument_lines[row], shown_command_line(p, false)) << r.rows[row];
          if (m.tree && r.tree_arguments.count(r.rows[row]) != 0) {
            std::string after = shown_command_line(p, true);
            EXPECT_EQ(r.tree_arguments[r.rows[row]], after.empty() ? "" : " " + after);
          }
        }
      }
    }

    // The recording, replayed with the same words, shows the same.
    std::vector<std::string> args;
    std::vector<std::string> operands;
    for (const std::string& w : words) {
      (w.starts_with("-") || (!args.empty() && args.back() == "-u") ? args : operands).push_back(w);
    }
    if (i % 2 == 0) {
      args.push_back((dir / "rec.snap").string());
    } else {
      args.insert(args.begin(), (dir / "rec.snap").string());
    }
    args.insert(args.end(), operands.begin(), operands.end());
    run_result replayed = run_program(ZORVEL_REPLAY_PROGRAM, run_options{args, plain_path});
    EXPECT_EQ(replayed.status, missing ? 1 : 0) << replayed.err;
    EXPECT_EQ(replayed.err, missing ? "zorvel-replay: no process 4321\n" : "");
    EXPECT_EQ(without_lister(replayed.out, m), without_lister(out, m));
  }
}

}  // namespace
