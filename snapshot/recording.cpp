#include "snapshot/recording.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/descriptor_io.h"
#include "snapshot/id_index.h"

namespace {

void put_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<unsigned char>(value >> shift));
  }
}

void put_counted_text(std::vector<unsigned char>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// What follows the magic in the header: version, self and count.
constexpr std::uint64_t header_rest_size = 3 * sizeof(std::uint32_t);
// A record with two empty names, and one whose names are as long as the
// recorder writes them.
constexpr std::uint64_t shortest_record = 9 * sizeof(std::uint32_t);
constexpr std::uint64_t longest_record = shortest_record + 2 * recorded_text_limit;

// How much of a file is read at a time.
constexpr std::size_t piece_size = 1 << 16;

// Reads forward through the recording, from memory or from a file read in
// pieces; every read is checked first. Positions count from the reader's
// start, just after the magic.
class reader {
 public:
  // All the bytes, in memory.
  reader(const unsigned char* bytes, std::size_t size)
      : at_(bytes), end_(bytes + size), received_(size), size_(size), ended_(true) {}

  // A file, read in pieces with read_all, which serves a pipe as it
  // serves a file; `size` is what follows the magic where the file has a
  // size (a regular file).
  reader(int fd, std::optional<std::uint64_t> size)
      : fd_(fd), piece_(piece_size), at_(piece_.data()), end_(at_), size_(size) {}

  // False when the source gives out first: see ended() and error().
  bool u32(std::uint32_t& value) {
    unsigned char b[4];
    if (!take(b, sizeof b)) {
      return false;
    }
    value = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
  }

  bool take(unsigned char* out, std::size_t count) {
    while (count > 0) {
      if (at_ == end_ && !refill()) {
        return false;
      }
      std::size_t part = std::min(count, static_cast<std::size_t>(end_ - at_));
      std::memcpy(out, at_, part);
      at_ += part;
      out += part;
      count -= part;
    }
    return true;
  }

  // `count` records follow: the source is read no further than one byte
  // past the most they can hold, which tells that it holds more.
  void expect_records(std::uint32_t count) {
    limit_ = taken() + count * longest_record;
    reach_ = limit_ + 1;
  }

  // Whether the source's size, where it is known, can hold `count` records.
  bool size_holds(std::uint32_t count) const {
    return !size_ || (*size_ >= taken() + count * shortest_record &&
                      *size_ <= taken() + count * longest_record);
  }

  // More bytes arrived than the records expected can hold.
  bool past_limit() const { return received_ > limit_; }

  bool at_end() { return at_ == end_ && !refill() && ended_ && error_ == 0; }

  bool ended() const { return ended_; }
  int error() const { return error_; }
  std::uint64_t taken() const { return received_ - static_cast<std::uint64_t>(end_ - at_); }
  const std::optional<std::uint64_t>& size() const { return size_; }

 private:
  // The next piece of the file, whole unless the file ends first, never
  // past the reach.
  bool refill() {
    if (fd_ < 0 || ended_ || error_ != 0 || received_ >= reach_) {
      return false;
    }
    std::size_t want = piece_.size();
    if (reach_ - received_ < want) {
      want = static_cast<std::size_t>(reach_ - received_);
    }
    ssize_t got = read_all(fd_, piece_.data(), want);
    if (got <= 0) {
      ended_ = got == 0;
      error_ = got < 0 ? errno : 0;
      return false;
    }
    received_ += static_cast<std::uint64_t>(got);
    at_ = piece_.data();
    end_ = at_ + got;
    return true;
  }

  int fd_ = -1;
  std::vector<unsigned char> piece_;
  const unsigned char* at_;
  const unsigned char* end_;
  std::uint64_t received_ = 0;  // bytes brought in from the source so far
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();  // the most it may hold
  // How far the source is read: the header alone, then one byte past the
  // limit.
  std::uint64_t reach_ = header_rest_size;
  std::optional<std::uint64_t> size_;  // what the source holds, where that is known
  bool ended_ = false;                 // the source has no more
  int error_ = 0;                      // why a read failed
};

// --- Why a recording cannot be replayed, one line each ---

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string record_fault(std::uint64_t number, const std::string& what) {
  return "record " + std::to_string(number) + " " + what;
}

// The source gave out in the header (`number` 0) or in record `number` of
// `count`, with part of that record read or none.
std::string source_fault(const reader& in, std::uint32_t count, std::uint64_t number,
                         bool part_read) {
  if (in.error() != 0) {
    return std::strerror(in.error());
  }
  if (!in.ended()) {
    // Only what lies past the records' limit is left unread.
    return "more follows the records: the header counts " + counted(count, "process", "processes");
  }
  if (number == 0) {
    return "cut short: the file ends in its header";
  }
  std::string promised = "cut short: the header counts " + counted(count, "process", "processes");
  return part_read ? promised + " and the file ends in record " + std::to_string(number)
                   : promised + " and the file holds " + std::to_string(number - 1);
}

std::string more_follows(const reader& in, std::uint32_t count) {
  std::string counts = "the records: the header counts " + counted(count, "process", "processes");
  if (in.size() && *in.size() > in.taken()) {
    std::uint64_t extra = *in.size() - in.taken();
    return counted(extra, "byte follows ", "bytes follow ") + counts;
  }
  return "more follows " + counts;
}

// --- The records ---

enum class field_read { read, gave_out, damaged };

field_read tally(reader& in, std::int32_t& value, std::string& fault) {
  std::uint32_t raw = 0;
  if (!in.u32(raw)) {
    return field_read::gave_out;
  }
  if (raw > INT32_MAX) {
    fault = "has a thread tally of " + std::to_string(raw) + ", beyond what a count can hold";
    return field_read::damaged;
  }
  value = static_cast<std::int32_t>(raw);
  return field_read::read;
}

// A name or a path: no longer than the recorder writes, and no NUL byte,
// since the table keeps names as C strings.
field_read text(reader& in, const char* what, std::string& value, std::string& fault) {
  std::uint32_t length = 0;
  if (!in.u32(length)) {
    return field_read::gave_out;
  }
  if (length > recorded_text_limit) {
    fault = std::string("has a ") + what + " longer than " + std::to_string(recorded_text_limit) +
            " bytes";
    return field_read::damaged;
  }
  value.resize(length);
  if (!in.take(reinterpret_cast<unsigned char*>(value.data()), length)) {
    return field_read::gave_out;
  }
  if (value.find('\0') != std::string::npos) {
    fault = std::string("has a NUL in its ") + what;
    return field_read::damaged;
  }
  return field_read::read;
}

field_read read_recorded_process(reader& in, linux_process& p, std::string& path, std::string& name,
                                 std::string& fault) {
  for (std::uint32_t* id : {&p.pid, &p.ppid, &p.session}) {
    if (!in.u32(*id)) {
      return field_read::gave_out;
    }
  }
  for (std::int32_t* count : {&p.run_count, &p.ready_count, &p.block_count, &p.other_count}) {
    if (field_read got = tally(in, *count, fault); got != field_read::read) {
      return got;
    }
  }
  for (auto [what, value] : {std::pair{"path", &path}, std::pair{"name", &name}}) {
    if (field_read got = text(in, what, *value, fault); got != field_read::read) {
      return got;
    }
  }
  p.path = path;
  p.name = name;
  return field_read::read;
}

// A Linux process never has pid 0, and no two processes share a pid: a
// record that breaks either is damage. `seen` holds the pids of the
// records read so far, in their order, so that it grows only with records
// read and found valid.
std::optional<std::string> pid_fault(id_index& seen, std::uint32_t pid) {
  if (pid == 0) {
    return "has pid 0, which no process has";
  }
  std::int32_t before = seen.size();
  std::int32_t number = seen.add(pid);
  if (number != before) {
    return "repeats pid " + std::to_string(pid) + " of record " + std::to_string(number + 1);
  }
  return std::nullopt;
}

// Everything after the magic. Where the header's count cannot fit the
// source, or more bytes arrive than its records can hold, the records
// are still read, none of them kept, so that the fault names where the
// recording goes wrong.
std::optional<std::string> read_after_magic(reader& in, process_sink sink) {
  std::uint32_t version = 0;
  if (!in.u32(version)) {
    return source_fault(in, 0, 0, false);
  }
  if (version != recording_version) {
    return "a recording of version " + std::to_string(version) + ": this build reads version " +
           std::to_string(recording_version);
  }
  std::uint32_t self = 0;
  std::uint32_t count = 0;
  if (!in.u32(self) || !in.u32(count)) {
    return source_fault(in, 0, 0, false);
  }
  if (self == 0) {
    return "no record of the recorder's own process: the header names pid 0";
  }
  bool keep = in.size_holds(count);
  in.expect_records(count);
  std::string path;
  std::string name;
  std::string fault;
  id_index seen;
  bool saw_self = false;
  for (std::uint64_t number = 1; number <= count; ++number) {
    linux_process process{};
    std::uint64_t start = in.taken();
    switch (read_recorded_process(in, process, path, name, fault)) {
      case field_read::gave_out:
        return source_fault(in, count, number, in.taken() > start);
      case field_read::damaged:
        return record_fault(number, fault);
      case field_read::read:
        break;
    }
    if (std::optional<std::string> bad_pid = pid_fault(seen, process.pid)) {
      return record_fault(number, *bad_pid);
    }
    saw_self = saw_self || process.pid == self;
    keep = keep && !in.past_limit();
    if (keep) {
      sink(process);
    }
  }
  if (!in.at_end()) {
    return in.error() != 0 ? std::strerror(in.error()) : more_follows(in, count);
  }
  if (!saw_self) {
    return "no record of the recorder's own process (pid " + std::to_string(self) + ")";
  }
  return std::nullopt;
}

}  // namespace

bool is_recording(const unsigned char* bytes, std::size_t size) {
  return size >= recording_magic_size &&
         std::memcmp(bytes, recording_magic, recording_magic_size) == 0;
}

void append_recorded_process(std::vector<unsigned char>& records, const linux_process& p) {
  for (std::uint32_t value : {p.pid, p.ppid, p.session}) {
    put_u32(records, value);
  }
  for (std::int32_t tally : {p.run_count, p.ready_count, p.block_count, p.other_count}) {
    put_u32(records, static_cast<std::uint32_t>(tally));
  }
  put_counted_text(records, p.path);
  put_counted_text(records, p.name);
}

std::vector<unsigned char> recording_header(std::uint32_t self, std::uint32_t count) {
  std::vector<unsigned char> header(recording_magic, recording_magic + recording_magic_size);
  put_u32(header, recording_version);
  put_u32(header, self);
  put_u32(header, count);
  return header;
}

std::optional<std::string> read_recording(const unsigned char* bytes, std::size_t size,
                                          process_sink sink) {
  if (!is_recording(bytes, size)) {
    return "not a recording: it does not start with the magic";
  }
  reader in(bytes + recording_magic_size, size - recording_magic_size);
  return read_after_magic(in, sink);
}

std::optional<std::string> read_recording_after_magic(int fd, process_sink sink) {
  std::optional<std::uint64_t> size;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    auto whole = static_cast<std::uint64_t>(status.st_size);
    size = whole < recording_magic_size ? 0 : whole - recording_magic_size;
  }
  reader in(fd, size);
  return read_after_magic(in, sink);
}
