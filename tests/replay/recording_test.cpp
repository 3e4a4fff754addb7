// The recording of a Linux snapshot: what is written reads back whole,
// from memory, a file or a pipe, and every kind of damage makes the reader
// refuse it without reading a byte outside the recording.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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

// Reads from an allocation of exactly the recording's size, so that a
// read past its end is seen by AddressSanitizer.
bool read_exactly(const std::vector<unsigned char>& bytes) {
  processes_read.clear();
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
  if (!bytes.empty()) {
    std::memcpy(copy.get(), bytes.data(), bytes.size());
  }
  return read_recording(copy.get(), bytes.size(), keep);
}

enum class source { file, pipe };

struct read_result {
  bool whole;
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

// Whole read from memory, from a file and from a pipe alike.
void expect_read_every_way(const std::vector<unsigned char>& bytes, bool whole,
                           const std::string& what) {
  EXPECT_EQ(read_exactly(bytes), whole) << what << ", from memory";
  if (!is_recording(bytes.data(), bytes.size())) {
    return;  // the replay reads no further than the magic
  }
  EXPECT_EQ(read_through(source::file, bytes).whole, whole) << what << ", from a file";
  EXPECT_EQ(read_through(source::pipe, bytes).whole, whole) << what << ", from a pipe";
}

const std::vector<linux_process> two = {
    {1, 0, 1, 0, 0, 1, 0, "/sbin/init", "init"},
    {0xfffffff0U, 1, 0x80000000U, 2, 0, 40000, 3, "/usr/bin/sl eep", "sl eep"}};

TEST(recording, reads_back_what_was_written) {
  ASSERT_TRUE(read_exactly(recording_of(two, 0xfffffff0U)));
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

TEST(recording, damaged_is_refused) {
  const std::vector<unsigned char> good = recording_of(two, 1);
  const std::size_t last_name_length = good.size() - 4 - 6;  // "sl eep" ends the recording
  struct damage {
    const char* what;
    std::size_t at;
    unsigned char value;
  };
  for (const damage& d : {damage{"magic", 0, 'z'}, damage{"version", 8, 2},
                          damage{"self not recorded", 12, 7}, damage{"one process more", 16, 3},
                          damage{"name longer than what is left", last_name_length, 7},
                          damage{"name length past any size", last_name_length + 3, 0x80},
                          damage{"tally above 31 bits", 20 + 6 * 4 + 3, 0x80},
                          damage{"NUL in a name", good.size() - 1, 0}}) {
    std::vector<unsigned char> bytes = good;
    bytes[d.at] = d.value;
    expect_read_every_way(bytes, false, d.what);
  }
  std::vector<unsigned char> longer = good;
  longer.push_back(0);
  expect_read_every_way(longer, false, "a byte after the last process");
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    expect_read_every_way(
        std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut)), false,
        "cut at " + std::to_string(cut));
  }
  expect_read_every_way(good, true, "whole");
}

linux_process with_names(std::uint32_t pid, const std::string& path, const std::string& name) {
  return {pid, 1, 1, 1, 0, 0, 0, path, name};
}

TEST(recording, names_and_paths_are_as_long_as_the_recorder_writes_them_at_most) {
  const std::string longest(recorded_text_limit, 'a');
  const std::string too_long(recorded_text_limit + 1, 'a');
  expect_read_every_way(recording_of({with_names(1, longest, longest)}, 1), true, "4096 bytes");
  expect_read_every_way(recording_of({with_names(1, too_long, "a")}, 1), false, "a longer path");
  expect_read_every_way(recording_of({with_names(1, "/a", too_long)}, 1), false, "a longer name");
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
    EXPECT_TRUE(r.whole);
    ASSERT_EQ(processes_read.size(), 40U);
    EXPECT_EQ(processes_read[39].path, names[39]);
    EXPECT_EQ(processes_read[39].name, names[0]);
  }
  for (std::size_t cut : {std::size_t{1} << 16, (std::size_t{1} << 16) + 9, bytes.size() - 1}) {
    expect_read_every_way(
        std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<long>(cut)), false,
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
  for (const auto* bytes : {&longer, &shorter}) {
    read_result file = read_through(source::file, *bytes);
    EXPECT_FALSE(file.whole);
    EXPECT_EQ(file.processes, 0U) << "no record of a file of the wrong size is read";
  }
  // A pipe has no size: its records are read before the end shows.
  read_result piped = read_through(source::pipe, shorter);
  EXPECT_FALSE(piped.whole);
  EXPECT_EQ(piped.processes, 2U);
}

TEST(recording, a_pipe_is_read_no_further_than_one_byte_past_what_the_records_can_hold) {
  const std::vector<unsigned char> extra(1000, 'x');
  std::vector<unsigned char> none = recording_header(1, 0);
  none.insert(none.end(), extra.begin(), extra.end());
  read_result r = read_through(source::pipe, none);
  EXPECT_FALSE(r.whole);
  EXPECT_EQ(r.left, extra.size() - 1);

  const std::string longest(recorded_text_limit, 'a');
  std::vector<unsigned char> one = recording_of({with_names(1, longest, longest)}, 1);
  one.insert(one.end(), extra.begin(), extra.end());
  r = read_through(source::pipe, one);
  EXPECT_FALSE(r.whole);
  EXPECT_EQ(r.left, extra.size() - 1);
  EXPECT_EQ(r.processes, 0U) << "the byte too many arrived with the record";
}

}  // namespace
