// The JSON document of -J and --json, byte for byte: recordings of each
// version, a selection with several roots and one that matches nothing,
// hostile names and arguments, a chain too deep for a nested document
// read whole by real parsers, and the refusals.
//
// The hostile case's expected file follows the rules of the JSON strings
// (docs/json.md, "Strings"): when they change, ZORVEL_REWRITE_EXPECTED=1
// makes the cases write their files anew, to be read and committed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_snapshot.h"
#include "program_runner.h"
#include "recording_bytes.h"
#include "skips.h"
#include "written_recording.h"

using namespace test_support;

namespace {

// Compares the output with the file of that name, after writing the file anew when the variable is
// set and not empty. The write comes first and the comparison still runs, so a rewriting run ends
// in the same check as any other.
void expect_expected_file(const std::string& out, const std::string& name) {
  if (const char* rewrite = std::getenv("ZORVEL_REWRITE_EXPECTED");
      rewrite != nullptr && *rewrite != '\0') {
    write_file(std::string(ZORVEL_EXPECTED_DIR) + "/" + name,
               std::vector<std::uint8_t>(out.begin(), out.end()));
  }
  EXPECT_EQ(out, expected(name)) << name;
}

// The small machine with what a version-2 record adds: kthreadd, a kernel
// thread with no command line; a shell of user 1000 whose command line
// ends in an empty argument; and the recorder, whose command line was cut
// inside its last argument.
std::vector<linux_process> small_machine_of_version_2() {
  // The length is spelled out because a string made from the bare literal would stop at its first
  // NUL and hold just "bash". The 14 bytes are 5 for bash, 3 for -c and 5 for make, each with its
  // NUL, and one more NUL that ends an empty fourth argument. The strings are static, so their
  // bytes outlive this call for the records returned.
  static const std::string shell_arguments("bash\0-c\0make\0\0", 14);
  // 15 letters, a NUL and the 18 bytes of the path's beginning make 34. No NUL closes the last
  // argument, which is how a cut inside it looks.
  static const std::string cut_arguments("zorvel-snapshot\0/var/lib/zorvel/no", 34);
  std::vector<linux_process> processes = small_machine_processes();
  // Goes in second, behind the first process of the table, so the table must not be empty.
  processes.insert(processes.begin() + 1, linux_process{.pid = 2,
                                                        .ppid = 0,
                                                        .session = 0,
                                                        .block_count = 1,
                                                        .path = "kthreadd",
                                                        .name = "[kthreadd]",
                                                        .kernel_thread = true});
  for (linux_process& p : processes) {
    // Process 1 starts at tick 0 and the others at 123456 plus their pid, so no two of these share
    // a start: process 2 gets 123458.
    p.start_time = p.pid == 1 ? 0 : 123456 + p.pid;
    if (p.pid == 0x2e0) {
      p.arguments = shell_arguments;
      p.euid = 1000;
    }
    // 0x2f1 is also the default `self` of version_2(), which makes this process the one that took
    // the recording.
    if (p.pid == 0x2f1) {
      p.arguments = cut_arguments;
      p.arguments_cut = true;
    }
  }
  return processes;
}

// Two sessions below process 1, for a selection of several roots.
std::vector<linux_process> two_sessions() {
  // A process whose parent is 0 gets session 1 and the rest get session 10, the processes below 20
  // included. The trees follow from the parent ids, not from this field.
  auto process = [](std::uint32_t pid, std::uint32_t ppid, std::string_view name) {
    return linux_process{
        .pid = pid, .ppid = ppid, .session = ppid == 0 ? 1U : 10U, .block_count = 1, .name = name};
  };
  // 13 is a child of 10 but stands last, behind the whole subtree of 20, so the order of the table
  // is not the order of a tree.
  return {process(1, 0, "init"),  process(10, 1, "login"), process(11, 10, "make"),
          process(12, 11, "cc"),  process(20, 1, "sshd"),  process(21, 20, "bash"),
          process(22, 21, "vim"), process(23, 21, "less"), process(13, 10, "tail")};
}

// Names, paths and arguments of every kind of byte a JSON string must
// escape, replace or keep.
std::vector<owned_process> hostile_processes() {
  // The 31 control bytes from 0x01 to 0x1f. NUL is left out because it ends an argument.
  std::string c0;
  for (int byte = 1; byte < 0x20; ++byte) {
    c0 += static_cast<char>(byte);
  }
  // The 32 characters U+0080 to U+009F in valid UTF-8, two bytes each: U+0085 is C2 85.
  std::string c1;
  for (int byte = 0x80; byte < 0xa0; ++byte) {
    c1 += '\xc2';
    c1 += static_cast<char>(byte);
  }
  // The same 32 byte values without their lead byte. They are continuation bytes with nothing
  // before them, so none is valid UTF-8.
  std::string raw_high;
  for (int byte = 0x80; byte < 0xa0; ++byte) {
    raw_high += static_cast<char>(byte);
  }
  struct named {
    std::uint32_t pid;
    std::string name;
    std::string path;
    std::string arguments;
  };
  // Processes 2 to 4 carry the strings above, 2 also a quote and a backslash. 5 has a sequence cut
  // short before an A, and overlong forms; 6 a right-to-left override; 7 lone surrogates written
  // as UTF-8. 8 holds valid characters of two, three and four bytes, with U+2028, U+2029 and
  // U+FEFF among them. The literal of 5 is split because a hex escape takes in each hex digit that
  // follows, and A is one.
  std::vector<named> names = {
      {2, "c0" + c0 + "\x7f", "/bin/\"quoted\"\\back", std::string("c0\0") + c0 + '\0'},
      {3, "c1" + c1, "/bin/c1", "c1\0" + c1 + '\0'},
      {4, "raw" + raw_high, "/bin/raw\xff\xfe", std::string("raw\0\xff\0", 6)},
      {5,
       "cut\xe2\x80"
       "A",
       "/bin/\xc0\xaf", std::string("\xf0\x80\x80\x80\0x\0", 7)},
      {6,
       "rlo\xe2\x80\xae"
       "gpj.exe",
       "/bin/rlo", std::string("rlo\0\xe2\x80\xae\0", 8)},
      {7, "lone\xed\xa0\x80", "/bin/\xed\xb0\x80", std::string("lone\0\xed\xa0\x80\0", 9)},
      {8, "kept \xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "/bin/\xe2\x80\xa8\xe2\x80\xa9",
       std::string("kept\0\xef\xbb\xbf\0", 9)},
  };
  std::vector<owned_process> processes = {owned_process(linux_process{
      .pid = 1, .ppid = 0, .session = 1, .block_count = 1, .path = "/sbin/init", .name = "init"})};
  for (const named& n : names) {
    // The record is built without strings, which are then assigned from `names`; that vector ends
    // with this function, so the records returned need strings of their own.
    owned_process p(linux_process{.pid = n.pid, .ppid = 1, .session = 1, .run_count = 1});
    p.name = n.name;
    p.path = n.path;
    p.arguments = n.arguments;
    processes.push_back(p);
  }
  return processes;
}

// A recording of the made-up machine, taken by process `self`.
std::vector<std::uint8_t> version_2(const std::vector<linux_process>& processes,
                                    std::uint32_t self = 0x2f1) {
  recording_origin origin = made_up_origin();
  // `self` should be a pid of the table passed in. Callers with another table than the small
  // machine name one of theirs: 23 for two_sessions(), 1 for the hostile processes, 1001 for the
  // chain.
  origin.self = self;
  return written_recording(origin, processes);
}

// One run of the replay: `out_file` names the file that standard output must equal, while `err` is
// the whole of standard error itself, so an empty one demands silence.
struct document_case {
  const char* title;
  std::vector<std::uint8_t> recording;
  std::vector<std::string> args;
  std::string out_file;
  std::string err;
  int status;
};

// GoogleTest finds this by argument-dependent lookup and prints the title for a failing case, not
// a dump of the recording's bytes.
void PrintTo(const document_case& c, std::ostream* os) {
  *os << c.title;
}

class json_document : public ::testing::TestWithParam<document_case> {};

// The three checks are EXPECTs, so a case whose document differs still reports its messages and
// its status.
TEST_P(json_document, matches_expected_output) {
  const document_case& c = GetParam();
  run_result r = run_replay(c.recording, c.args);
  expect_expected_file(r.out, c.out_file);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// A user that owns no process, 4242, is an empty result with status 0 and no message. A pid that
// is not there, 99, is reported and gives status 1, yet the document for 20 and 10 is still
// compared. The last argument turns each title into part of a test's name, so titles must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, json_document,
                         ::testing::Values(document_case{"version_2_with_everything",
                                                         version_2(small_machine_of_version_2()),
                                                         {"--json", "-t", "-p", "-a"},
                                                         "json-small-tpa.out",
                                                         "",
                                                         0},
                                           document_case{"version_2_in_the_systems_order",
                                                         version_2(small_machine_of_version_2()),
                                                         {"-Jn"},
                                                         "json-small-n.out",
                                                         "",
                                                         0},
                                           document_case{"version_1_holds_no_users_nor_start_times",
                                                         small_machine(),
                                                         {"-J", "-p", "-t"},
                                                         "json-version-1-pt.out",
                                                         "",
                                                         0},
                                           document_case{"nothing_matches",
                                                         version_2(small_machine_of_version_2()),
                                                         {"-J", "-u", "4242"},
                                                         "json-empty.out",
                                                         "",
                                                         0},
                                           document_case{"nothing_matches_with_the_tree",
                                                         version_2(small_machine_of_version_2()),
                                                         {"-J", "-t", "-u", "4242"},
                                                         "json-empty-t.out",
                                                         "",
                                                         0},
                                           document_case{"several_roots_and_a_missing_pid",
                                                         version_2(two_sessions(), 23),
                                                         {"-J", "-t", "20", "99", "10"},
                                                         "json-roots-t.out",
                                                         "zorvel-replay: no process 99\n",
                                                         1},
                                           document_case{
                                               "hostile_names_and_arguments",
                                               version_2(views_of(hostile_processes()), 1),
                                               {"-J", "-n", "-p", "-a"},
                                               "json-hostile-npa.out",
                                               "",
                                               0}),
                         [](const auto& info) { return std::string(info.param.title); });

// A chain of processes, each the parent of the next.
std::vector<linux_process> chain(std::uint32_t length) {
  std::vector<linux_process> processes;
  // Process 1 gets parent 0, which is no process of the chain, and so becomes its root. chain(3)
  // is 1 below 0, 2 below 1 and 3 below 2.
  for (std::uint32_t pid = 1; pid <= length; ++pid) {
    processes.push_back(
        linux_process{.pid = pid, .ppid = pid - 1, .session = 1, .block_count = 1, .name = "link"});
  }
  return processes;
}

bool installed(const char* program) {
  return access(program, X_OK) == 0;
}

TEST(json_document, a_chain_1000_deep_stays_flat_for_jq_and_python) {
  // The same absolute paths are run further down, so what is checked here is the very program that
  // will read the document.
  if (!installed("/usr/bin/jq") || !installed("/usr/bin/python3")) {
    ZORVEL_SKIP_WITHOUT("jq and python3 read the document: install jq and python3");
  }
  temp_folder folder("json-chain");
  std::string recording = (folder.path() / "chain.snap").string();
  std::string document = (folder.path() / "chain.json").string();
  // 1001 processes are the root and 1,000 descendants, the last of which is named as the recorder.
  write_file(recording, version_2(chain(1001), 1001));
  // Standard output goes to a file, since both parsers open the document by its path.
  run_result replay = run_program(
      ZORVEL_REPLAY_PROGRAM, run_options{.args = {"-J", "-t", recording}, .stdout_path = document});
  // These two stop the test, because a parser's complaint about a failed or partial document would
  // hide the replay's own error.
  ASSERT_EQ(replay.status, 0) << replay.err;
  ASSERT_EQ(replay.err, "");

  // Process 1 roots the tree; its 1,000 descendants are its lines.
  run_result jq = run_program(
      "/usr/bin/jq",
      run_options{.args = {"-e",
                           "(.processes | length == 1001) and (.trees | length == 1) and "
                           "(.trees[0].root == 1) and "
                           "([.trees[0].lines[] | .depth] == [range(0; 1000)]) and "
                           "([.trees[0].lines[] | .pid] == [range(2; 1002)])",
                           document}});
  // With -e, jq also turns its last result into its exit status, 0 for true and 1 for false. The
  // first line of the tree has depth 0 and pid 2, the last depth 999 and pid 1001.
  EXPECT_EQ(jq.out, "true\n") << jq.err;
  EXPECT_EQ(jq.status, 0) << jq.err;

  // The file is opened as bytes, which leaves the decoding to the JSON module. A failed assert
  // ends Python with a nonzero status and puts its word, such as 'depths', on standard error,
  // which the checks below print.
  run_result python = run_program(
      "/usr/bin/python3",
      run_options{.args = {"-c",
                           "import json, sys\n"
                           "d = json.loads(open(sys.argv[1], 'rb').read())\n"
                           "lines = d['trees'][0]['lines']\n"
                           "assert [l['depth'] for l in lines] == list(range(1000)), 'depths'\n"
                           "assert len(d['processes']) == 1001, 'rows'\n"
                           "print(len(lines))\n",
                           document}});
  EXPECT_EQ(python.out, "1000\n") << python.err;
  EXPECT_EQ(python.status, 0) << python.err;
}

// A start that a recording puts past the last moment the program can hold
// is that last moment, whatever the boot time and the clock's unit: a
// moment never wraps to one near the epoch.
TEST(json_document, a_start_past_the_last_moment_is_written_as_the_last_moment) {
  // Boot times are nanoseconds since the epoch and starts are ticks since boot, so the moment
  // expected is boot_time plus start_time divided by ticks_per_second.
  struct clock_case {
    std::uint64_t boot_time;  // the header's scan start less its time since boot
    std::uint32_t ticks_per_second;
    std::uint64_t start_time;
    std::string started;
  };
  // 2^64 - 1 nanoseconds after the epoch, 18,446,744,073.709551615 seconds, with the digits below
  // the millisecond dropped.
  const std::string last = "2554-07-21T23:34:33.709Z";
  // At 100 ticks a second, 1,844,674,407,399 ticks are 18,446,744,073.99 seconds, past the end,
  // while 29 ticks fewer end in .70 and still fit. At 7 a second the excess is in the fraction,
  // .857 against .709. In the fifth case the largest tick count divides to 4,294,967,297 seconds,
  // which fits, although a product of ticks and nanoseconds would not fit 64 bits. The next two
  // pass the end by adding the boot time. With 0 ticks a second the boot time itself is expected.
  const clock_case cases[] = {
      {0, 100, 1'844'674'407'399ULL, last},
      {0, 100, 1'844'674'407'370ULL, "2554-07-21T23:34:33.700Z"},
      {0, 7, 129'127'208'517ULL, last},
      {0, 1, UINT64_MAX, last},
      {1, 4'294'967'295U, UINT64_MAX, "2106-02-07T06:28:17.000Z"},
      {1'000'000'000ULL, 100, 1'844'674'407'299ULL, last},
      {UINT64_MAX, 100, 1, last},
      {5'000'000'000ULL, 0, UINT64_MAX, "1970-01-01T00:00:05.000Z"},
  };
  for (const clock_case& c : cases) {
    recording_origin origin = made_up_origin();
    origin.since_boot = 1'000'000'000'000ULL;
    // The origin holds no boot time, just the scan's start and the time since boot, here 1,000
    // seconds; their difference has to come out as c.boot_time.
    origin.scan_start = c.boot_time + origin.since_boot;
    // An unsigned sum smaller than one of its terms has wrapped. That happens for UINT64_MAX,
    // where a time since boot of 0 keeps the difference right.
    if (origin.scan_start < c.boot_time) {  // the boot time past the last moment
      origin.since_boot = 0;
      origin.scan_start = c.boot_time;
    }
    // The scan ends when it starts, so the end does not lie before the start, whatever the boot
    // time.
    origin.scan_end = origin.scan_start;
    origin.ticks_per_second = c.ticks_per_second;
    origin.self = 1;
    std::vector<linux_process> processes = {linux_process{.pid = 1,
                                                          .ppid = 0,
                                                          .session = 1,
                                                          .block_count = 1,
                                                          .name = "init",
                                                          .start_time = c.start_time}};
    run_result r = run_replay(written_recording(origin, processes), {"-J"});
    // Names the case in a failure by its three numbers, as the loop runs them all within one test.
    std::string shown = std::to_string(c.boot_time) + " " + std::to_string(c.ticks_per_second) +
                        " " + std::to_string(c.start_time);
    // The closing quote is part of the search, so a moment with further digits would not match.
    EXPECT_NE(r.out.find("\"started\": \"" + c.started + "\""), std::string::npos) << shown << "\n"
                                                                                   << r.out;
    EXPECT_EQ(r.status, 0) << shown << r.err;
  }
}

// An OS/2 status buffer reads its options by OS/2's rules, where -J and
// --json are words like any other it does not know: reported, skipped,
// and the listing shown as without them.
TEST(json_document, is_an_invalid_argument_for_an_os2_buffer) {
  for (const char* word : {"-J", "--json"}) {
    run_result r = run_replay(desktop().build().bytes, {word});
    EXPECT_EQ(r.out, expected("desktop.out")) << word;
    // The banner carries a build date, which is taken out before the comparison.
    EXPECT_EQ(without_build_date(r.err),
              banner_then(std::string("Invalid argument \"") + word + "\"!\n\n"))
        << word;
    EXPECT_EQ(r.status, 0) << word;
  }
}

// --about and --diff write lines of their own, which no document holds.
TEST(json_document, is_refused_with_about_and_diff) {
  temp_folder folder("json-refused");
  std::string file = (folder.path() / "small.snap").string();
  write_file(file, version_2(small_machine_of_version_2()));
  // Nothing may reach standard output: the refusal has to come before the first line is written.
  // The two refusals differ in status, 1 for --about and 2 for --diff.
  run_result about = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{"--about", "-J", file}});
  EXPECT_EQ(about.out, "");
  EXPECT_EQ(about.err, "zorvel-replay: --about writes lines of text: it takes no -J or --json\n");
  EXPECT_EQ(about.status, 1);
  run_result diff =
      run_program(ZORVEL_REPLAY_PROGRAM, run_options{{"--json", "--diff", file, file}});
  EXPECT_EQ(diff.out, "");
  EXPECT_EQ(diff.err, "zorvel-replay: --diff writes lines of text: it takes no -J or --json\n");
  EXPECT_EQ(diff.status, 2);
}

}  // namespace
