// The live program's JSON document in a pid namespace of the test's own,
// read by jq: the same processes, parents, counts, paths and trees as the
// listing of the same moment, and the pids that pgrep finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "listing_reader.h"
#include "pid_namespace.h"
#include "program_runner.h"
#include "settling.h"
#include "skips.h"

using namespace test_support;

namespace {

// The test's own PATH, where jq and pgrep are found, with the programs' C
// locale, where the listing shows every byte a column.
environment search_path() {
  const char* path = std::getenv("PATH");
  return {{"PATH", path == nullptr ? "/usr/bin:/bin:/usr/sbin:/sbin" : path}, {"LC_ALL", "C"}};
}

class live_json : public pid_namespace_test {
 protected:
  live_json() : pid_namespace_test("json-live", search_path()) {}

  void SetUp() override {
    pid_namespace_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    run_result jq = run_program("/bin/sh", run_options{{"-c", "command -v jq"}, env()});
    if (jq.status != 0) {
      ZORVEL_SKIP_WITHOUT("jq is not installed");
    }
  }

  run_result in_pid_namespace(const std::string& script) {
    return pid_namespace_test::in_pid_namespace(std::string("Z=") + ZORVEL_LIVE_PROGRAM + " F=" +
                                                    ZORVEL_FAMILY_PROGRAM + " D=" + dir.string(),
                                                script);
  }
};

// A tree of a few levels, with a process of several threads, held still:
// each sleep asleep, each shell waiting, the family's threads asleep.
//   1 bash (this script)
//   ├ sleep, sleep
//   ├ bash ── sleep, bash ── sleep
//   └ family (4 threads)
const std::string still_tree =
    "sleepers 2; "
    "( sleep 120 & echo $! > $D/s1; ( sleep 120 & echo $! > $D/s2; wait ) & echo $! > $D/inner;"
    "  wait ) & echo $! > $D/outer; "
    "threads 4 family; settled family; "
    "for n in s1 s2; do until [ -s $D/$n ]; do sleep 0.01; done; asleep $(< $D/$n); done; "
    "until [ -s $D/inner ]; do sleep 0.01; done; "
    "for pid in $(< $D/outer) $(< $D/inner); do by=$((SECONDS + 120));"
    " until read -r stat < /proc/$pid/stat && [[ $stat == *'(bash) S '* ]]; do"
    " [ $SECONDS -lt $by ] || unsettled \"bash $pid\" \"$stat\"; sleep 0.01; done; done; ";

// The document as lines of words, read by jq: one for each process, then
// "tree ROOT" and "line PID DEPTH" for each tree. jq fails (and -e makes
// that a status) where a number is not a number.
const std::string json_as_lines =
    "def number: if type == \"number\" then . else error(\"not a number: \\(.)\") end; "
    "(.processes[] | [(.pid, .ppid, .session, .children, .threads.run, .threads.ready,"
    " .threads.block, .threads.other | number), .name, .path] | map(tostring) | join(\" \")),"
    " (.trees[] | \"tree \\(.root | number)\","
    " (.lines[] | \"line \\(.pid | number) \\(.depth | number)\"))";

// The listing's rows in their order, and its trees, as the same lines.
std::vector<std::string> listing_as_lines(const std::string& out, std::string& problem) {
  std::map<std::uint32_t, listing_row> rows;
  if (!read_listing(out, rows, problem)) {
    return {};
  }
  problem.clear();
  std::vector<std::string> lines;
  std::vector<std::string> text = output_lines(out);
  std::size_t i = 3;
  for (; i < text.size() && !text[i].empty(); i += 2) {
    const listing_row& row = rows.at(static_cast<std::uint32_t>(std::stoul(text[i])));
    std::ostringstream line;
    line << row.pid << ' ' << row.ppid << ' ' << row.mod_no << ' ' << row.children << ' ' << row.run
         << ' ' << row.ready << ' ' << row.block << ' ' << row.other << ' ' << row.name << ' '
         << row.path;
    lines.push_back(line.str());
  }
  for (; i < text.size(); ++i) {
    const std::string& line = text[i];
    if (line.starts_with("PID ")) {
      lines.push_back("tree " + line.substr(4));
    } else if (std::size_t at = line.find("(PID="); at != std::string::npos) {
      // " `--- name": the branch of depth D starts at column 1 + 5 D.
      std::size_t branch = line.find_first_of("+`");
      std::size_t end = line.find(')', at);
      lines.push_back("line " + line.substr(at + 5, end - at - 5) + " " +
                      std::to_string((branch - 1) / 5));
    } else if (!line.empty()) {
      problem = "not a tree's line: " + line;
      return {};
    }
  }
  return lines;
}

// The lines without those of the process `pid`.
std::vector<std::string> without(std::vector<std::string> lines, const std::string& pid) {
  std::erase_if(lines, [&](const std::string& line) {
    return line.starts_with(pid + " ") || line.starts_with("line " + pid + " ");
  });
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) {
    all += line + "\n";
  }
  return all;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

TEST_F(live_json, tells_what_the_listing_tells_field_by_field) {
  run_result run = in_pid_namespace(
      still_tree +
      "$Z --json -t -p > $D/json & echo $! > $D/json.pid; wait $!; echo $? > $D/json.status; "
      "$Z -t -p > $D/text & echo $! > $D/text.pid; wait $!; echo $? > $D/text.status; "
      "jq -e -r '" +
      json_as_lines + "' < $D/json > $D/json.lines; echo $? > $D/jq.status");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(file("json.status"), "0\n") << file("json");
  ASSERT_EQ(file("text.status"), "0\n") << file("text");
  ASSERT_EQ(file("jq.status"), "0\n") << file("json");
  std::string problem;
  std::vector<std::string> listed =
      without(listing_as_lines(file("text"), problem), first_line(file("text.pid")));
  ASSERT_EQ(problem, "") << file("text");
  std::istringstream read(file("json.lines"));
  std::vector<std::string> told;
  for (std::string line; std::getline(read, line);) {
    told.push_back(line);
  }
  told = without(told, first_line(file("json.pid")));
  // The script's shell, two sleeps, two shells with a sleep each and the
  // family; one tree, from pid 1.
  ASSERT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const std::string& l) {
                            return !l.starts_with("tree ") && !l.starts_with("line ");
                          }),
            8)
      << joined(listed);
  EXPECT_EQ(joined(told), joined(listed)) << file("json") << file("text");
}

TEST_F(live_json, finds_with_jq_the_pids_that_pgrep_finds) {
  // Three sleeps, a sleep under another name and a program named sleepy.
  run_result run = in_pid_namespace(
      "cp /bin/sleep $D/sleepy; sleepers 3; $D/sleepy 120 & sleepy=$!; "
      "(exec -a napping sleep 120) & napping=$!; asleep $napping; "
      "until read -r stat < /proc/$sleepy/stat && [[ $stat == *'(sleepy) S '* ]]; do sleep 0.01; "
      "done; "
      "$Z --json | jq '.processes[] | select(.name == \"sleep\") | .pid' > $D/jq; "
      "echo \"${PIPESTATUS[*]}\" > $D/statuses; pgrep -x sleep > $D/pgrep");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(file("statuses"), "0 0\n");
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  std::vector<std::string> by_pgrep = sorted_lines(file("pgrep"));
  EXPECT_EQ(by_pgrep.size(), 4U) << file("pgrep");
  EXPECT_EQ(sorted_lines(file("jq")), by_pgrep) << file("jq");
}

}  // namespace
