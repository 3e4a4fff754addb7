// The run sequence and command line, as seen from outside the program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#include "desktop_snapshot.h"
#include "recording_bytes.h"

using namespace test_support;

namespace {

// Runs the built programs on prepared buffers and checks standard output, standard error and exit
// status. Three parameterized suites take their arguments, environment or snapshot from case
// tables and name their tests from the case data; the remaining tests set up one special condition
// themselves, such as a short file or an output that cannot be written. without_build_date strips
// what differs between builds before standard error is compared with banner_then's text. The
// allocation tests rerun a program with a rising failure number until a run ends with status 0.
const char trace_error[] = "Error: Unable to get trace information!\n";
const char version_error[] = "Fatal Error: Requires OS/2 version 2.xx\n";

struct command_line_case {
  std::vector<std::string> args;
  std::string out_file;  // empty: nothing on standard output
  // "USAGE" is a marker, not text: the test then expects the banner file followed by the usage
  // file. Any other value, the empty one included, goes through banner_then.
  std::string err_after_banner;
  int status;
};

// The arguments in words a test name may hold: "-t", "/N" reads
// "dash_t_then_slash_N", and a byte that is neither a letter nor a digit
// its hexadecimal value.
std::string words_of(const std::vector<std::string>& args) {
  // GoogleTest rejects an empty test name. A single argument that is itself empty becomes "empty"
  // instead, so the two cases stay apart.
  if (args.empty()) {
    return "no_arguments";
  }
  std::string words;
  for (const std::string& a : args) {
    words += words.empty() ? "" : "_then_";
    if (a.empty()) {
      words += "empty";
    }
    bool in_word = false;
    for (char byte : a) {
      bool alnum = std::isalnum(static_cast<unsigned char>(byte)) != 0;
      // A separator goes before a symbol and before a letter or digit that starts a new run,
      // unless the text is empty or already ends in an underscore. "-tree" becomes "dash_tree",
      // and a dash, byte C4 and t become "dash_xC4_t".
      if (!alnum || !in_word) {
        words += words.empty() || words.back() == '_' ? "" : "_";
      }
      if (alnum) {
        words += byte;
      } else if (byte == '-' || byte == '/' || byte == '?') {
        words += byte == '-' ? "dash" : byte == '/' ? "slash" : "question_mark";
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "x%02X", static_cast<unsigned char>(byte));
        words += hex;
      }
      in_word = alnum;
    }
  }
  return words;
}

// GoogleTest finds this by argument-dependent lookup to print a failing case, so it has to stay in
// the namespace of its type.
void PrintTo(const command_line_case& c, std::ostream* os) {
  *os << words_of(c.args);
}

class command_line : public ::testing::TestWithParam<command_line_case> {};

TEST_P(command_line, gives_exact_streams_and_status) {
  const command_line_case& c = GetParam();
  run_result r = run_replay(desktop().build().bytes, c.args);
  EXPECT_EQ(r.out, c.out_file.empty() ? std::string() : expected(c.out_file));
  std::string usage = expected("usage.err");
  std::string err = c.err_after_banner == "USAGE" ? expected("banner.err") + usage
                                                  : banner_then(c.err_after_banner);
  EXPECT_EQ(without_build_date(r.err), err);
  EXPECT_EQ(r.status, c.status);
}

// An invalid argument is reported and the run goes on with status 0: "-x" "-t" gives the message
// and still the tree. Help prints no listing and also ends with 0. The last case spells out the
// usage text because the message comes between it and the banner, which the marker cannot express.
INSTANTIATE_TEST_SUITE_P(
    options, command_line,
    ::testing::Values(
        command_line_case{{}, "desktop.out", "", 0},
        command_line_case{{"-n"}, "desktop-n.out", "", 0},
        command_line_case{{"/N"}, "desktop-n.out", "", 0},
        command_line_case{{"-n", "-n"}, "desktop-n.out", "", 0},
        command_line_case{{"/npt"}, "desktop-n.out", "", 0},  // only the second byte counts
        command_line_case{{"-p"}, "desktop-p.out", "", 0},
        command_line_case{{"/P"}, "desktop-p.out", "", 0},
        command_line_case{{"-tree"}, "desktop-t.out", "", 0},
        command_line_case{{"/T"}, "desktop-t.out", "", 0},
        command_line_case{{"-t", "-n", "-p"}, "desktop-npt.out", "", 0},
        command_line_case{{"-x", "-t"}, "desktop-t.out", "Invalid argument \"-x\"!\n\n", 0},
        command_line_case{{"foo"}, "desktop.out", "Invalid argument \"foo\"!\n\n", 0},
        command_line_case{
            {"-", "/"}, "desktop.out", "Invalid argument \"-\"!\n\nInvalid argument \"/\"!\n\n", 0},
        command_line_case{{""}, "desktop.out", "Invalid argument \"\"!\n\n", 0},
        command_line_case{{"-\xC4t"}, "desktop.out", "Invalid argument \"-\xC4t\"!\n\n", 0},
        command_line_case{{"a\nb"}, "desktop.out", "Invalid argument \"a\nb\"!\n\n", 0},
        command_line_case{{"-t", "-?"}, "", "USAGE", 0},
        command_line_case{{"-h", "-x"}, "", "USAGE", 0},
        command_line_case{{"-x", "/H"},
                          "",
                          "Invalid argument \"-x\"!\n\nUsage is ZORVEL [-n][-p][-t]\n"
                          "      where:  -n  means do not sort list by name\n"
                          "              -p  means include path names\n"
                          "              -t  means draw tree of processes\n\n",
                          0}),
    [](const auto& info) { return words_of(info.param.args); });

struct failure_case {
  // Also the source of the test name, so titles must still differ after their punctuation and
  // spaces have become underscores.
  const char* title;
  environment env;  // on top of a readable desktop buffer
  std::vector<std::string> args;
  std::string err_after_banner;
};

void PrintTo(const failure_case& c, std::ostream* os) {
  *os << c.title;
}

class failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(failure, ends_with_its_message_status_1_and_nothing_on_standard_output) {
  const failure_case& c = GetParam();
  run_result r = run_replay(desktop().build().bytes, c.args, c.env);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(without_build_date(r.err), banner_then(c.err_after_banner));
  EXPECT_EQ(r.status, 1);
}

// The major version is the high byte: 0x1e00 has 0x1e, or 30, and 0x13ff has 19. Giving "-?" and
// "foo" with bad versions shows that the version is checked before help or invalid arguments are
// reported. A result of 65536 has its low 16 bits zero and would pass as success if it were cut to
// 16 bits. In the last case the argument is reported before the call's failure.
INSTANTIATE_TEST_SUITE_P(
    table, failure,
    ::testing::Values(
        failure_case{
            "major version 30", {{"ZORVEL_REPLAY_VERSION", "0x1e00"}}, {"-?"}, version_error},
        failure_case{"major version 19", {{"ZORVEL_REPLAY_VERSION", "0x13ff"}}, {}, version_error},
        failure_case{"version 0", {{"ZORVEL_REPLAY_VERSION", "0"}}, {"foo"}, version_error},
        failure_case{
            "unreadable version", {{"ZORVEL_REPLAY_VERSION", "twenty"}}, {}, version_error},
        failure_case{"call fails", {{"ZORVEL_REPLAY_RESULT", "1"}}, {"-t"}, trace_error},
        failure_case{"call fails, hex", {{"ZORVEL_REPLAY_RESULT", "0x8000"}}, {}, trace_error},
        failure_case{"result beyond 16 bits", {{"ZORVEL_REPLAY_RESULT", "65536"}}, {}, trace_error},
        failure_case{"invalid argument first",
                     {{"ZORVEL_REPLAY_RESULT", "2"}},
                     {"x"},
                     std::string("Invalid argument \"x\"!\n\n") + trace_error}),
    [](const auto& info) {
      std::string name = info.param.title;
      for (char& c : name) {
        // Test names may hold only letters, digits and underscores: "call fails, hex" becomes
        // "call_fails__hex".
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
      }
      return name;
    });

// The snapshot file has to give the same tree as the buffer built by desktop(), since both are
// compared with desktop-t.out; a change to one needs the same in the other.
TEST(example, the_committed_snapshot_is_the_desktop) {
  run_result r = run_program(
      ZORVEL_REPLAY_PROGRAM,
      run_options{{"-t"}, {{"ZORVEL_REPLAY_BUFFER", ZORVEL_EXAMPLES_DIR "/desktop.snap"}}});
  EXPECT_EQ(r.out, expected("desktop-t.out"));
  EXPECT_EQ(r.status, 0);
}

TEST(version, only_the_major_version_is_compared) {
  // 0x14 is 20, the major version accepted here, and the low byte ff is ignored. 5375 is 20 * 256
  // + 255, so the second run shows that a decimal value is read too.
  run_result r = run_replay(desktop().build().bytes, {}, {{"ZORVEL_REPLAY_VERSION", "0x14ff"}});
  EXPECT_EQ(r.out, expected("desktop.out"));
  EXPECT_EQ(r.status, 0);
  r = run_replay(desktop().build().bytes, {}, {{"ZORVEL_REPLAY_VERSION", "5375"}});  // 0x14ff
  EXPECT_EQ(r.status, 0);
}

TEST(replay, a_short_file_leaves_the_rest_of_the_buffer_zero) {
  // The header and one process, cut right after the end record: the zero
  // bytes after it are an empty module list.
  snapshot_layout layout = snapshot{{{3, 1, 1, {running()}}}, {}}.build();
  layout.bytes.resize(layout.end_offset + 4);
  run_result r = run_replay(layout.bytes, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("0003  0001  0000  Unknown"), std::string::npos);
}

// Fails each allocation of a run in turn, N = 1, 2, ... until the run
// completes: every failing run ends with one of the two memory messages,
// nothing on standard output and status 1, whatever the order of the
// program's allocations. The first is always the snapshot buffer's. One
// case for each snapshot, so that the valgrind run's shards share them.
struct allocation_case {
  // Used unchanged as the test name, so only letters, digits and underscores may appear.
  const char* what;
  // A function pointer, so the bytes are built when the test runs and not when the cases are
  // registered; lambdas without captures convert to it.
  std::vector<std::uint8_t> (*bytes)();
  std::vector<std::string> args;
};

void PrintTo(const allocation_case& c, std::ostream* out) {
  *out << c.what;
}

class allocation_failures : public ::testing::TestWithParam<allocation_case> {};

TEST_P(allocation_failures, each_gives_its_message_and_status_1) {
  const char* buffer_message = "Fatal Error: Unable to allocate buffer for DosQProcStatus.\n";
  const char* table_message = "Fatal Error: Out of memory to allocate proc structures.\n";
  const allocation_case& c = GetParam();
  temp_file buffer(c.bytes());
  // Bounds the loop in case no run reaches status 0; failed_runs then equals this limit and the
  // check after the loop fails.
  constexpr int most_allocations = 10000;
  int failed_runs = 0;
  for (int n = 1; n <= most_allocations; ++n) {
    run_result r = run_program(ZORVEL_FAULTY_PROGRAM,
                               run_options{c.args,
                                           {{"ZORVEL_REPLAY_BUFFER", buffer.path()},
                                            {"ZORVEL_TEST_FAIL_ALLOC", std::to_string(n)}}});
    // Status 0 is taken to mean that the run made fewer than n allocations, so nothing was left to
    // fail.
    if (r.status == 0) {
      break;
    }
    ++failed_runs;
    SCOPED_TRACE(std::string(c.what) + ", allocation " + std::to_string(n));
    ASSERT_EQ(r.out, "");
    std::string err = without_build_date(r.err);
    if (n == 1) {
      ASSERT_EQ(err, banner_then(buffer_message));
    } else {
      ASSERT_TRUE(err == banner_then(table_message) || err == banner_then(buffer_message)) << err;
    }
    ASSERT_EQ(r.status, 1);
  }
  EXPECT_LT(failed_runs, most_allocations) << "the run never completed";
  // The buffer, the table's slots and one entry with its two names at least.
  EXPECT_GE(failed_runs, 5);
}

INSTANTIATE_TEST_SUITE_P(
    allocation, allocation_failures,
    ::testing::Values(
        allocation_case{"desktop", [] { return desktop().build().bytes; }, {"-t", "-p"}},
        // The 21st process needs the table to grow a second time.
        allocation_case{"21_processes",
                        [] {
                          snapshot many;
                          for (std::uint16_t pid = 1; pid <= 21; ++pid) {
                            many.processes.push_back({pid, 1, 1});
                          }
                          return many.build().bytes;
                        },
                        {}}),
    [](const ::testing::TestParamInfo<allocation_case>& info) { return info.param.what; });

// Fails every allocation of the C library from the N-th on, N = 1, 2, ...
// until the run completes, so that what the C++ library allocates (the
// indexes, a recording's records, the locale) fails too, and so does all
// that comes after: a run still ends with one of the two memory messages
// and status 1, never an abort, having written a start of the full output
// (the tree's indexes are built after the listing is written).
TEST(allocation, the_c_library_failing_from_any_allocation_on_gives_a_memory_message) {
  if (ZORVEL_SANITIZED || wrapped()) {
    GTEST_SKIP() << "the sanitizers and valgrind allocate in place of the C library";
  }
  const std::string messages[] = {"Fatal Error: Unable to allocate buffer for DosQProcStatus.\n",
                                  "Fatal Error: Out of memory to allocate proc structures.\n"};
  struct allocation_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  for (const allocation_case& c : {allocation_case{"an OS/2 buffer", desktop().build().bytes},
                                   allocation_case{"a recording", small_machine()}}) {
    temp_file file(c.bytes);
    const environment locale = {{"LC_ALL", "C.UTF-8"}};
    const std::vector<std::string> args = {file.path(), "-t", "-p"};
    // This run without failures has to succeed, as its output is the yardstick for the partial
    // output of the failing ones.
    run_result full = run_program(ZORVEL_REPLAY_PROGRAM, run_options{args, locale});
    ASSERT_EQ(full.status, 0) << c.what << full.err;
    constexpr int most_allocations = 10000;
    int failed_runs = 0;
    for (int n = 1; n <= most_allocations; ++n) {
      // Starts from a fresh copy for each n, so that the list holds one LD_PRELOAD and one number.
      // LD_PRELOAD makes the dynamic linker load the named library ahead of the C library.
      environment failing = locale;
      failing.emplace_back("LD_PRELOAD", ZORVEL_FAILING_MALLOC);
      failing.emplace_back("ZORVEL_TEST_FAIL_MALLOC", std::to_string(n));
      run_result r = run_program(ZORVEL_REPLAY_PROGRAM, run_options{args, failing});
      if (r.status == 0) {
        break;
      }
      ++failed_runs;
      SCOPED_TRACE(std::string(c.what) + ", allocations failing from " + std::to_string(n));
      ASSERT_TRUE(full.out.starts_with(r.out)) << r.out;
      std::string err = r.err;
      // The expected messages end in a bare newline, so with the carriage returns left in,
      // ends_with would not match.
      std::erase(err, '\r');  // OS/2's line ends
      ASSERT_TRUE(err.ends_with(messages[0]) || err.ends_with(messages[1])) << r.err;
      ASSERT_EQ(r.status, 1);
    }
    EXPECT_LT(failed_runs, most_allocations) << c.what << ": the run never completed";
    EXPECT_GE(failed_runs, 3) << c.what;
  }
}

TEST(output, a_full_disk_is_a_failure) {
  temp_file buffer(desktop().build().bytes);
  // Writes to /dev/full fail on Linux with no space left. The program has to notice this even when
  // the output is buffered and fails only on flushing.
  run_result r =
      run_program(ZORVEL_REPLAY_PROGRAM,
                  run_options{{"-t"}, {{"ZORVEL_REPLAY_BUFFER", buffer.path()}}, "/dev/full"});
  EXPECT_EQ(without_build_date(r.err), banner_then("Error: Unable to write output!\n"));
  EXPECT_EQ(r.status, 1);
}

}  // namespace

namespace {

class output_fault : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so each has its own file. options() hands out
  // only the path, and as a member the file lasts until the test's runs are over.
  temp_file buffer{desktop().build().bytes};
  run_options options() const {
    return run_options{{"-t", "-p"}, {{"ZORVEL_REPLAY_BUFFER", buffer.path()}}};
  }
};

TEST_F(output_fault, a_closed_standard_output_is_a_failure) {
  run_options o = options();
  o.close_stdout = true;
  run_result r = run_program(ZORVEL_REPLAY_PROGRAM, o);
  EXPECT_EQ(without_build_date(r.err), banner_then("Error: Unable to write output!\n"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(output_fault, a_pipe_without_a_reader_ends_the_run_by_sigpipe_or_as_a_failure) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // With the reading end closed before the run, writing to the pipe raises SIGPIPE, or fails with
  // EPIPE where the signal is ignored.
  close(ends[0]);
  run_options o = options();
  o.stdout_fd = ends[1];
  run_result killed = run_program(ZORVEL_REPLAY_PROGRAM, o);
  // A run ended by a signal is given as 128 plus the signal's number, as shells do; with SIGPIPE
  // 13 that is 141.
  EXPECT_EQ(killed.status, 128 + SIGPIPE);
  o.ignore_sigpipe = true;
  run_result failed = run_program(ZORVEL_REPLAY_PROGRAM, o);
  // Both runs use this descriptor, so it is closed only after the second.
  close(ends[1]);
  EXPECT_EQ(without_build_date(failed.err), banner_then("Error: Unable to write output!\n"));
  EXPECT_EQ(failed.status, 1);
}

}  // namespace
