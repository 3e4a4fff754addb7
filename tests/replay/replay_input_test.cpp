// What the replay reads of its file: a pipe or a socket, /dev/stdin or a process
// substitution replays as the file does, an OS/2 buffer takes no more
// than the status buffer's size, and a recording no more than its header
// allows, in memory that does not grow with the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "desktop_snapshot.h"
#include "listing_reader.h"
#include "recording_bytes.h"
#include "skips.h"

using namespace test_support;

namespace {

// The read end of a pipe that holds `bytes` and then ends; -1 when the
// pipe cannot take them whole.
struct filled_pipe {
  int read_end = -1;

  explicit filled_pipe(const std::vector<std::uint8_t>& bytes) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      return;
    }
    (void)fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(bytes.size()));
    int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    bool fits = capacity >= 0 && bytes.size() <= static_cast<std::size_t>(capacity);
    if (fits && write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      read_end = ends[0];
    } else {
      close(ends[0]);
    }
    close(ends[1]);
  }
  filled_pipe(const filled_pipe&) = delete;
  filled_pipe& operator=(const filled_pipe&) = delete;
  ~filled_pipe() {
    if (read_end >= 0) {
      close(read_end);
    }
  }

  // What is still in the pipe.
  std::size_t left() const {
    int count = 0;
    return ioctl(read_end, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
  }
};

// One end of a connected socket whose other end wrote `bytes` and shut
// down; -1 when the socket cannot take them whole.
struct filled_socket {
  int read_end = -1;

  explicit filled_socket(const std::vector<std::uint8_t>& bytes) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return;
    }
    ssize_t sent = send(ends[1], bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(bytes.size()) && shutdown(ends[1], SHUT_WR) == 0) {
      read_end = ends[0];
    } else {
      close(ends[0]);
    }
    close(ends[1]);
  }
  filled_socket(const filled_socket&) = delete;
  filled_socket& operator=(const filled_socket&) = delete;
  ~filled_socket() {
    if (read_end >= 0) {
      close(read_end);
    }
  }
};

run_result replay_file(const std::string& path, std::vector<std::string> args) {
  args.insert(args.begin(), path);
  return run_program(ZORVEL_REPLAY_PROGRAM, run_options{args});
}

struct kind_case {
  const char* kind;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> args;
  const char* expected_out;
};

std::vector<kind_case> both_kinds() {
  return {{"an OS/2 buffer", desktop().build().bytes, {"-t", "-p", "-n"}, "desktop-npt.out"},
          {"a recording", small_machine(), {"-t"}, "small-machine-t.ascii.out"}};
}

TEST(replay_input, a_pipe_as_dev_stdin_replays_as_the_file_does) {
  for (const kind_case& c : both_kinds()) {
    temp_file file(c.bytes);
    run_result from_file = replay_file(file.path(), c.args);
    EXPECT_EQ(from_file.out, expected(c.expected_out)) << c.kind;
    filled_pipe piped(c.bytes);
    ASSERT_GE(piped.read_end, 0);
    run_options options{c.args};
    options.args.insert(options.args.begin(), "/dev/stdin");
    options.stdin_fd = piped.read_end;
    run_result from_pipe = run_program(ZORVEL_REPLAY_PROGRAM, options);
    EXPECT_EQ(from_pipe.out, from_file.out) << c.kind;
    EXPECT_EQ(from_pipe.err, from_file.err) << c.kind;
    EXPECT_EQ(from_pipe.status, 0) << c.kind;
  }
}

// A socket cannot be opened again through /proc (ENXIO), so standard
// input's names are read as "-" is when it is one.
TEST(replay_input, a_socket_as_standard_input_replays_by_each_of_its_names) {
  for (const kind_case& c : both_kinds()) {
    temp_file file(c.bytes);
    run_result from_file = replay_file(file.path(), c.args);
    ASSERT_EQ(from_file.status, 0) << c.kind;
    for (const char* name : {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
      filled_socket socket(c.bytes);
      ASSERT_GE(socket.read_end, 0);
      run_options options{c.args};
      options.args.insert(options.args.begin(), name);
      options.stdin_fd = socket.read_end;
      run_result from_socket = run_program(ZORVEL_REPLAY_PROGRAM, options);
      EXPECT_EQ(from_socket.out, from_file.out) << c.kind << ", " << name;
      EXPECT_EQ(from_socket.err, from_file.err) << c.kind << ", " << name;
      EXPECT_EQ(from_socket.status, 0) << c.kind << ", " << name;
    }
  }
}

// Only the socket that standard input holds is read for its name: a
// socket bound to a path is still no file to replay, whatever standard
// input holds.
TEST(replay_input, a_socket_bound_to_a_path_is_refused_as_before) {
  temp_folder folder("socket");
  std::string path = (folder.path() / "bound").string();
  int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bound, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const kind_case& c : both_kinds()) {
    filled_socket input(c.bytes);
    ASSERT_GE(input.read_end, 0);
    run_options options{{path}};
    options.stdin_fd = input.read_end;
    run_result r = run_program(ZORVEL_REPLAY_PROGRAM, options);
    EXPECT_EQ(r.out, "") << c.kind;
    EXPECT_EQ(r.err, "Error: Unable to get trace information!\nzorvel-replay: " + path +
                         ": No such device or address\n")
        << c.kind;
    EXPECT_EQ(r.status, 1) << c.kind;
  }
  close(bound);
}

// The layer opens its file when it takes its arguments, so its snapshot
// does not wait for the streams to ask for its conventions: a harness
// that asks for the snapshot before any write gets every process that
// the program lists.
TEST(replay_input, a_harness_that_takes_the_snapshot_first_gets_every_process) {
  if (wrapped()) {
    GTEST_SKIP() << "the harness keeps its sandbox, which the wrapper cannot run";
  }
  for (const kind_case& c : both_kinds()) {
    temp_file file(c.bytes);
    run_result harness = run_program(ZORVEL_LAYER_HARNESS, run_options{{file.path()}});
    ASSERT_EQ(harness.status, 0) << c.kind << harness.err;
    EXPECT_EQ(harness.err, "") << c.kind;
    run_result listing = replay_file(file.path(), {"-n"});
    std::map<std::uint32_t, listing_row> rows = listing_rows(listing.out, c.kind);
    ASSERT_FALSE(rows.empty()) << c.kind;
    std::istringstream lines(harness.out);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      std::uint32_t pid = 0;
      std::uint32_t ppid = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%x %x", &pid, &ppid), 2) << line;
      ASSERT_EQ(rows.count(pid), 1U) << c.kind << ": " << line;
      EXPECT_EQ(rows.at(pid).ppid, ppid) << c.kind << ": " << line;
    }
    EXPECT_EQ(count, rows.size()) << c.kind;
    EXPECT_GT(count, 0U) << c.kind;
  }
}

TEST(replay_input, a_process_substitution_replays_as_the_file_does) {
  if (wrapped()) {
    GTEST_SKIP() << "the program runs under bash here, not under the wrapper";
  }
  const char* path = std::getenv("PATH");
  for (const kind_case& c : both_kinds()) {
    temp_file file(c.bytes);
    std::vector<std::string> args = {"-c", "exec \"$0\" <(cat \"$1\") \"${@:2}\"",
                                     ZORVEL_REPLAY_PROGRAM, file.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r =
        run_program("/bin/bash", run_options{args, {{"PATH", path == nullptr ? "/bin" : path}}});
    EXPECT_EQ(r.out, expected(c.expected_out)) << c.kind;
    EXPECT_EQ(r.status, 0) << c.kind << r.err;
  }
}

// Where a tool is on PATH, or "" when it is not.
std::string find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path == nullptr ? "/usr/bin:/bin" : path);
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// A pipe is read one byte past a status buffer, and no further: its
// length then decides as a regular file's size does.
TEST(replay_input, a_pipe_is_an_os2_buffer_up_to_the_buffer_size_and_no_further) {
  std::vector<std::uint8_t> full = desktop().build().bytes;
  full.resize(32768);
  const std::string longer_cause =
      "Error: Unable to get trace information!\nzorvel-replay: /dev/stdin: neither a recording "
      "(no magic) nor an OS/2 status buffer (more than 32768 bytes)\n";
  struct pipe_case {
    std::size_t size;
    const char* out;  // an expected file; "" for none
    std::string err;
    int status;
    std::size_t left;  // what the replay leaves in the pipe
  };
  for (const pipe_case& c : {pipe_case{32768, "desktop-npt.out", expected("banner.err"), 0, 0},
                             pipe_case{32769, "", longer_cause, 1, 0},
                             pipe_case{32768 + 1000, "", longer_cause, 1, 999}}) {
    std::vector<std::uint8_t> bytes = full;
    bytes.resize(c.size, 'x');
    filled_pipe piped(bytes);
    ASSERT_GE(piped.read_end, 0);
    run_options options{{"/dev/stdin", "-t", "-p", "-n"}};
    options.stdin_fd = piped.read_end;
    run_result r = run_program(ZORVEL_REPLAY_PROGRAM, options);
    EXPECT_EQ(r.out, *c.out == '\0' ? "" : expected(c.out)) << c.size;
    EXPECT_EQ(without_build_date(r.err), c.err) << c.size;
    EXPECT_EQ(r.status, c.status) << c.size;
    EXPECT_EQ(piped.left(), c.left) << c.size;
  }
}

// 10 processes whose paths make their recording longer than a status
// buffer, and that recording, made by process 5.
std::vector<owned_process> long_processes() {
  std::vector<owned_process> processes;
  for (std::uint32_t pid = 1; pid <= 10; ++pid) {
    processes.push_back(owned_process(linux_process{.pid = pid,
                                                    .ppid = pid == 1 ? 0U : 1U,
                                                    .session = 1,
                                                    .block_count = 1,
                                                    .path = std::string(4000, 'p'),
                                                    .name = "worker"}));
  }
  return processes;
}

constexpr std::uint32_t long_recording_self = 5;

std::vector<std::uint8_t> long_recording() {
  return recording_of(long_recording_self, long_processes());
}

// A login banner before a recording, as ssh may print it, is no OS/2
// buffer: the pipe is longer than one.
TEST(replay_input, a_recording_behind_a_banner_in_a_pipe_is_of_neither_kind) {
  std::vector<std::uint8_t> recording = long_recording();
  ASSERT_GT(recording.size(), 32768U);
  temp_file file(recording);
  ASSERT_EQ(replay_file(file.path(), {"-t"}).status, 0);
  run_result r =
      run_program("/bin/sh", run_options{{"-c", "{ echo Welcome; cat \"$1\"; } | exec \"$2\" - -t",
                                          "sh", file.path(), ZORVEL_REPLAY_PROGRAM},
                                         {{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Unable to get trace information!\nzorvel-replay: standard input: neither a "
            "recording (no magic) nor an OS/2 status buffer (more than 32768 bytes)\n");
  EXPECT_EQ(r.status, 1);
}

// A compressed file or pipe is named with the way to replay it, whatever
// its length: a short one is no OS/2 buffer either. The options are then
// read as Linux's, so --help still answers.
TEST(replay_input, a_compressed_file_or_pipe_says_how_to_decompress_it) {
  struct compressed_case {
    const char* name;
    const char* decompressor;
    std::vector<std::uint8_t> magic;
  };
  const compressed_case cases[] = {
      {"gzip", "zcat", {0x1f, 0x8b}},
      {"xz", "xzcat", {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00}},
      {"zstd", "zstdcat", {0x28, 0xb5, 0x2f, 0xfd}},
  };
  const std::string trace_error = "Error: Unable to get trace information!\n";
  for (const compressed_case& c : cases) {
    for (std::size_t size : {c.magic.size(), std::size_t{100}, std::size_t{40000}}) {
      std::vector<std::uint8_t> bytes = c.magic;
      bytes.resize(size, 0x5a);
      temp_file file(bytes);
      std::string how = std::string(c.name) + ", " + std::to_string(size) + " bytes";
      run_result direct = replay_file(file.path(), {"-t"});
      EXPECT_EQ(direct.out, "") << how;
      EXPECT_EQ(direct.err, trace_error + "zorvel-replay: " + file.path() + ": compressed with " +
                                c.name + ": decompress it first (" + c.decompressor + " " +
                                file.path() + " | zorvel-replay -)\n")
          << how;
      EXPECT_EQ(direct.status, 1) << how;
      run_result piped =
          run_program("/bin/sh", run_options{{"-c", "cat \"$1\" | exec \"$2\" - -t", "sh",
                                              file.path(), ZORVEL_REPLAY_PROGRAM},
                                             {{"PATH", "/usr/bin:/bin"}}});
      EXPECT_EQ(piped.out, "") << how;
      EXPECT_EQ(piped.err, trace_error + "zorvel-replay: standard input: compressed with " +
                               c.name + ": decompress it first (... | " + c.decompressor +
                               " | zorvel-replay -)\n")
          << how;
      EXPECT_EQ(piped.status, 1) << how;
    }
  }
  std::vector<std::uint8_t> gzip_magic = {0x1f, 0x8b, 0x08};
  run_result help = replay_file(temp_file(gzip_magic).path(), {"--help"});
  EXPECT_EQ(help.out, expected("usage-zorvel-replay.out"));
  EXPECT_EQ(help.status, 0);
}

// What gzip itself writes, small and long, read from a file and a pipe;
// decompressed on the way in, it replays.
TEST(replay_input, a_gzipped_recording_says_so_and_replays_through_zcat) {
  std::string gzip = find_tool("gzip");
  ASSERT_FALSE(gzip.empty()) << "gzip is not installed";
  for (const std::vector<std::uint8_t>& recording : {small_machine(), long_recording()}) {
    temp_folder folder("gzip");
    std::string path = (folder.path() / "now.snap").string();
    {
      temp_file plain(recording);
      ASSERT_EQ(
          std::system(("\"" + gzip + "\" -c \"" + plain.path() + "\" > \"" + path + "\"").c_str()),
          0);
    }
    run_result direct = replay_file(path, {"-t"});
    EXPECT_EQ(direct.out, "");
    EXPECT_EQ(direct.err, "Error: Unable to get trace information!\nzorvel-replay: " + path +
                              ": compressed with gzip: decompress it first (zcat " + path +
                              " | zorvel-replay -)\n");
    EXPECT_EQ(direct.status, 1);
    run_result piped = run_program("/bin/sh", run_options{{"-c", "cat \"$1\" | exec \"$2\" - -t",
                                                           "sh", path, ZORVEL_REPLAY_PROGRAM},
                                                          {{"PATH", "/usr/bin:/bin"}}});
    EXPECT_EQ(piped.err,
              "Error: Unable to get trace information!\nzorvel-replay: standard "
              "input: compressed with gzip: decompress it first (... | zcat | "
              "zorvel-replay -)\n");
    EXPECT_EQ(piped.status, 1);
    run_result unzipped =
        run_program("/bin/sh", run_options{{"-c", "\"$1\" -dc \"$2\" | exec \"$3\" - -t", "sh",
                                            gzip, path, ZORVEL_REPLAY_PROGRAM},
                                           {{"PATH", "/usr/bin:/bin"}}});
    EXPECT_EQ(unzipped.out, replay_file(temp_file(recording).path(), {"-t"}).out);
    EXPECT_EQ(unzipped.status, 0) << unzipped.err;
  }
}

// A file of `size` bytes (1 GB unless said) that is all hole but for
// `head`.
class sparse_file {
 public:
  explicit sparse_file(const std::vector<std::uint8_t>& head, off_t size = off_t{1} << 30)
      : file_(head) {
    if (truncate(file_.path().c_str(), size) != 0) {
      throw std::runtime_error("cannot make a sparse file");
    }
  }
  const std::string& path() const { return file_.path(); }

 private:
  temp_file file_;
};

TEST(replay_input, gigabytes_of_holes_give_the_trace_error_in_64_mb) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
  if (wrapped()) {
    GTEST_SKIP() << "valgrind needs more address space than the limit";
  }
  std::string prlimit = find_tool("prlimit");
  if (prlimit.empty()) {
    ZORVEL_SKIP_WITHOUT("prlimit (util-linux) is not installed");
  }
  // A header that claims no process, one that claims a process whose
  // path is 1 GB long, and 4 GiB of zeros that the header counts as
  // 119,304,646 empty records, which the file's size can hold.
  std::vector<std::uint8_t> one = recording_start(1, 1);
  for (std::uint32_t field : {1U, 0U, 1U, 1U, 0U, 0U, 0U, 1U << 30}) {
    put_le32(one, field);
  }
  const std::string limit = "--as=" + std::to_string(64 << 20);
  const std::string trace_error = "Error: Unable to get trace information!\n";
  struct huge_case {
    const char* what;
    std::vector<std::uint8_t> head;
    off_t size;
    std::string cause;       // read from the file
    std::string pipe_cause;  // read from a pipe, which has no size; "": the same
  };
  for (const auto& [what, head, size, cause, pipe_cause] :
       {huge_case{"no process", recording_start(1, 0), off_t{1} << 30,
                  "1073741804 bytes follow the records: the header counts 0 processes",
                  "more follows the records: the header counts 0 processes"},
        huge_case{"a path of 1 GB", one, off_t{1} << 30,
                  "record 1 has a path longer than 4096 bytes", ""},
        huge_case{"119,304,646 zero records", recording_start(1, 119304646), off_t{1} << 32,
                  "record 1 has pid 0, which no process has", ""}}) {
    sparse_file file(head, size);
    run_result direct =
        run_program(prlimit, run_options{{limit, ZORVEL_REPLAY_PROGRAM, file.path()}});
    EXPECT_EQ(direct.out, "") << what;
    EXPECT_EQ(direct.err, trace_error + "zorvel-replay: " + file.path() + ": " + cause + "\n")
        << what;
    EXPECT_EQ(direct.status, 1) << what;
    // cat is still writing when the replay ends: it dies of SIGPIPE.
    run_result piped = run_program(
        "/bin/sh", run_options{{"-c", "cat \"$1\" | exec \"$2\" \"$3\" \"$4\" /dev/stdin", "sh",
                                file.path(), prlimit, limit, ZORVEL_REPLAY_PROGRAM},
                               {{"PATH", "/usr/bin:/bin"}}});
    EXPECT_EQ(piped.out, "") << what;
    EXPECT_EQ(piped.err, trace_error + "zorvel-replay: /dev/stdin: " +
                             (pipe_cause.empty() ? cause : pipe_cause) + "\n")
        << what;
    EXPECT_EQ(piped.status, 1) << what;
  }
}

// A Linux machine has no process 0 and no pid twice: a recording that
// holds either, names 0 as the recorder's pid or holds no record of the
// recorder is damaged, read from a file or from a pipe, and says so. A
// million zero records are refused at the first.
TEST(replay_input, a_recording_of_pids_no_linux_machine_has_is_damaged) {
  const linux_process init{.pid = 1,
                           .ppid = 0,
                           .session = 1,
                           .block_count = 1,
                           .path = "/usr/lib/systemd/systemd",
                           .name = "systemd"};
  const linux_process recorder{.pid = 0x2f1,
                               .ppid = 1,
                               .session = 1,
                               .run_count = 1,
                               .path = "/usr/bin/zorvel-snapshot",
                               .name = "zorvel-snapshot"};
  const linux_process idle{
      .pid = 0, .ppid = 0, .session = 0, .block_count = 1, .path = "", .name = "swapper"};
  const linux_process again{.pid = 0x2f1,
                            .ppid = 1,
                            .session = 1,
                            .block_count = 1,
                            .path = "/usr/bin/bash",
                            .name = "bash"};
  struct damage_case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    off_t size;  // a sparse file of this size; 0 for the bytes alone
    const char* cause;
  };
  const damage_case cases[] = {
      {"a pid twice", recording_of(0x2f1, {init, recorder, again}), 0,
       "record 3 repeats pid 753 of record 2"},
      {"a record of pid 0", recording_of(0x2f1, {idle, init, recorder}), 0,
       "record 1 has pid 0, which no process has"},
      {"the recorder's pid 0", recording_of(0, {idle, init}), 0,
       "no record of the recorder's own process: the header names pid 0"},
      {"no record of the recorder", recording_of(0x2f1, {init}), 0,
       "no record of the recorder's own process (pid 753)"},
      {"a million zero records", recording_start(0x2f1, 1000000), 20 + 36 * 1000000,
       "record 1 has pid 0, which no process has"},
  };
  const std::string trace_error = "Error: Unable to get trace information!\n";
  for (const damage_case& c : cases) {
    std::optional<temp_file> small;
    std::optional<sparse_file> large;
    const std::string& path =
        c.size == 0 ? small.emplace(c.bytes).path() : large.emplace(c.bytes, c.size).path();
    run_result direct = replay_file(path, {"-n"});
    run_result piped = run_program("/bin/sh", run_options{{"-c", "cat \"$1\" | exec \"$2\" - -n",
                                                           "sh", path, ZORVEL_REPLAY_PROGRAM},
                                                          {{"PATH", "/usr/bin:/bin"}}});
    for (const run_result* r : {&direct, &piped}) {
      const char* from = r == &direct ? ", from the file" : ", from a pipe";
      std::string file = r == &direct ? path : "standard input";
      EXPECT_EQ(r->out, "") << c.what << from;
      EXPECT_EQ(r->err, trace_error + "zorvel-replay: " + file + ": " + c.cause + "\n")
          << c.what << from;
      EXPECT_EQ(r->status, 1) << c.what << from;
    }
  }
}

// Whatever byte of a recording's header is changed, the replay refuses
// the file before it prints anything, with the cause that the changed
// field gives. The recording is longer than a status buffer, so that
// without its magic it is of neither kind. A recorder's pid changed into
// another recorded process's cannot be seen (the format has no checksum):
// those changes are left out.
TEST(replay_input, every_changed_byte_of_a_header_is_refused_with_its_cause) {
  const std::vector<owned_process> processes = long_processes();
  const std::vector<std::uint8_t> good = long_recording();
  ASSERT_GT(good.size(), 32768U);
  const std::string trace_error = "Error: Unable to get trace information!\n";
  // The start of the cause that each field's damage gives.
  auto causes_of = [](std::size_t at) -> std::vector<std::string> {
    if (at < 8) {
      return {"neither a recording (no magic) nor an OS/2 status buffer (more than 32768 bytes)"};
    }
    if (at < 12) {
      return {"a recording of version "};
    }
    if (at < 16) {
      return {"no record of the recorder's own process"};
    }
    return {"cut short: the header counts ", "bytes follow the records: the header counts "};
  };
  std::size_t refused = 0;
  for (std::size_t at = 0; at < 20; ++at) {
    for (std::uint8_t flip : {0x01, 0x02, 0x80, 0xFF}) {
      std::vector<std::uint8_t> bytes = good;
      bytes[at] ^= flip;
      std::uint32_t named = 0;
      std::memcpy(&named, &bytes[12], sizeof named);  // the recorder's pid, little-endian
      if (at >= 12 && at < 16 && named >= 1 && named <= processes.size()) {
        continue;
      }
      temp_file file(bytes);
      run_result r = replay_file(file.path(), {"-t"});
      std::string how = "byte " + std::to_string(at) + " ^ " + std::to_string(flip);
      EXPECT_EQ(r.out, "") << how;
      EXPECT_EQ(r.status, 1) << how;
      const std::string named_file = trace_error + "zorvel-replay: " + file.path() + ": ";
      ASSERT_TRUE(r.err.starts_with(named_file)) << how << ": " << r.err;
      std::string cause = r.err.substr(named_file.size());
      EXPECT_EQ(std::count(cause.begin(), cause.end(), '\n'), 1) << how << ": " << cause;
      bool expected_cause = false;
      for (const std::string& start : causes_of(at)) {
        expected_cause = expected_cause || cause.find(start) != std::string::npos;
      }
      EXPECT_TRUE(expected_cause) << how << ": " << cause;
      ++refused;
    }
  }
  EXPECT_EQ(refused, 20U * 4 - 2) << "all but the recorder's pid changed to 4 and to 7";
  run_result whole = replay_file(temp_file(good).path(), {"-t"});
  EXPECT_EQ(whole.status, 0) << whole.err;
}

}  // namespace

// A program links its layer whole: a layer whose calls each sit in a file
// of their own, one of them asked for only by a library, makes a program
// that lists its processes as the replay of the same buffer does.
TEST(layer_contract, a_layer_split_over_files_links_and_lists) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-n", "-p", "-t"}}) {
    run_result split = run_program(ZORVEL_SPLIT_LAYER_PROGRAM, run_options{args});
    run_result replayed = run_replay(desktop().build().bytes, args);
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(split.out, replayed.out);
    EXPECT_EQ(split.err, replayed.err);
  }
  EXPECT_EQ(run_program(ZORVEL_SPLIT_LAYER_PROGRAM, run_options{}).out, expected("desktop.out"));
}
