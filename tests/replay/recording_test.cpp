// The recording of a Linux snapshot: what is written reads back whole,
// from memory, a file or a pipe, and every kind of damage makes the reader
// refuse it with its cause, without reading a byte outside the recording.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "snapshot/recording.h"

namespace {

struct read_back {
  std::uint32_t pid, ppid, session;
  std::int32_t run, ready, block, other;
  std::string path, name;
};

std::vector<read_back> processes_read;

void keep(const linux_process& p) {
  processes_read.push_back({p.pid, p.ppid, p.session, p.run_count, p.ready_count, p.block_count,
                            p.other_count, std::string(p.path), std::string(p.name)});
}

std::vector<unsigned char> recording_of(const std::vector<linux_process>& processes,
                                        std::uint32_t self) {
  std::vector<unsigned char> records;
  for (const linux_process& p : processes) {
    append_recorded_process(records, p);
  }
  std::vector<unsigned char> bytes =
      recording_header(self, static_cast<std::uint32_t>(processes.size()));
  bytes.insert(bytes.end(), records.begin(), records.end());
  return bytes;
}

using fault = std::optional<std::string>;

// Reads from an allocation of exactly the recording's size, so that a
// read past its end is seen by AddressSanitizer.
fault read_exactly(const std::vector<unsigned char>& bytes) {
  processes_read.clear();
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
  if (!bytes.empty()) {
    std::memcpy(copy.get(), bytes.data(), bytes.size());
  }
  return read_recording(copy.get(), bytes.size(), keep);
}

enum class source { file, pipe };

struct read_result {
  fault refused;          // why it was, or nothing when it was read whole
  std::size_t processes;  // handed to the sink
  std::size_t left;       // bytes a pipe still held afterwards
};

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
    fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    unlink(path.c_str());
    write_all(fd, bytes);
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
    if (capacity > 0 && bytes.size() <= static_cast<std::size_t>(capacity)) {
      write_all(writer_end, bytes);
      close(writer_end);
    } else {
      (void)signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the writing
      writer = std::thread([writer_end, &bytes] {
        write_all(writer_end, bytes);
        close(writer_end);
      });
    }
  }
  unsigned char magic[recording_magic_size];
  EXPECT_EQ(read(fd, magic, sizeof magic), static_cast<ssize_t>(sizeof magic));
  read_result result{read_recording_after_magic(fd, keep), processes_read.size(), 0};
  int left = 0;
  if (kind == source::pipe && !writer.joinable() && ioctl(fd, FIONREAD, &left) == 0) {
    result.left = static_cast<std::size_t>(left);
  }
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
  if (!is_recording(bytes.data(), bytes.size())) {
    return;  // the replay reads no further than the magic
  }
  EXPECT_EQ(read_through(source::file, bytes).refused, expected) << what << ", from a file";
  EXPECT_EQ(read_through(source::pipe, bytes).refused, from_a_pipe ? from_a_pipe : expected)
      << what << ", from a pipe";
}

const std::vector<linux_process> two = {
    {1, 0, 1, 0, 0, 1, 0, "/sbin/init", "init"},
    {0xfffffff0U, 1, 0x80000000U, 2, 0, 40000, 3, "/usr/bin/sl eep", "sl eep"}};

TEST(recording, reads_back_what_was_written) {
  ASSERT_EQ(read_exactly(recording_of(two, 0xfffffff0U)), std::nullopt);
  ASSERT_EQ(processes_read.size(), 2U);
  const read_back& p = processes_read[1];
  EXPECT_EQ(
      std::make_tuple(p.pid, p.ppid, p.session, p.run, p.ready, p.block, p.other, p.path, p.name),
      std::make_tuple(0xfffffff0U, 1U, 0x80000000U, 2, 0, 40000, 3, std::string("/usr/bin/sl eep"),
                      std::string("sl eep")));
  std::vector<unsigned char> bytes = recording_of(two, 1);
  EXPECT_EQ(bytes[4], 0xFF);
  EXPECT_EQ(bytes[5], 0xFF);
}

// Each damage gives its cause, naming the record where the reader meets
// it. `two`'s records take bytes 20 to 69 and 70 to 126.
TEST(recording, damaged_is_refused_with_its_cause) {
  const std::vector<unsigned char> good = recording_of(two, 1);
  ASSERT_EQ(good.size(), 127U);
  const std::size_t last_name_length = good.size() - 4 - 6;  // "sl eep" ends the recording
  struct damage {
    const char* what;
    std::size_t at;
    unsigned char value;
    const char* cause;
  };
  for (const damage& d : {
           damage{"magic", 0, 'z', "not a recording: it does not start with the magic"},
           damage{"version", 8, 2, "a recording of version 2: this build reads version 1"},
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
  const linux_process bash{0x2e0, 1, 0x2e0, 0, 0, 1, 0, "/usr/bin/bash", "bash"};
  std::vector<linux_process> twice = {two[0], bash, bash};
  twice[2].ppid = 0x2e0;
  expect_read_every_way(recording_of(twice, 1), "record 3 repeats pid 736 of record 2",
                        "a pid twice");
  // A repeat after the pids stop rising, and one of a pid from before.
  const linux_process rising = {9, 1, 9, 0, 0, 1, 0, "/a", "a"};
  std::vector<linux_process> late = {two[0], bash, rising, bash};
  late[1].pid = 12;
  late[3].pid = 9;
  expect_read_every_way(recording_of(late, 1), "record 4 repeats pid 9 of record 3",
                        "a pid twice once they stop rising");
  late[3].pid = 12;
  expect_read_every_way(recording_of(late, 1), "record 4 repeats pid 12 of record 2",
                        "a pid twice, the first before they stop rising");
  std::vector<unsigned char> longer = good;
  longer.push_back(0);
  expect_read_every_way(longer, "1 byte follows the records: the header counts 2 processes",
                        "a byte after the last process",
                        "more follows the records: the header counts 2 processes");
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    std::string cause = cut < 8    ? "not a recording: it does not start with the magic"
                        : cut < 20 ? "cut short: the file ends in its header"
                                   : "cut short: the header counts 2 processes and the file ";
    if (cut >= 20) {
      cause += cut == 20   ? "holds 0"
               : cut < 70  ? "ends in record 1"
               : cut == 70 ? "holds 1"
                           : "ends in record 2";
    }
    expect_read_every_way(
        std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut)), cause,
        "cut at " + std::to_string(cut));
  }
  expect_read_every_way(good, std::nullopt, "whole");
}

// A read that fails gives the system's reason: a directory's descriptor
// opens but cannot be read.
TEST(recording, a_read_that_fails_gives_the_system_s_reason) {
  int folder = open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(read_recording_after_magic(folder, keep), std::string(std::strerror(EISDIR)));
  close(folder);
}

linux_process with_names(std::uint32_t pid, const std::string& path, const std::string& name) {
  return {pid, 1, 1, 1, 0, 0, 0, path, name};
}

TEST(recording, names_and_paths_are_as_long_as_the_recorder_writes_them_at_most) {
  const std::string longest(recorded_text_limit, 'a');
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
    names.push_back(std::string(recorded_text_limit - pid, static_cast<char>('a' + pid % 26)));
  }
  for (std::uint32_t pid = 1; pid <= 40; ++pid) {
    many.push_back(with_names(pid, names[pid - 1], names[40 - pid]));
  }
  const std::vector<unsigned char> bytes = recording_of(many, 40);
  for (source kind : {source::file, source::pipe}) {
    read_result r = read_through(kind, bytes);
    EXPECT_EQ(r.refused, std::nullopt);
    ASSERT_EQ(processes_read.size(), 40U);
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
  for (std::size_t cut : {std::size_t{1} << 16, (std::size_t{1} << 16) + 9, bytes.size() - 1}) {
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
  longer.resize(20 + 2 * (36 + 2 * recorded_text_limit) + 1, 'x');
  std::vector<unsigned char> shorter = good;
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
  std::vector<unsigned char> none = recording_header(1, 0);
  none.insert(none.end(), extra.begin(), extra.end());
  read_result r = read_through(source::pipe, none);
  EXPECT_EQ(r.refused, "more follows the records: the header counts 0 processes");
  EXPECT_EQ(r.left, extra.size() - 1);

  const std::string longest(recorded_text_limit, 'a');
  std::vector<unsigned char> one = recording_of({with_names(1, longest, longest)}, 1);
  one.insert(one.end(), extra.begin(), extra.end());
  r = read_through(source::pipe, one);
  EXPECT_EQ(r.refused, "more follows the records: the header counts 1 process");
  EXPECT_EQ(r.left, extra.size() - 1);
  EXPECT_EQ(r.processes, 0U) << "the byte too many arrived with the record";
}

}  // namespace
