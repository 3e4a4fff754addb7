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

// How much of a file is read at a time: always room for a whole record,
// so that a record's fields are read where they lie.
constexpr std::size_t piece_size = 1 << 16;
static_assert(longest_record < piece_size);

// A little-endian number where it lies.
std::uint32_t u32_at(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Reads forward through the recording, from memory or from a file read in
// pieces, through a window of the bytes not yet taken: a caller first asks
// that the window hold as many bytes as it reads, then reads them where
// they lie. Positions count from the reader's start, just after the magic.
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

  // Whether the window holds `count` bytes (at most longest_record); false
  // when the source gives out first: see ended() and error(). The window
  // may move, so that what it held is read again at window().
  bool holds(std::size_t count) {
    while (available() < count) {
      if (!refill()) {
        return false;
      }
    }
    return true;
  }

  const unsigned char* window() const { return at_; }
  std::size_t available() const { return static_cast<std::size_t>(end_ - at_); }

  // Takes `count` bytes of what the window holds.
  void skip(std::size_t count) { at_ += count; }

  // False when the source gives out first.
  bool u32(std::uint32_t& value) {
    if (!holds(sizeof value)) {
      return false;
    }
    value = u32_at(at_);
    skip(sizeof value);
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
  std::uint64_t taken() const { return received_ - available(); }
  const std::optional<std::uint64_t>& size() const { return size_; }

 private:
  // What the window holds moves to the piece's start, and the file's next
  // bytes follow it, as many as the piece has room for unless the file
  // ends first, never past the reach.
  bool refill() {
    if (fd_ < 0 || ended_ || error_ != 0 || received_ >= reach_) {
      return false;
    }
    std::size_t kept = available();
    std::memmove(piece_.data(), at_, kept);
    at_ = piece_.data();
    end_ = at_ + kept;
    std::size_t want = piece_.size() - kept;
    if (reach_ - received_ < want) {
      want = static_cast<std::size_t>(reach_ - received_);
    }
    ssize_t got = read_all(fd_, piece_.data() + kept, want);
    if (got <= 0) {
      ended_ = got == 0;
      error_ = got < 0 ? errno : 0;
      return false;
    }
    received_ += static_cast<std::uint64_t>(got);
    end_ += got;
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

// A record's fields are read in their order, each checked as soon as its
// bytes are in, at offsets from the record's start, since the window may
// move while the record is read.
constexpr std::size_t ids_size = 3 * sizeof(std::uint32_t);

field_read tally(reader& in, std::size_t offset, std::int32_t& value, std::string& fault) {
  if (!in.holds(offset + sizeof(std::uint32_t))) {
    return field_read::gave_out;
  }
  std::uint32_t raw = u32_at(in.window() + offset);
  if (raw > INT32_MAX) {
    fault = "has a thread tally of " + std::to_string(raw) + ", beyond what a count can hold";
    return field_read::damaged;
  }
  value = static_cast<std::int32_t>(raw);
  return field_read::read;
}

// A name or a path at `offset`, its length first: no longer than the
// recorder writes, and no NUL byte, since the table keeps names as C
// strings. `length` is its bytes' count; they follow the length.
field_read text(reader& in, std::size_t offset, const char* what, std::uint32_t& length,
                std::string& fault) {
  if (!in.holds(offset + sizeof length)) {
    return field_read::gave_out;
  }
  length = u32_at(in.window() + offset);
  if (length > recorded_text_limit) {
    fault = std::string("has a ") + what + " longer than " + std::to_string(recorded_text_limit) +
            " bytes";
    return field_read::damaged;
  }
  if (!in.holds(offset + sizeof length + length)) {
    return field_read::gave_out;
  }
  if (std::memchr(in.window() + offset + sizeof length, '\0', length) != nullptr) {
    fault = std::string("has a NUL in its ") + what;
    return field_read::damaged;
  }
  return field_read::read;
}

// Reads the record at the window's start and takes its bytes; its names
// lie in the window, valid until the next record is read.
field_read read_recorded_process(reader& in, linux_process& p, std::string& fault) {
  if (!in.holds(ids_size)) {
    return field_read::gave_out;
  }
  p.pid = u32_at(in.window());
  p.ppid = u32_at(in.window() + 4);
  p.session = u32_at(in.window() + 8);
  std::size_t offset = ids_size;
  for (std::int32_t* count : {&p.run_count, &p.ready_count, &p.block_count, &p.other_count}) {
    if (field_read got = tally(in, offset, *count, fault); got != field_read::read) {
      return got;
    }
    offset += sizeof(std::uint32_t);
  }
  std::uint32_t path_length = 0;
  if (field_read got = text(in, offset, "path", path_length, fault); got != field_read::read) {
    return got;
  }
  std::size_t name_offset = offset + sizeof path_length + path_length;
  std::uint32_t name_length = 0;
  if (field_read got = text(in, name_offset, "name", name_length, fault); got != field_read::read) {
    return got;
  }
  const auto* record = reinterpret_cast<const char*>(in.window());
  p.path = std::string_view(record + offset + sizeof path_length, path_length);
  p.name = std::string_view(record + name_offset + sizeof name_length, name_length);
  in.skip(name_offset + sizeof name_length + name_length);
  return field_read::read;
}

// The pids of the records read so far, each with its record's number, so
// that the index grows only with records read and found valid. A recorder
// lists /proc, which gives pids in rising order: while they rise, a pid
// above the last is new without a look-up, and the index is built the
// first time one comes out of order.
class pids_seen {
 public:
  // The number of the first record with `pid`, which is `pid`'s own
  // when it is new.
  std::int32_t add(std::uint32_t pid) {
    if (!indexed_) {
      if (rising_.empty() || pid > rising_.back()) {
        rising_.push_back(pid);
        return static_cast<std::int32_t>(rising_.size() - 1);
      }
      index_.reset(rising_.size() * 2);
      for (std::uint32_t earlier : rising_) {
        index_.add(earlier);
      }
      std::vector<std::uint32_t>().swap(rising_);
      indexed_ = true;
    }
    return index_.add(pid);
  }

  std::int32_t size() const {
    return indexed_ ? index_.size() : static_cast<std::int32_t>(rising_.size());
  }

 private:
  std::vector<std::uint32_t> rising_;  // the pids while each is above the one before
  id_index index_;                     // every pid, once one was not
  bool indexed_ = false;
};

// A Linux process never has pid 0, and no two processes share a pid: a
// record that breaks either is damage.
std::optional<std::string> pid_fault(pids_seen& seen, std::uint32_t pid) {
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
std::optional<std::string> read_after_magic(reader& in, process_sink sink,
                                            recording_origin& origin) {
  std::uint32_t version = 0;
  if (!in.u32(version)) {
    return source_fault(in, 0, 0, false);
  }
  origin.major_version = version;
  if (version != recording_version) {
    return "a recording of version " + std::to_string(version) + ": this build reads version " +
           std::to_string(recording_version);
  }
  std::uint32_t self = 0;
  std::uint32_t count = 0;
  if (!in.u32(self) || !in.u32(count)) {
    return source_fault(in, 0, 0, false);
  }
  origin.self = self;
  origin.count = count;
  if (self == 0) {
    return "no record of the recorder's own process: the header names pid 0";
  }
  bool keep = in.size_holds(count);
  in.expect_records(count);
  std::string fault;
  pids_seen seen;
  bool saw_self = false;
  for (std::uint64_t number = 1; number <= count; ++number) {
    linux_process process{};
    switch (read_recorded_process(in, process, fault)) {
      case field_read::gave_out:
        return source_fault(in, count, number, in.available() > 0);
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
                                          process_sink sink, recording_origin* origin) {
  if (!is_recording(bytes, size)) {
    return "not a recording: it does not start with the magic";
  }
  reader in(bytes + recording_magic_size, size - recording_magic_size);
  recording_origin read;
  return read_after_magic(in, sink, origin != nullptr ? *origin : read);
}

std::optional<std::string> read_recording_after_magic(int fd, process_sink sink,
                                                      recording_origin* origin) {
  std::optional<std::uint64_t> size;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    auto whole = static_cast<std::uint64_t>(status.st_size);
    size = whole < recording_magic_size ? 0 : whole - recording_magic_size;
  }
  reader in(fd, size);
  recording_origin read;
  return read_after_magic(in, sink, origin != nullptr ? *origin : read);
}
