// The recording of a Linux snapshot: what is written reads back whole,
// from memory, a file or a pipe, and every kind of damage makes the reader
// refuse it with its cause, without reading a byte outside the recording.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "recording_bytes.h"
#include "snapshot/recording.h"

namespace {

using test_support::owned_process;

// Builds recordings in memory, damages or cuts them, and compares the reader's answer with an
// exact cause or with the processes that went in. Bytes come from a version 1 or version 2
// builder, pass through read_exactly or read_through, and reach the sink keep, which appends to
// this shared list. The read helpers clear the list first, so a test has to look at it before the
// next read. expect_read_every_way joins the routes from memory, file and pipe. Version 2 is also
// laid out by hand, so that the writer is checked against its layout and not just against its own
// reader.
std::vector<owned_process> processes_read;

// The sink given to the reader. It stores an owned_process and not the linux_process it was
// handed, because the tests look at the entries after the reader has returned and its buffers may
// be gone.
void keep(const linux_process& p) {
  processes_read.emplace_back(p);
}

// Version 1, as the frozen format's own writer makes it.
std::vector<unsigned char> recording_of(const std::vector<linux_process>& processes,
                                        std::uint32_t self) {
  return test_support::recording_of(self, processes);
}

// Version 2, as the recorder writes it.
std::vector<unsigned char> version_2_of(const std::vector<linux_process>& processes,
                                        recording_origin origin) {
  // The records are built apart from the header because the header carries their count and the
  // checksum is taken over both.
  std::vector<unsigned char> records;
  for (const linux_process& p : processes) {
    append_recorded_process(records, p);
  }
  // The count comes from the list, whatever the caller's origin says. origin is a copy, so the
  // caller's own count stays as it was and has to be set before the two are compared.
  origin.count = static_cast<std::uint32_t>(processes.size());
  std::vector<unsigned char> bytes = recording_header(origin);
  // Taken while bytes still holds the header alone: the records are passed as the second part, and
  // after the insert below they would be counted twice.
  std::array<unsigned char, 4> checksum = recording_checksum(bytes, records);
  bytes.insert(bytes.end(), records.begin(), records.end());
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return bytes;
}

using fault = std::optional<std::string>;

// Reads from an allocation of exactly the recording's size, so that a
// read past its end is seen by AddressSanitizer.
fault read_exactly(const std::vector<unsigned char>& bytes) {
  processes_read.clear();
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for a
  // length of 0. new[0] still gives a pointer that can be passed on.
  if (!bytes.empty()) {
    std::memcpy(copy.get(), bytes.data(), bytes.size());
  }
  return read_recording(copy.get(), bytes.size(), keep);
}

enum class source { file, pipe };

struct read_result {
  fault refused;          // why it was, or nothing when it was read whole
  std::size_t processes;  // handed to the sink
  // Stays 0 for a file, and for a pipe that a thread fills, where the number would depend on how
  // far the writer had got.
  std::size_t left;       // bytes a pipe still held afterwards
};

// Goes on after a short write from where it stopped. An error ends it quietly, since a pipe whose
// reader has gone gives EPIPE here and that is an expected end.
void write_all(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return;  // the reader stopped early
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads `bytes`, which start with the magic, as the replay does: the magic
// is taken off the descriptor, then the reader goes on from there.
read_result read_through(source kind, const std::vector<unsigned char>& bytes) {
  processes_read.clear();
  int fd = -1;
  int writer_end = -1;
  std::thread writer;
  if (kind == source::file) {
    std::string path =
        (std::filesystem::temp_directory_path() / "zorvel-recording-XXXXXX").string();
    // mkstemp writes the chosen name over the X's in place, so path must be a string of its own
    // that can be changed.
    fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    // The name goes at once, but the open descriptor keeps the file until close, so nothing is
    // left behind when a check fails.
    unlink(path.c_str());
    write_all(fd, bytes);
    // Writing left the offset at the end; without going back to 0 the magic would not be found.
    lseek(fd, 0, SEEK_SET);
  } else {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    fd = ends[0];
    writer_end = ends[1];
    // A recording that fits is in the pipe whole before reading starts,
    // so that what the reader leaves in it can be counted; a longer one
    // is written while it is read.
    int capacity = fcntl(fd, F_GETPIPE_SZ);
    // Only bytes that fit may be written from this thread: with nobody reading yet, a write beyond
    // the capacity would block for good.
    if (capacity > 0 && bytes.size() <= static_cast<std::size_t>(capacity)) {
      write_all(writer_end, bytes);
      // The reader sees the end of a pipe only when its last write end is closed; left open here,
      // a read looking for the end would wait forever.
      close(writer_end);
    } else {
      (void)signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the writing
      // The thread borrows bytes by reference, which holds because it is joined before this
      // function returns. It closes the write end itself, as that close is the reader's end of
      // file.
      writer = std::thread([writer_end, &bytes] {
        write_all(writer_end, bytes);
        close(writer_end);
      });
    }
  }
  unsigned char magic[recording_magic_size];
  EXPECT_EQ(read(fd, magic, sizeof magic), static_cast<ssize_t>(sizeof magic));
  // Braced initializers are evaluated from left to right, so the reading is over before
  // processes_read is counted. Were the members in another order, the count could be taken too
  // early.
  read_result result{read_recording_after_magic(fd, keep), processes_read.size(), 0};
  int left = 0;
  // Asked only when the pipe was filled beforehand: writer is then not joinable, and what FIONREAD
  // reports is exactly what the reader did not take.
  if (kind == source::pipe && !writer.joinable() && ioctl(fd, FIONREAD, &left) == 0) {
    result.left = static_cast<std::size_t>(left);
  }
  // Closed before the join. When the reader refuses early, the writer may be blocked on a full
  // pipe, and only the closing of the read end makes its write fail and lets it finish; joining
  // first would hang.
  close(fd);
  if (writer.joinable()) {
    writer.join();
  }
  return result;
}

// Read whole, or refused for the same cause, from memory, from a file and
// from a pipe alike; a pipe, which has no size, may have a cause of its own.
void expect_read_every_way(const std::vector<unsigned char>& bytes, const fault& expected,
                           const std::string& what, const fault& from_a_pipe = {}) {
  EXPECT_EQ(read_exactly(bytes), expected) << what << ", from memory";
  // read_through takes the magic off the descriptor itself, so bytes that are too short for it or
  // do not start with it must stop here. Cuts below 8 bytes and the damaged magic end this way.
  if (!is_recording(bytes.data(), bytes.size())) {
    return;  // the replay reads no further than the magic
  }
  EXPECT_EQ(read_through(source::file, bytes).refused, expected) << what << ", from a file";
  // An empty from_a_pipe means the same result as the other two. It therefore cannot say that a
  // pipe alone is read whole.
  EXPECT_EQ(read_through(source::pipe, bytes).refused, from_a_pipe ? from_a_pipe : expected)
      << what << ", from a pipe";
}

// The second process has a pid and a session above 31 bits, to show any signed handling, and
// blanks in its texts, to show any splitting. A record is 36 bytes plus its two texts: 36 + 10 + 4
// = 50 and 36 + 15 + 6 = 57, which after the 20 bytes of header make 127.
const std::vector<linux_process> two = {
    linux_process{
        .pid = 1, .ppid = 0, .session = 1, .block_count = 1, .path = "/sbin/init", .name = "init"},
    linux_process{.pid = 0xfffffff0U,
                  .ppid = 1,
                  .session = 0x80000000U,
                  .block_count = 40000,
                  .run_count = 2,
                  .other_count = 3,
                  .path = "/usr/bin/sl eep",
                  .name = "sl eep"}};

TEST(recording, reads_back_what_was_written) {
  ASSERT_EQ(read_exactly(recording_of(two, 0xfffffff0U)), std::nullopt);
  ASSERT_EQ(processes_read.size(), 2U);
  const linux_process p = processes_read[1].view();
  // ready_count is not set in `two`, so its 0 here checks that an untouched tally comes back as
  // zero.
  EXPECT_EQ(std::make_tuple(p.pid, p.ppid, p.session, p.run_count, p.ready_count, p.block_count,
                            p.other_count, std::string(p.path), std::string(p.name)),
            std::make_tuple(0xfffffff0U, 1U, 0x80000000U, 2, 0, 40000, 3,
                            std::string("/usr/bin/sl eep"), std::string("sl eep")));
  std::vector<unsigned char> bytes = recording_of(two, 1);
  // Bytes 4 and 5 lie within the eight of the magic. 0xFF occurs nowhere in UTF-8, so no such text
  // can begin with this magic.
  EXPECT_EQ(bytes[4], 0xFF);
  EXPECT_EQ(bytes[5], 0xFF);
}

// Each damage gives its cause, naming the record where the reader meets
// it. `two`'s records take bytes 20 to 69 and 70 to 126.
TEST(recording, damaged_is_refused_with_its_cause) {
  const std::vector<unsigned char> good = recording_of(two, 1);
  ASSERT_EQ(good.size(), 127U);
  // The position of the length word before the last name: 127 - 4 - 6 = 117, with the name itself
  // in bytes 121 to 126.
  const std::size_t last_name_length = good.size() - 4 - 6;  // "sl eep" ends the recording
  struct damage {
    const char* what;
    std::size_t at;
    unsigned char value;
    const char* cause;
  };
  // The header is the magic at 0, the version at 8, the recorder's pid at 12 and the count at 16;
  // records begin at 20 with seven words of numbers, then the path's length and the path. Words
  // are little-endian, so an offset of + 3 hits the top byte: 0x80 there turns the seventh word of
  // record 1 from 0 into 2147483648. A name length of 7 is allowed but has 6 bytes left, while
  // 0x80000006 is refused for its size.
  for (const damage& d : {
           damage{"magic", 0, 'z', "not a recording: it does not start with the magic"},
           damage{"version", 8, 3, "a recording of version 3: this build reads versions 1 and 2"},
           damage{"self not recorded", 12, 7, "no record of the recorder's own process (pid 7)"},
           damage{"self 0", 12, 0,
                  "no record of the recorder's own process: the header names pid 0"},
           damage{"one process more", 16, 3,
                  "cut short: the header counts 3 processes and the file holds 2"},
           damage{"name longer than what is left", last_name_length, 7,
                  "cut short: the header counts 2 processes and the file ends in record 2"},
           damage{"name length past any size", last_name_length + 3, 0x80,
                  "record 2 has a name longer than 4096 bytes"},
           damage{"tally above 31 bits", 20 + 6 * 4 + 3, 0x80,
                  "record 1 has a thread tally of 2147483648, beyond what a count can hold"},
           damage{"NUL in a name", good.size() - 1, 0, "record 2 has a NUL in its name"},
           damage{"NUL in a path", 20 + 8 * 4, 0, "record 1 has a NUL in its path"},
           damage{"pid 0", 20, 0, "record 1 has pid 0, which no process has"},
       }) {
    std::vector<unsigned char> bytes = good;
    bytes[d.at] = d.value;
    expect_read_every_way(bytes, d.cause, d.what);
  }
  const linux_process bash{.pid = 0x2e0,
                           .ppid = 1,
                           .session = 0x2e0,
                           .block_count = 1,
                           .path = "/usr/bin/bash",
                           .name = "bash"};
  std::vector<linux_process> twice = {two[0], bash, bash};
  // The two records differ in their parent, so it is the pid alone that makes a repeat. 0x2e0 is
  // the 736 of the message.
  twice[2].ppid = 0x2e0;
  expect_read_every_way(recording_of(twice, 1), "record 3 repeats pid 736 of record 2",
                        "a pid twice");
  // A repeat after the pids stop rising, and one of a pid from before.
  const linux_process rising =
      linux_process{.pid = 9, .ppid = 1, .session = 9, .block_count = 1, .path = "/a", .name = "a"};
  // The pids run 1, 12, 9, 9 after the two changes below: they stop rising at record 3, and record
  // 4 repeats the one just before it.
  std::vector<linux_process> late = {two[0], bash, rising, bash};
  late[1].pid = 12;
  late[3].pid = 9;
  expect_read_every_way(recording_of(late, 1), "record 4 repeats pid 9 of record 3",
                        "a pid twice once they stop rising");
  // Now 1, 12, 9, 12: the repeated pid was seen while the pids still rose, so a reader that
  // compared only with later records would miss it.
  late[3].pid = 12;
  expect_read_every_way(recording_of(late, 1), "record 4 repeats pid 12 of record 2",
                        "a pid twice, the first before they stop rising");
  // Memory and a file have a known size, so the surplus is counted; a pipe can only tell that more
  // came.
  std::vector<unsigned char> longer = good;
  longer.push_back(0);
  expect_read_every_way(longer, "1 byte follows the records: the header counts 2 processes",
                        "a byte after the last process",
                        "more follows the records: the header counts 2 processes");
  // Each proper prefix is tried, from no bytes at all to one byte short of whole.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    std::string cause = cut < 8    ? "not a recording: it does not start with the magic"
                        : cut < 20 ? "cut short: the file ends in its header"
                                   : "cut short: the header counts 2 processes and the file ";
    if (cut >= 20) {
      // At 20 and at 70 the cut falls on a border between records, so the message counts whole
      // records; elsewhere it names the record that was begun. With 69 bytes record 1 lacks its
      // last byte, and with 71 record 2 has just its first.
      cause += cut == 20   ? "holds 0"
               : cut < 70  ? "ends in record 1"
               : cut == 70 ? "holds 1"
                           : "ends in record 2";
    }
    expect_read_every_way(
        std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut)), cause,
        "cut at " + std::to_string(cut));
  }
  // The undamaged bytes must pass by the same routes, or the refusals above would prove nothing.
  expect_read_every_way(good, std::nullopt, "whole");
}

// A read that fails gives the system's reason: a directory's descriptor
// opens but cannot be read.
TEST(recording, a_read_that_fails_gives_the_system_s_reason) {
  int folder = open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // The descriptor never gave a magic. That does not matter, as the reader starts after it and its
  // first read already fails.
  EXPECT_EQ(read_recording_after_magic(folder, keep), std::string(std::strerror(EISDIR)));
  close(folder);
}

linux_process with_names(std::uint32_t pid, const std::string& path, const std::string& name) {
  return linux_process{
      .pid = pid, .ppid = 1, .session = 1, .run_count = 1, .path = path, .name = name};
}

TEST(recording, names_and_paths_are_as_long_as_the_recorder_writes_them_at_most) {
  const std::string longest(recorded_text_limit, 'a');
  // One byte over the limit of 4096, which is itself still allowed. Path and name are tried apart,
  // so that each must have its own check and its own wording.
  const std::string too_long(recorded_text_limit + 1, 'a');
  expect_read_every_way(recording_of({with_names(1, longest, longest)}, 1), std::nullopt,
                        "4096 bytes");
  expect_read_every_way(recording_of({with_names(1, too_long, "a")}, 1),
                        "record 1 has a path longer than 4096 bytes", "a longer path");
  expect_read_every_way(recording_of({with_names(1, "/a", too_long)}, 1),
                        "record 1 has a name longer than 4096 bytes", "a longer name");
}

TEST(recording, pieces_of_a_file_or_a_pipe_join_up_wherever_they_are_cut) {
  // Names that straddle the reader's pieces; a recording of 330 KB.
  std::vector<linux_process> many;
  std::vector<std::string> names;
  names.reserve(40);
  for (std::uint32_t pid = 1; pid <= 40; ++pid) {
    // Lengths run from 4095 down to 4056 and the letter changes with the pid, so a byte lost,
    // doubled or taken from a neighbouring text shows in the comparison.
    names.push_back(std::string(recorded_text_limit - pid, static_cast<char>('a' + pid % 26)));
  }
  // A second loop, because a record's name comes from the far end of the list: pid 1 takes
  // names[39], made last. The two lengths always add up to 8151, so each record is 8187 bytes and
  // its borders fall at a different place in each successive 8192 bytes.
  for (std::uint32_t pid = 1; pid <= 40; ++pid) {
    many.push_back(with_names(pid, names[pid - 1], names[40 - pid]));
  }
  const std::vector<unsigned char> bytes = recording_of(many, 40);
  for (source kind : {source::file, source::pipe}) {
    read_result r = read_through(kind, bytes);
    EXPECT_EQ(r.refused, std::nullopt);
    ASSERT_EQ(processes_read.size(), 40U);
    // processes_read still holds this turn's read. Process 40 has the last text as its path and
    // the first as its name.
    EXPECT_EQ(processes_read[39].path, names[39]);
    EXPECT_EQ(processes_read[39].name, names[0]);
  }
  // Record K starts at 20 + the lengths of the K - 1 before it.
  std::size_t record_start = 20;
  std::vector<std::size_t> starts;
  for (const linux_process& p : many) {
    starts.push_back(record_start);
    record_start += 36 + p.path.size() + p.name.size();
  }
  // Cuts at 65536 bytes, 9 bytes after that, and one byte before the end. Record 9 starts at 20 +
  // 8 * 8187 = 65516, so the second cut leaves 29 of its bytes, a single byte of the path's length
  // word among them.
  for (std::size_t cut : {std::size_t{1} << 16, (std::size_t{1} << 16) + 9, bytes.size() - 1}) {
    // Counts the records that start at or before the last byte kept, which is the 1-based number
    // of the record that was cut. For 65536 the last byte is 65535, after the start of record 9 at
    // 65516 and before that of record 10 at 73703. Using cut without the - 1 would name a record
    // of which no byte is there when the cut falls on a border.
    auto in_record = std::upper_bound(starts.begin(), starts.end(), cut - 1) - starts.begin();
    expect_read_every_way(
        std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(cut)),
        "cut short: the header counts 40 processes and the file ends in record " +
            std::to_string(in_record),
        "cut at " + std::to_string(cut));
  }
}

TEST(recording, a_file_is_held_against_its_header_before_any_record_is_read) {
  const std::vector<unsigned char> good = recording_of(two, 1);
  // Longer than two records can be, and shorter than ten can be.
  std::vector<unsigned char> longer = good;
  // One byte more than two records of the greatest size: 20 + 2 * 8228 + 1 = 16477. The size alone
  // therefore shows the surplus, and 16477 - 127 gives the 16350 of the message.
  longer.resize(20 + 2 * (36 + 2 * recorded_text_limit) + 1, 'x');
  std::vector<unsigned char> shorter = good;
  // Ten records need at least 20 + 10 * 36 = 380 bytes, and the file has 127. The cause still
  // tells how many records are there, though none may reach the sink.
  shorter[16] = 10;
  const std::string cut_short = "cut short: the header counts 10 processes and the file holds 2";
  for (const auto& [bytes, cause] :
       {std::pair{&longer, "16350 bytes follow the records: the header counts 2 processes"},
        std::pair{&shorter, cut_short.c_str()}}) {
    read_result file = read_through(source::file, *bytes);
    EXPECT_EQ(file.refused, cause);
    EXPECT_EQ(file.processes, 0U) << "no record of a file of the wrong size is kept";
  }
  // A pipe has no size: its records are kept before the end shows.
  read_result piped = read_through(source::pipe, shorter);
  EXPECT_EQ(piped.refused, cut_short);
  EXPECT_EQ(piped.processes, 2U);
}

TEST(recording, a_pipe_is_read_no_further_than_one_byte_past_what_the_records_can_hold) {
  const std::vector<unsigned char> extra(1000, 'x');
  // A header that counts no process, so that whatever follows it is surplus.
  std::vector<unsigned char> none = test_support::recording_start(1, 0);
  none.insert(none.end(), extra.begin(), extra.end());
  read_result r = read_through(source::pipe, none);
  EXPECT_EQ(r.refused, "more follows the records: the header counts 0 processes");
  // Exactly one of the 1000 bytes may be taken: the reader needs it to know that more follows. The
  // whole recording fits in the pipe, which is what makes left meaningful here.
  EXPECT_EQ(r.left, extra.size() - 1);

  const std::string longest(recorded_text_limit, 'a');
  // Both texts are at their limit, so the record is as large as one can be and the bound the
  // reader keeps to ends exactly where the record does. With shorter texts the same bound would
  // reach further into the extra bytes.
  std::vector<unsigned char> one = recording_of({with_names(1, longest, longest)}, 1);
  one.insert(one.end(), extra.begin(), extra.end());
  r = read_through(source::pipe, one);
  EXPECT_EQ(r.refused, "more follows the records: the header counts 1 process");
  EXPECT_EQ(r.left, extra.size() - 1);
  EXPECT_EQ(r.processes, 0U) << "the byte too many arrived with the record";
}

// --- Version 2 ---

recording_origin full_origin() {
  // self is 753, the pid of the third process in `three`, without which the recording would be
  // refused. The 64-bit values differ in both halves, so swapped or dropped words show, and count
  // is left for the caller to set.
  return {.self = 0x2f1,
          .host = "web-01.example",
          .kernel_release = "6.1.0-18-amd64",
          .kernel_version = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)",
          .machine = "x86_64",
          .boot_id = "0b5e3f52-4c1d-4e8a-9a57-2f9d0c6e1a44",
          .scan_start = 0x17A2B3C4D5E6F708U,
          .scan_end = 0x17A2B3C4D5E6F709U,
          .since_boot = 0x0000123456789ABCU,
          .ticks_per_second = 100,
          .pid_namespace = 0xF0000000EFFFFFFBU,
          .pid_max = 4194304,
          .recorder_version = "1.4"};
}

// The literal is split because "\0100" would be read as the octal escape \010 and a 0. The length
// of 13 is given because construction from a plain literal would stop at the first NUL.
const std::string arguments_with_nuls(
    "sleep\0--\0"
    "100\0",
    13);
// Arguments may hold NULs, unlike names and paths, so even nothing but NULs at full length has to
// read back. It is defined before `three`, which uses it while being initialized.
const std::string longest_arguments(recorded_arguments_limit, '\0');

// Between them the records cover arguments with NULs inside, a kernel thread with the largest
// start time and no arguments, and arguments at the limit with the cut mark set. Tests below rely
// on there being three, on pid 0x2f1 being among them and on the text lengths of the first.
const std::vector<linux_process> three = {
    {.pid = 1,
     .session = 1,
     .block_count = 1,
     .path = "/usr/lib/systemd/systemd",
     .name = "systemd",
     .start_time = 1,
     .arguments = std::string_view("/sbin/init\0splash\0", 18)},
    {.pid = 2,
     .block_count = 1,
     .path = "[kthreadd]",
     .name = "[kthreadd]",
     .start_time = 0xFFFFFFFFFFFFFFFFU,
     .kernel_thread = true},
    {.pid = 0x2f1,
     .ppid = 1,
     .session = 0x80000000U,
     .ready_count = 5,
     .block_count = 40000,
     .run_count = 2,
     .other_count = 3,
     .path = "/usr/bin/sl eep",
     .name = "sl eep",
     .start_time = 0x123456789U,
     .euid = 0xFFFFFFFEU,
     .arguments = longest_arguments,
     .arguments_cut = true}};

// Version 2 by hand, after docs/recording.md, of minor version `minor`:
// the header's and each record's fields, then `unknown` after each, as
// the fields of a later minor version.
void put_u64(std::vector<unsigned char>& out, std::uint64_t value) {
  // Low word first, so that the eight bytes together are little-endian too.
  test_support::put_le32(out, static_cast<std::uint32_t>(value));
  test_support::put_le32(out, static_cast<std::uint32_t>(value >> 32));
}

void put_text(std::vector<unsigned char>& out, std::string_view text) {
  // The length stands in place of a terminator, which is what lets a text with a NUL in it be
  // written as it is.
  test_support::put_le32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void put_length_first(std::vector<unsigned char>& out, const std::vector<unsigned char>& fields) {
  // The length counts the fields only and not its own four bytes; the steps from record to record
  // further down add those 4 themselves.
  test_support::put_le32(out, static_cast<std::uint32_t>(fields.size()));
  out.insert(out.end(), fields.begin(), fields.end());
}

std::vector<unsigned char> version_2_by_hand(const recording_origin& o,
                                             const std::vector<linux_process>& processes,
                                             std::uint32_t minor,
                                             const std::vector<unsigned char>& unknown) {
  std::vector<unsigned char> bytes(recording_magic, recording_magic + recording_magic_size);
  // The major version is in the low 16 bits and the minor in the high ones: 2.7 is 0x00070002.
  test_support::put_le32(bytes, 2 + (minor << 16));
  // Filled apart from bytes, since its length has to be written before it.
  std::vector<unsigned char> header;
  test_support::put_le32(header, o.self);
  // The count is that of the list and not o.count, so a caller cannot make the two disagree here.
  test_support::put_le32(header, static_cast<std::uint32_t>(processes.size()));
  for (const std::string* text :
       {&o.host, &o.kernel_release, &o.kernel_version, &o.machine, &o.boot_id}) {
    put_text(header, *text);
  }
  for (std::uint64_t value : {o.scan_start, o.scan_end, o.since_boot}) {
    put_u64(header, value);
  }
  test_support::put_le32(header, o.ticks_per_second);
  put_u64(header, o.pid_namespace);
  test_support::put_le32(header, o.pid_max);
  put_text(header, o.recorder_version);
  header.insert(header.end(), unknown.begin(), unknown.end());
  put_length_first(bytes, header);
  for (const linux_process& p : processes) {
    std::vector<unsigned char> record;
    // A record begins with the whole version 1 record; the fields that version 2 adds come after
    // it.
    test_support::put_version_1_record(record, p);
    put_u64(record, p.start_time);
    test_support::put_le32(record, p.euid);
    record.push_back(p.kernel_thread ? 1 : 0);
    put_text(record, p.arguments);
    record.push_back(p.arguments_cut ? 1 : 0);
    record.insert(record.end(), unknown.begin(), unknown.end());
    put_length_first(bytes, record);
  }
  // Covers everything so far, from the magic to the last record, the version word and the lengths
  // included. Only the checksum itself stays outside.
  std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<unsigned int>(bytes.size())));
  test_support::put_le32(bytes, crc);
  return bytes;
}

// What the reader gave: the origin, and the processes.
void expect_read_back(const std::vector<unsigned char>& bytes, const recording_origin& expected,
                      std::uint32_t minor, const std::string& what) {
  recording_origin origin;
  processes_read.clear();
  // A failed ASSERT leaves this helper but not the test that called it, so the later calls of the
  // test still run.
  ASSERT_EQ(read_recording(bytes.data(), bytes.size(), keep, &origin), std::nullopt) << what;
  // The comparison is always with `three`, so the bytes passed in must have been made from it.
  ASSERT_EQ(processes_read.size(), three.size()) << what;
  for (std::size_t i = 0; i < three.size(); ++i) {
    EXPECT_EQ(processes_read[i].view(), three[i]) << what << ", record " << i + 1;
  }
  EXPECT_EQ(origin.major_version, 2U) << what;
  EXPECT_EQ(origin.minor_version, minor) << what;
  recording_origin got = origin;
  got.major_version = expected.major_version;
  got.minor_version = expected.minor_version;
  EXPECT_EQ(
      std::tie(got.self, got.count, got.host, got.kernel_release, got.kernel_version, got.machine,
               got.boot_id, got.scan_start, got.scan_end, got.since_boot, got.ticks_per_second,
               got.pid_namespace, got.pid_max, got.recorder_version),
      std::tie(expected.self, expected.count, expected.host, expected.kernel_release,
               expected.kernel_version, expected.machine, expected.boot_id, expected.scan_start,
               expected.scan_end, expected.since_boot, expected.ticks_per_second,
               expected.pid_namespace, expected.pid_max, expected.recorder_version))
      << what;
  // The descriptor routes are given no origin to fill, so here the result and the number of
  // processes are what is compared.
  for (source kind : {source::file, source::pipe}) {
    read_result r = read_through(kind, bytes);
    EXPECT_EQ(r.refused, std::nullopt) << what;
    EXPECT_EQ(r.processes, three.size()) << what;
  }
}

TEST(recording_version_2, is_written_as_its_layout_says_and_reads_back_every_field) {
  recording_origin origin = full_origin();
  const std::vector<unsigned char> written = version_2_of(three, origin);
  origin.count = 3;
  // Compares the writer with the layout written by hand. A mistake that writer and reader shared
  // would survive a round trip, but not this.
  EXPECT_EQ(written, version_2_by_hand(origin, three, 0, {}));
  expect_read_back(written, origin, 0, "version 2.0");
}

// A file of a later minor version holds fields this build does not know
// after those it knows, in its header and in each record: they are
// skipped. The unknown field here looks like a record's start, a text
// and a length, so that reading it as a field would show.
TEST(recording_version_2, fields_of_a_later_minor_version_are_skipped) {
  recording_origin origin = full_origin();
  origin.count = 3;
  const std::vector<unsigned char> unknown = {9, 0, 0, 0, 'u', 'n', 'k', 'n', 'o', 'w', 'n', 0, 1};
  expect_read_back(version_2_by_hand(origin, three, 7, unknown), origin, 7, "version 2.7");
  // 65535 is the largest minor version its 16 bits can hold, here with a single unknown byte after
  // the known fields.
  expect_read_back(version_2_by_hand(origin, three, 0xFFFF, {0}), origin, 0xFFFF,
                   "version 2.65535");
}

TEST(recording_version_2, a_later_major_version_is_refused_with_its_cause) {
  recording_origin origin = full_origin();
  origin.count = 3;
  struct version_case {
    std::uint32_t word;
    const char* cause;
  };
  // The low half of the word is the major version, so 1 + (2 << 16) is 1.2: version 1 is accepted
  // only with a minor version of 0, while version 2 takes later ones.
  for (const version_case& c : {
           version_case{3, "a recording of version 3: this build reads versions 1 and 2"},
           version_case{3 + (1U << 16),
                        "a recording of version 3.1: this build reads versions 1 and 2"},
           version_case{1 + (2U << 16),
                        "a recording of version 1.2: this build reads versions 1 and 2"},
           version_case{0, "a recording of version 0: this build reads versions 1 and 2"},
       }) {
    std::vector<unsigned char> bytes = version_2_by_hand(origin, three, 0, {});
    for (int i = 0; i < 4; ++i) {
      // Overwrites the version word in place and leaves the checksum as it was. The expected cause
      // is still the version, so the version must be judged before the checksum is.
      bytes[8 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(c.word >> (8 * i));
    }
    expect_read_every_way(bytes, c.cause, "version word " + std::to_string(c.word));
  }
}

// A byte changed anywhere after the version word is refused with the
// checksum's cause, from memory, a file and a pipe alike; where the change
// is in a length that decides how much the file holds (the header's own,
// its count, or a record's), the length's cause ("cut short", "bytes
// follow") may come first, and it is a refusal all the same.
TEST(recording_version_2, every_changed_byte_is_refused) {
  recording_origin origin = full_origin();
  std::vector<linux_process> small = {
      three[0],
      three[1],
      {.pid = 0x2f1, .ppid = 1, .path = "/z", .name = "z", .arguments = arguments_with_nuls}};
  const std::vector<unsigned char> good = version_2_of(small, origin);
  const std::string checksum = "checksum mismatch: the file changed after it was recorded";
  // The header's length, its count and each record's length.
  std::vector<std::size_t> length_words = {12, 20};
  // Steps from one record's length word to the next. Two bytes of each length are enough because
  // header and records here are far below 65536 bytes. At the checksum at + 4 equals the size, so
  // it is not taken for a record.
  for (std::size_t at = 16 + (good[12] | (good[13] << 8)); at + 4 < good.size();
       at += 4 + (good[at] | (good[at + 1] << 8))) {
    length_words.push_back(at);
  }
  // The header's two words and one for each of the three records; any other number means the walk
  // lost its way.
  ASSERT_EQ(length_words.size(), 5U);
  std::size_t refused_otherwise = 0;
  // Starts after the magic and the version word, whose changes give causes of their own.
  for (std::size_t at = 12; at < good.size(); ++at) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::vector<unsigned char> bytes = good;
      bytes[at] ^= flip;
      fault from_memory = read_exactly(bytes);
      // The subtraction is unsigned, so one comparison checks both ends: for the word at 20, bytes
      // 20 to 23 give 0 to 3, while byte 19 wraps round to a huge number.
      const bool length_word = std::any_of(length_words.begin(), length_words.end(),
                                           [at](std::size_t word) { return at - word < 4; });
      if (length_word && from_memory != checksum) {
        ASSERT_TRUE(from_memory.has_value()) << "byte " << at;
        ++refused_otherwise;
        // Such a byte has been shown to be refused from memory; its cause may differ by route, so
        // file and pipe are not compared.
        continue;
      }
      EXPECT_EQ(from_memory, checksum) << "byte " << at << " ^ " << int{flip};
      EXPECT_EQ(read_through(source::file, bytes).refused, checksum) << "byte " << at;
      EXPECT_EQ(read_through(source::pipe, bytes).refused, checksum) << "byte " << at;
    }
  }
  // Five length words of four bytes with two flips each make 40 changes. At most 15 may end in
  // another cause, so at least 25 must still reach the checksum, and the exception cannot hide a
  // checksum that is not looked at.
  EXPECT_LT(refused_otherwise, 16U);
  expect_read_every_way(good, std::nullopt, "unchanged");
}

// Damage that the checksum was made over is refused with its own cause.
TEST(recording_version_2, damage_that_the_checksum_covers_gives_its_own_cause) {
  recording_origin origin = full_origin();
  origin.count = 3;
  struct damage_case {
    const char* what;
    std::vector<linux_process> processes;
    recording_origin origin;
    std::vector<unsigned char> unknown;
    const char* cause;
  };
  std::vector<linux_process> no_self = three;
  no_self[2].pid = 7;
  std::vector<linux_process> twice = three;
  // This also takes away the recorder's own record, yet the repeat is the cause: it is met while
  // the records are read, and the missing pid is known only after the last of them.
  twice[2].pid = 2;
  recording_origin long_host = origin;
  long_host.host = std::string(recorded_header_text_limit + 1, 'h');
  recording_origin nul_host = origin;
  nul_host.host = std::string("a\0b", 3);
  std::vector<linux_process> long_arguments = three;
  const std::string too_long(recorded_arguments_limit + 1, 'a');
  long_arguments[0].arguments = too_long;
  std::vector<linux_process> nul_name = three;
  // The NUL is the last character, so a check that treated it as a terminator would let the name
  // through.
  nul_name[1].name = std::string_view("a\0", 2);
  const damage_case cases[] = {
      {"no record of the recorder",
       no_self,
       origin,
       {},
       "no record of the recorder's own process (pid 753)"},
      {"a pid twice", twice, origin, {}, "record 3 repeats pid 2 of record 2"},
      {"a host too long", three, long_host, {}, "the header has a host longer than 256 bytes"},
      {"a NUL in the host", three, nul_host, {}, "the header has a NUL in its host"},
      {"a command line too long",
       long_arguments,
       origin,
       {},
       "record 1 has a command line longer than 4096 bytes"},
      {"a NUL in a name", nul_name, origin, {}, "record 2 has a NUL in its name"},
  };
  for (const damage_case& c : cases) {
    // The checksum is made over the damaged fields and therefore matches, which leaves the damage
    // itself as the only reason to refuse.
    expect_read_every_way(version_2_by_hand(c.origin, c.processes, 0, c.unknown), c.cause, c.what);
  }
  // A flag of 2, and a record whose length is too short for its fields,
  // both under a checksum made again.
  std::vector<unsigned char> bytes = version_2_by_hand(origin, three, 0, {});
  // Works on a copy: takes off the old checksum, the last four bytes, and appends one made over
  // what remains.
  auto reseal = [](std::vector<unsigned char> b) {
    b.erase(b.end() - 4, b.end());
    test_support::put_le32(
        b, static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<unsigned int>(b.size()))));
    return b;
  };
  std::size_t first_record = 16 + (bytes[12] | (bytes[13] << 8));
  // Counts through record 1: its length word (4), seven words of numbers (28), the path's length
  // and 24 bytes, the name's length and 7 bytes, the start time (8) and the euid (4), which puts
  // the flag at 83 from the record's start. Changing the path or name of the first process in
  // `three` moves it.
  std::size_t kernel_flag = first_record + 4 + 28 + 4 + 24 + 4 + 7 + 8 + 4;
  std::vector<unsigned char> flag = bytes;
  flag[kernel_flag] = 2;
  expect_read_every_way(reseal(flag), "record 1 has a kernel thread flag of 2, not 0 or 1",
                        "a flag of 2");
  std::vector<unsigned char> header_short = bytes;
  // The whole header is 196 bytes, so its length sits in byte 12 alone and writing 7 there makes
  // it 7: room for the recorder's pid, but not for all four bytes of the count.
  header_short[12] = 7;
  expect_read_every_way(reseal(header_short), "the header is too short for its fields",
                        "a header of 7 bytes");
}

TEST(recording_version_2, a_file_without_its_checksum_is_cut_short) {
  recording_origin origin = full_origin();
  const std::vector<unsigned char> good = version_2_of(three, origin);
  // Takes off just the checksum. All three records are whole, so the cause must speak of the
  // checksum and not of a record.
  expect_read_every_way(std::vector<unsigned char>(good.begin(), good.end() - 4),
                        "cut short: the header counts 3 processes and the file ends before its "
                        "checksum",
                        "no checksum");
}

}  // namespace
