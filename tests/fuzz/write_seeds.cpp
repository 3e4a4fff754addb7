// Writes the fuzz targets' seed inputs: the snapshots of the test cases
// (trailing zero bytes dropped, the option byte in front), a few command
// lines and, for the file reader, recordings longer than the piece it
// reads at a time. The corpus in tests/fuzz/corpus was made with it.
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_snapshot.h"
#include "recording_bytes.h"
#include "snapshot/recording.h"
#include "snapshot_builder.h"

using namespace test_support;

namespace {

void write_seed(const std::string& path, std::uint8_t options, std::vector<std::uint8_t> bytes) {
  while (!bytes.empty() && bytes.back() == 0) {
    bytes.pop_back();
  }
  bytes.insert(bytes.begin(), options);
  write_file(path, bytes);
}

snapshot named(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& ids) {
  snapshot s;
  s.modules = {{1, "C:\\BIN\\A.EXE"}, {2, "B"}};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    s.processes.push_back({ids[i].first,
                           ids[i].second,
                           static_cast<std::uint16_t>(1 + i % 3),
                           {running(), blocked()}});
  }
  return s;
}

// A recording as recording_file_fuzz takes it: how it arrives (no chunk
// sizes: a regular file), then the bytes after its magic.
void write_recording_seed(const std::string& path, const std::vector<std::size_t>& chunks,
                          const std::vector<std::uint8_t>& recording,
                          const std::vector<std::uint8_t>& after = {}) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(chunks.size())};
  for (std::size_t chunk : chunks) {
    bytes.push_back(static_cast<std::uint8_t>((chunk - 1) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((chunk - 1) >> 8));
  }
  bytes.insert(bytes.end(), recording.begin() + recording_magic_size, recording.end());
  bytes.insert(bytes.end(), after.begin(), after.end());
  write_file(path, bytes);
}

// Version 1, as its files hold it, with a count of its own.
std::vector<std::uint8_t> version_1(std::uint32_t self, std::uint32_t count,
                                    const std::vector<linux_process>& processes) {
  std::vector<std::uint8_t> bytes = recording_start(self, count);
  for (const linux_process& process : processes) {
    put_version_1_record(bytes, process);
  }
  return bytes;
}

// Version 2, as the recorder writes it, and of a later minor version
// whose header and records each end in `unknown`, a field this build
// does not know.
std::vector<std::uint8_t> version_2(const recording_origin& origin,
                                    const std::vector<linux_process>& processes,
                                    const std::vector<std::uint8_t>& unknown = {}) {
  std::vector<std::uint8_t> header = recording_header(origin);
  std::vector<std::uint8_t> records;
  for (const linux_process& process : processes) {
    std::vector<std::uint8_t> record;
    append_recorded_process(record, process);
    record.insert(record.end(), unknown.begin(), unknown.end());
    put_u32(record, 0, static_cast<std::uint32_t>(record.size() - 4));
    records.insert(records.end(), record.begin(), record.end());
  }
  if (!unknown.empty()) {
    put_u32(header, 8, recording_major_version + (1U << 16));
    header.insert(header.end(), unknown.begin(), unknown.end());
    put_u32(header, 12, static_cast<std::uint32_t>(header.size() - 16));
  }
  std::array<unsigned char, 4> checksum = recording_checksum(header, records);
  header.insert(header.end(), records.begin(), records.end());
  header.insert(header.end(), checksum.begin(), checksum.end());
  return header;
}

// `count` processes from pid `first` on, each named `text` followed by its
// number, cut to the recorder's limit.
std::vector<linux_process> processes(std::uint32_t first, std::uint32_t count,
                                     const std::string& text, std::vector<std::string>& names) {
  names.reserve(names.size() + count);
  std::vector<linux_process> made;
  for (std::uint32_t i = 0; i < count; ++i) {
    names.push_back((text + std::to_string(i)).substr(0, recorded_text_limit));
    made.push_back({.pid = first + i,
                    .ppid = 1,
                    .session = first,
                    .block_count = static_cast<std::int32_t>(i % 5),
                    .run_count = 1,
                    .path = names.back(),
                    .name = names.back(),
                    .start_time = 1000 + i,
                    .euid = i % 3,
                    .kernel_thread = i % 7 == 0,
                    .arguments = std::string_view(names.back()).substr(0, i % 64),
                    .arguments_cut = i % 11 == 0});
  }
  return made;
}

void write_recording_seeds(const std::string& dir) {
  std::vector<std::string> names;
  std::string long_text(recorded_text_limit, 'n');
  // Records as long as the recorder writes them, some across the end of
  // each piece; read from a pipe in uneven chunks and from a file.
  std::vector<linux_process> long_ones = processes(100, 20, long_text, names);
  write_recording_seed(dir + "/long-names-pipe", {1, 4095, 65535, 3},
                       version_1(105, 20, long_ones));
  write_recording_seed(dir + "/long-names-file", {}, version_1(105, 20, long_ones));
  // Thousands of short records, so that a piece ends inside every field.
  std::vector<linux_process> short_ones = processes(1, 3000, "p", names);
  write_recording_seed(dir + "/short-records-pipe", {7, 100, 65000},
                       version_1(1, 3000, short_ones));
  // More than one long record can hold after a header that counts one.
  write_recording_seed(dir + "/past-the-limit-pipe", {65535}, version_1(100, 1, {long_ones[0]}),
                       std::vector<std::uint8_t>(9000, 'x'));
  // A count the bytes cannot fit, and a pid repeated past a piece's end.
  write_recording_seed(dir + "/count-beyond-the-bytes-pipe", {512},
                       version_1(100, 100000, long_ones));
  std::vector<linux_process> repeated(long_ones.begin(), long_ones.begin() + 12);
  repeated.push_back(long_ones[0]);
  write_recording_seed(dir + "/repeated-pid-pipe", {8192}, version_1(100, 13, repeated));
  write_recording_seed(dir + "/repeated-pid-file", {}, version_1(100, 13, repeated));

  // Version 2: a good file from a file and a pipe, one of a later minor
  // version with a field of its own in the header and in each record, and
  // one whose byte changed after it was written.
  recording_origin origin{.self = 105,
                          .count = 20,
                          .host = "seed",
                          .kernel_release = "6.1.0",
                          .kernel_version = "#1 SMP",
                          .machine = "x86_64",
                          .boot_id = "0b5e3f52-4c1d-4e8a-9a57-2f9d0c6e1a44",
                          .scan_start = 1700000000000000000U,
                          .scan_end = 1700000000012345678U,
                          .since_boot = 86400000000000U,
                          .ticks_per_second = 100,
                          .pid_namespace = 4026531836U,
                          .pid_max = 4194304,
                          .recorder_version = "1.0"};
  std::vector<std::uint8_t> good = version_2(origin, long_ones);
  write_recording_seed(dir + "/version-2-file", {}, good);
  write_recording_seed(dir + "/version-2-pipe", {3, 4099, 65535}, good);
  write_recording_seed(dir + "/version-2-later-minor-pipe", {700},
                       version_2(origin, long_ones, {3, 0, 0, 0, 'x', 'y', 'z'}));
  std::vector<std::uint8_t> changed = good;
  changed[good.size() / 2] ^= 0x20;
  write_recording_seed(dir + "/version-2-checksum-mismatch-file", {}, changed);
  origin.self = 1;
  origin.count = 3000;
  write_recording_seed(dir + "/version-2-short-records-pipe", {7, 100, 65000},
                       version_2(origin, short_ones));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SNAPSHOT_DIR COMMAND_LINE_DIR RECORDING_FILE_DIR\n", argv[0]);
    return 2;
  }
  std::string snapshots = argv[1];
  std::string lines = argv[2];
  write_seed(snapshots + "/desktop", 7, desktop().build().bytes);
  write_seed(snapshots + "/desktop-sorted", 6, desktop().build().bytes);
  write_seed(snapshots + "/empty", 7, snapshot{}.build().bytes);
  write_seed(snapshots + "/own-parent", 5,
             named({{3, 1}, {1, 1}, {4, 1}, {5, 4}, {6, 1}}).build().bytes);
  write_seed(snapshots + "/repeated-ids", 5,
             named({{9, 0x63}, {7, 1}, {8, 7}, {9, 8}, {10, 9}}).build().bytes);
  write_seed(snapshots + "/pid-zero", 6, named({{3, 1}, {0, 3}, {5, 0}, {6, 5}}).build().bytes);
  snapshot_layout cycle = named({{2, 1}, {3, 2}, {2, 3}}).build();
  put_u32(cycle.bytes, cycle.module_offsets[0], stored_pointer(cycle.module_offsets[0], 1));
  write_seed(snapshots + "/module-cycle", 7, cycle.bytes);
  snapshot_layout negative = named({{2, 1}, {3, 2}}).build();
  put_u16(negative.bytes, negative.process_offsets[1] + 26, 0xFFFF);
  write_seed(snapshots + "/negative-threads", 4, negative.bytes);
  // A path that prints what looks like the tree's message, under -p.
  write_seed(
      snapshots + "/forged-parent-message", 2,
      snapshot{{{2, 1, 1}}, {{1, "C:\\A\nError: Unknown parent for PID AAAA"}}}.build().bytes);

  // The last ones for the native rules: grouped letters, "--", the long
  // options and a letter that is refused inside a group.
  const std::vector<std::string> command_lines = {std::string("-t\0-n\0-p", 8),
                                                  "-?",
                                                  std::string("foo\0/T", 6),
                                                  "-",
                                                  std::string("-x\0-h", 5),
                                                  "/tree",
                                                  std::string("-tP\0-n", 6),
                                                  std::string("-n\0--\0-t", 8),
                                                  std::string("--version\0--help", 16),
                                                  std::string("-tpx\0-h", 7),
                                                  std::string("--tree\0\0-", 9)};
  for (std::size_t i = 0; i < command_lines.size(); ++i) {
    std::ofstream(lines + "/line" + std::to_string(i), std::ios::binary) << command_lines[i];
  }
  write_recording_seeds(argv[3]);
  return 0;
}
