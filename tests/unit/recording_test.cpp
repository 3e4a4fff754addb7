// The recording of a Linux snapshot: what is written reads back whole,
// and every kind of damage makes the reader refuse it without reading a
// byte outside the recording.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/recording.h"

namespace {

// Writes processes to a recording in memory, reads it back through a callback, and checks both the
// values and the refusal of damaged bytes. recording_of builds the bytes, read_exactly hands them
// to the reader, and keep collects each process in processes_read, which is cleared before every
// read. The damage cases start from one good recording and change, add or cut bytes.
struct read_back {
  std::uint32_t pid, ppid, session;
  std::int32_t run, ready, block, other;
  std::string path, name;
};

std::vector<read_back> processes_read;

// Copies path and name into strings, because read_exactly frees the recording's bytes when it
// returns.
void keep(const proc_process& p) {
  processes_read.push_back({p.pid, p.ppid, p.session, p.run_count, p.ready_count, p.block_count,
                            p.other_count, std::string(p.path), std::string(p.name)});
}

std::vector<unsigned char> recording_of(const std::vector<proc_process>& processes,
                                        std::uint32_t self) {
  std::vector<unsigned char> records;
  for (const proc_process& p : processes) {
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
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes; the
  // cut at 0 comes here.
  if (!bytes.empty()) {
    std::memcpy(copy.get(), bytes.data(), bytes.size());
  }
  return read_recording(copy.get(), bytes.size(), keep);
}

// The second process has ids with the top bit set, a count above 32767 and a space in its name.
const std::vector<proc_process> two = {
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
  // Steps back over the six name bytes and the four-byte length before them. Writing 7 there asks
  // for one byte more than is left.
  const std::size_t last_name_length = good.size() - 4 - 6;  // "sl eep" ends the recording
  struct damage {
    const char* what;
    std::size_t at;
    unsigned char value;
  };
  // Each case overwrites one byte of a fresh copy. Self becomes 7, which is neither recorded pid,
  // and the count goes from 2 to 3.
  for (const damage& d : {damage{"magic", 0, 'z'}, damage{"version", 8, 2},
                          damage{"self not recorded", 12, 7}, damage{"one process more", 16, 3},
                          damage{"name longer than what is left", last_name_length, 7},
                          damage{"name length past any size", last_name_length + 3, 0x80},
                          damage{"tally above 31 bits", 20 + 6 * 4 + 3, 0x80},
                          damage{"NUL in a name", good.size() - 1, 0}}) {
    std::vector<unsigned char> bytes = good;
    bytes[d.at] = d.value;
    EXPECT_FALSE(read_exactly(bytes)) << d.what;
  }
  std::vector<unsigned char> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(read_exactly(longer)) << "a byte after the last process";
  // Tries each shorter length, from the empty recording to one missing its last byte.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(read_exactly(
        std::vector<unsigned char>(good.begin(), good.begin() + static_cast<long>(cut))))
        << "cut at " << cut;
  }
  // Shows that the refusals come from the damage, not from the recording they start from.
  EXPECT_TRUE(read_exactly(good));
}

}  // namespace
