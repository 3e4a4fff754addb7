#include "snapshot/recording.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/descriptor_io.h"
#include "snapshot/id_index.h"

namespace {

// --- The fields, in their order in the file ---

// Where a field's value lives: a member of the header's record or of a
// process's. Its type says how it is written: 32 or 64 bits, a thread
// tally (32 bits, at most INT32_MAX), a flag (one byte, 0 or 1), or a
// counted text (its length in 32 bits, then its bytes).
template <typename Record>
using field_member =
    std::variant<std::uint32_t Record::*, std::uint64_t Record::*, std::int32_t Record::*,
                 bool Record::*, std::string_view Record::*, std::string Record::*>;

template <typename Record>
struct field {
  const char* name;  // as a fault names it
  field_member<Record> member;
  std::size_t text_limit = 0;  // a text's most bytes
  std::uint32_t since = 1;     // the major version that first holds it
  bool nul_allowed = false;    // a text that may hold NULs
};

// Each version's fields follow those of the version before, so that a
// reader of an earlier version reads the start of a later one's.
constexpr field<recording_origin> header_fields[] = {
    {.name = "self", .member = &recording_origin::self, .since = 1},
    {.name = "count", .member = &recording_origin::count, .since = 1},
    {.name = "host",
     .member = &recording_origin::host,
     .text_limit = recorded_header_text_limit,
     .since = 2},
    {.name = "kernel release",
     .member = &recording_origin::kernel_release,
     .text_limit = recorded_header_text_limit,
     .since = 2},
    {.name = "kernel version",
     .member = &recording_origin::kernel_version,
     .text_limit = recorded_header_text_limit,
     .since = 2},
    {.name = "machine",
     .member = &recording_origin::machine,
     .text_limit = recorded_header_text_limit,
     .since = 2},
    {.name = "boot id",
     .member = &recording_origin::boot_id,
     .text_limit = recorded_header_text_limit,
     .since = 2},
    {.name = "scan start", .member = &recording_origin::scan_start, .since = 2},
    {.name = "scan end", .member = &recording_origin::scan_end, .since = 2},
    {.name = "time since boot", .member = &recording_origin::since_boot, .since = 2},
    {.name = "ticks per second", .member = &recording_origin::ticks_per_second, .since = 2},
    {.name = "pid namespace", .member = &recording_origin::pid_namespace, .since = 2},
    {.name = "pid max", .member = &recording_origin::pid_max, .since = 2},
    {.name = "recorder version",
     .member = &recording_origin::recorder_version,
     .text_limit = recorded_header_text_limit,
     .since = 2},
};

constexpr field<linux_process> process_fields[] = {
    {.name = "pid", .member = &linux_process::pid, .since = 1},
    {.name = "ppid", .member = &linux_process::ppid, .since = 1},
    {.name = "session", .member = &linux_process::session, .since = 1},
    {.name = "run", .member = &linux_process::run_count, .since = 1},
    {.name = "ready", .member = &linux_process::ready_count, .since = 1},
    {.name = "block", .member = &linux_process::block_count, .since = 1},
    {.name = "other", .member = &linux_process::other_count, .since = 1},
    {.name = "path", .member = &linux_process::path, .text_limit = recorded_text_limit, .since = 1},
    {.name = "name", .member = &linux_process::name, .text_limit = recorded_text_limit, .since = 1},
    {.name = "start time", .member = &linux_process::start_time, .since = 2},
    {.name = "user", .member = &linux_process::euid, .since = 2},
    {.name = "kernel thread", .member = &linux_process::kernel_thread, .since = 2},
    {.name = "command line",
     .member = &linux_process::arguments,
     .text_limit = recorded_arguments_limit,
     .since = 2,
     .nul_allowed = true},
    {.name = "cut command line", .member = &linux_process::arguments_cut, .since = 2},
};

// The bytes a field of this type takes at least (a text: its length) and
// at most.
template <typename Value>
constexpr std::size_t shortest_value() {
  if constexpr (std::is_same_v<Value, bool>) {
    return 1;
  } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
    return 8;
  } else {
    return 4;
  }
}

template <typename Record, std::size_t count>
constexpr std::size_t fields_size(const field<Record> (&fields)[count], std::uint32_t major,
                                  bool longest) {
  std::size_t size = 0;
  for (const field<Record>& f : fields) {
    if (f.since <= major) {
      size += std::visit(
          [](auto member) {
            using value = std::remove_reference_t<decltype(std::declval<Record&>().*member)>;
            return shortest_value<value>();
          },
          f.member);
      size += longest ? f.text_limit : 0;
    }
  }
  return size;
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<unsigned char>(value >> shift));
  }
}

void put_value(std::vector<unsigned char>& out, std::uint32_t value, std::size_t /*limit*/) {
  put_u32(out, value);
}

void put_value(std::vector<unsigned char>& out, std::int32_t value, std::size_t /*limit*/) {
  put_u32(out, static_cast<std::uint32_t>(value));
}

void put_value(std::vector<unsigned char>& out, std::uint64_t value, std::size_t /*limit*/) {
  put_u32(out, static_cast<std::uint32_t>(value));
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

void put_value(std::vector<unsigned char>& out, bool value, std::size_t /*limit*/) {
  out.push_back(value ? 1 : 0);
}

void put_value(std::vector<unsigned char>& out, std::string_view text, std::size_t limit) {
  text = text.substr(0, limit);
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Every field of the version this build writes.
template <typename Record, std::size_t count>
void put_fields(std::vector<unsigned char>& out, const Record& record,
                const field<Record> (&fields)[count]) {
  for (const field<Record>& f : fields) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::string>) {
            put_value(out, std::string_view(value), f.text_limit);
          } else {
            put_value(out, value, f.text_limit);
          }
        },
        f.member);
  }
}

// Writes `length` at `at`, where room for it was left.
void patch_u32(std::vector<unsigned char>& out, std::size_t at, std::size_t length) {
  for (int shift = 0; shift < 32; shift += 8) {
    out[at++] = static_cast<unsigned char>(length >> shift);
  }
}

// What follows the magic in a version-1 header: version, self and count.
constexpr std::uint64_t header_rest_size = 3 * sizeof(std::uint32_t);
// A version-1 record with two empty names, and one whose names are as
// long as the recorder writes them.
constexpr std::uint64_t shortest_record = fields_size(process_fields, 1, false);
constexpr std::uint64_t longest_record = fields_size(process_fields, 1, true);
static_assert(shortest_record == 9 * sizeof(std::uint32_t));
// A version-2 record, its length first: one with the fields of version
// 2.0 and empty texts, and one as long as its length may say.
constexpr std::uint64_t shortest_record_v2 = 4 + fields_size(process_fields, 2, false);
constexpr std::uint64_t longest_record_v2 = 4 + recorded_record_length_limit;
static_assert(fields_size(process_fields, 2, true) <= recorded_record_length_limit);
static_assert(fields_size(header_fields, 2, true) <= recorded_header_length_limit);
constexpr std::size_t checksum_size = 4;

// How much of a file is read at a time: always room for a whole record
// or header, so that its fields are read where they lie.
constexpr std::size_t piece_size = 1 << 16;
static_assert(longest_record < piece_size);
static_assert(longest_record_v2 < piece_size && 8 + recorded_header_length_limit < piece_size);

// A little-endian number where it lies.
std::uint32_t u32_at(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uint64_t u64_at(const unsigned char* b) {
  return u32_at(b) | (static_cast<std::uint64_t>(u32_at(b + 4)) << 32);
}

std::uint32_t crc_of(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
  // zlib takes at most a uInt at a time; the pieces are far smaller.
  return static_cast<std::uint32_t>(crc32(crc, bytes, static_cast<uInt>(size)));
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

  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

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

  // Takes `count` bytes of what the window holds, into the checksum
  // while it is kept.
  void skip(std::size_t count) { at_ += count; }

  // The CRC-32 of the magic and of every byte taken since, while summing.
  std::uint32_t crc() {
    sum_taken();
    return crc_;
  }
  void stop_summing() {
    sum_taken();
    summing_ = false;
  }

  // The source is read up to `reach` bytes from the reader's start.
  void reach_to(std::uint64_t reach) { reach_ = reach; }

  // False when the source gives out first.
  bool u32(std::uint32_t& value) {
    if (!holds(sizeof value)) {
      return false;
    }
    value = u32_at(at_);
    skip(sizeof value);
    return true;
  }

  // `count` records of at most `longest` bytes, then `tail` bytes, follow:
  // the source is read no further than one byte past the most they can
  // hold, which tells that it holds more.
  void expect_records(std::uint32_t count, std::uint64_t longest, std::uint64_t tail) {
    limit_ = taken() + count * longest + tail;
    reach_ = limit_ + 1;
  }

  // Whether the source's size, where it is known, can hold what follows:
  // from `least` to `most` bytes.
  bool size_holds(std::uint64_t least, std::uint64_t most) const {
    return !size_ || (*size_ >= taken() + least && *size_ <= taken() + most);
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
    sum_taken();
    std::size_t kept = available();
    std::memmove(piece_.data(), at_, kept);
    at_ = piece_.data();
    summed_to_ = at_;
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

  // The bytes taken go into the checksum in one call, not one per field
  // or record, since zlib sums long runs several times as fast: before
  // the window moves, and whenever the sum is asked for.
  void sum_taken() {
    if (summing_) {
      crc_ = crc_of(crc_, summed_to_, static_cast<std::size_t>(at_ - summed_to_));
    }
    summed_to_ = at_;
  }

  int fd_ = -1;
  std::vector<unsigned char> piece_;
  const unsigned char* at_;
  const unsigned char* end_;
  std::uint64_t received_ = 0;  // bytes brought in from the source so far
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();  // the most it may hold
  // How far the source is read: the version, the header, then one byte
  // past the limit.
  std::uint64_t reach_ = sizeof(std::uint32_t);
  std::optional<std::uint64_t> size_;  // what the source holds, where that is known
  bool ended_ = false;                 // the source has no more
  int error_ = 0;                      // why a read failed
  bool summing_ = true;
  const unsigned char* summed_to_ = at_;  // the window's bytes before it are summed
  std::uint32_t crc_ = crc_of(0, recording_magic, recording_magic_size);
};

// --- Reading the fields ---

enum class field_read { read, gave_out, damaged };

// Where a header's or a record's fields are read, at offsets from the
// first field's start in the window, since the window may move while they
// are read: up to what the source holds (version 1), or within the length
// that the header or the record states, which the window already holds
// whole (version 2).
class field_span {
 public:
  field_span(reader& in, std::size_t start) : in_(in), start_(start) {}
  field_span(reader& in, std::size_t start, std::size_t length)
      : in_(in), start_(start), length_(length), stated_(true) {}

  // Whether the fields' bytes reach `end`.
  field_read need(std::size_t end, std::string& fault) {
    if (stated_) {
      if (end <= length_) [[likely]] {
        return field_read::read;
      }
      fault = "is too short for its fields";
      return field_read::damaged;
    }
    return in_.holds(start_ + end) ? field_read::read : field_read::gave_out;
  }

  const unsigned char* at(std::size_t offset) const { return in_.window() + start_ + offset; }

 private:
  reader& in_;
  std::size_t start_;
  std::size_t length_ = 0;
  bool stated_ = false;
};

// A text's place among the fields, kept until every field is read. Left
// unset but where a text was read, which is the only place read back: a
// record's places are not cleared for each record.
struct text_place {
  std::size_t offset;
  std::size_t length;
};

template <typename Record>
field_read read_value(field_span& span, std::size_t& offset, const field<Record>& /*f*/,
                      std::uint32_t& value, text_place& /*place*/, std::string& fault) {
  field_read got = span.need(offset + 4, fault);
  if (got == field_read::read) {
    value = u32_at(span.at(offset));
    offset += 4;
  }
  return got;
}

template <typename Record>
field_read read_value(field_span& span, std::size_t& offset, const field<Record>& /*f*/,
                      std::uint64_t& value, text_place& /*place*/, std::string& fault) {
  field_read got = span.need(offset + 8, fault);
  if (got == field_read::read) {
    value = u64_at(span.at(offset));
    offset += 8;
  }
  return got;
}

// A thread tally, which the table holds as a signed count.
template <typename Record>
field_read read_value(field_span& span, std::size_t& offset, const field<Record>& /*f*/,
                      std::int32_t& value, text_place& /*place*/, std::string& fault) {
  field_read got = span.need(offset + 4, fault);
  if (got != field_read::read) {
    return got;
  }
  std::uint32_t raw = u32_at(span.at(offset));
  if (raw > INT32_MAX) {
    fault = "has a thread tally of " + std::to_string(raw) + ", beyond what a count can hold";
    return field_read::damaged;
  }
  value = static_cast<std::int32_t>(raw);
  offset += 4;
  return field_read::read;
}

template <typename Record>
field_read read_value(field_span& span, std::size_t& offset, const field<Record>& f, bool& value,
                      text_place& /*place*/, std::string& fault) {
  field_read got = span.need(offset + 1, fault);
  if (got != field_read::read) {
    return got;
  }
  unsigned char raw = *span.at(offset);
  if (raw > 1) {
    fault = std::string("has a ") + f.name + " flag of " + std::to_string(raw) + ", not 0 or 1";
    return field_read::damaged;
  }
  value = raw == 1;
  offset += 1;
  return field_read::read;
}

// A text, its length first: no longer than the recorder writes, and no
// NUL byte where the table keeps it as a C string. Its bytes are taken
// once every field is read.
template <typename Record, typename Text>
field_read read_value(field_span& span, std::size_t& offset, const field<Record>& f,
                      Text& /*value*/, text_place& place, std::string& fault) {
  if (field_read got = span.need(offset + 4, fault); got != field_read::read) {
    return got;
  }
  std::uint32_t length = u32_at(span.at(offset));
  if (length > f.text_limit) {
    fault =
        std::string("has a ") + f.name + " longer than " + std::to_string(f.text_limit) + " bytes";
    return field_read::damaged;
  }
  if (field_read got = span.need(offset + 4 + length, fault); got != field_read::read) {
    return got;
  }
  if (!f.nul_allowed && std::memchr(span.at(offset + 4), '\0', length) != nullptr) {
    fault = std::string("has a NUL in its ") + f.name;
    return field_read::damaged;
  }
  place = {offset + 4, length};
  offset += 4 + length;
  return field_read::read;
}

// The member that field `i` of `fields` names, known when the program is
// built, so that each field is read by straight code for its own type.
template <const auto& fields, std::size_t i>
constexpr auto member_of() {
  return std::get<fields[i].member.index()>(fields[i].member);
}

// How far the fields of a header or a record have been read.
struct fields_progress {
  std::size_t offset = 0;  // where the next field starts
  std::size_t read = 0;    // the fields read
  field_read got = field_read::read;
};

// Reads field `number` where version `major` holds it and every field
// before it was read; false once one is not.
template <const auto& fields, std::size_t number, typename Record>
bool read_field(field_span& span, std::uint32_t major, Record& record, text_place& place,
                fields_progress& progress, std::string& fault) {
  if (progress.got != field_read::read || fields[number].since > major) {
    return false;
  }
  progress.got = read_value(span, progress.offset, fields[number],
                            record.*member_of<fields, number>(), place, fault);
  progress.read += progress.got == field_read::read ? 1 : 0;
  return progress.got == field_read::read;
}

// A text's bytes, where its field was read.
template <const auto& fields, std::size_t number, typename Record>
void place_text(const field_span& span, Record& record, const text_place& place, std::size_t read) {
  auto& value = record.*member_of<fields, number>();
  using type = std::remove_reference_t<decltype(value)>;
  if constexpr (std::is_same_v<type, std::string_view> || std::is_same_v<type, std::string>) {
    if (number < read) {
      value = type(reinterpret_cast<const char*>(span.at(place.offset)), place.length);
    }
  }
}

// Reads the fields that version `major` holds into `record`, and gives
// in `size` the bytes they take and in `read` how many were read.
template <const auto& fields, typename Record, std::size_t... i>
field_read read_fields_of(std::index_sequence<i...> /*numbers*/, field_span& span,
                          std::uint32_t major, Record& record, std::size_t& size, std::size_t& read,
                          std::string& fault) {
  std::array<text_place, sizeof...(i)> texts;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  fields_progress progress;
  (void)(read_field<fields, i>(span, major, record, texts[i], progress, fault) && ...);
  read = progress.read;
  if (progress.got != field_read::read) {
    return progress.got;
  }
  (place_text<fields, i>(span, record, texts[i], read), ...);
  size = progress.offset;
  return field_read::read;
}

template <const auto& fields, typename Record>
field_read read_fields(field_span& span, std::uint32_t major, Record& record, std::size_t& size,
                       std::size_t& read, std::string& fault) {
  constexpr std::size_t count = std::extent_v<std::remove_reference_t<decltype(fields)>>;
  return read_fields_of<fields>(std::make_index_sequence<count>(), span, major, record, size, read,
                                fault);
}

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
  if (number > count) {
    return promised + " and the file ends before its checksum";
  }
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

const char* const checksum_fault = "checksum mismatch: the file changed after it was recorded";

// --- The records ---

// Reads a version-1 record at the window's start and takes its bytes; its
// names lie in the window, valid until the next record is read.
field_read read_record_v1(reader& in, linux_process& p, std::string& fault) {
  field_span span(in, 0);
  std::size_t size = 0;
  std::size_t read = 0;
  field_read got = read_fields<process_fields>(span, 1, p, size, read, fault);
  if (got == field_read::read) {
    in.skip(size);
  }
  return got;
}

// The same for version 2: its length, then its fields, then those of a
// later minor version, which are skipped.
field_read read_record_v2(reader& in, linux_process& p, std::string& fault) {
  if (!in.holds(4)) {
    return field_read::gave_out;
  }
  std::uint32_t length = u32_at(in.window());
  if (length > recorded_record_length_limit) {
    fault = "states a length of " + std::to_string(length) + " bytes, more than " +
            std::to_string(recorded_record_length_limit);
    return field_read::damaged;
  }
  if (!in.holds(4 + std::size_t{length})) {
    return field_read::gave_out;
  }
  field_span span(in, 4, length);
  std::size_t size = 0;
  std::size_t read = 0;
  field_read got = read_fields<process_fields>(span, 2, p, size, read, fault);
  if (got == field_read::read) {
    in.skip(4 + std::size_t{length});
  }
  return got;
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

std::string version_name(std::uint32_t major, std::uint32_t minor) {
  std::string name = std::to_string(major);
  return minor == 0 ? name : name + "." + std::to_string(minor);
}

// The records' part of a recording of version `major`, from the end of
// its header on.
struct records_shape {
  std::uint32_t major;
  std::uint64_t shortest;  // the fewest bytes a record takes
  std::uint64_t longest;   // and the most
  std::uint64_t tail;      // what follows the records: the checksum
};

constexpr records_shape shape_of_v1 = {1, shortest_record, longest_record, 0};
constexpr records_shape shape_of_v2 = {2, shortest_record_v2, longest_record_v2, checksum_size};

// Whether `bytes` after the header are as many as `count` records and
// the checksum may take.
bool fits(const records_shape& shape, std::uint32_t count, std::uint64_t bytes) {
  return bytes >= count * shape.shortest + shape.tail &&
         bytes <= count * shape.longest + shape.tail;
}

// After a fault in a file of version 2 whose records start at
// `records_start`: the rest of the source, as far as its records may
// reach, goes through the checksum. True when the source ends there, its
// length fits the header's count, and its last 4 bytes are not the
// checksum of the bytes before them: then it is the change of a byte that
// caused the fault, whatever the fault says.
bool checksum_explains(reader& in, std::uint64_t records_start, std::uint32_t count) {
  for (;;) {
    if (in.available() > checksum_size) {
      in.skip(in.available() - checksum_size);
    }
    if (!in.holds(checksum_size + 1)) {
      break;
    }
  }
  if (!in.ended() || in.error() != 0 || in.available() != checksum_size) {
    return false;
  }
  return fits(shape_of_v2, count, in.taken() + checksum_size - records_start) &&
         in.crc() != u32_at(in.window());
}

// The header after its version word: self and count in version 1; its
// length, then its fields, then those of a later minor version in version
// 2. `count_read` tells that the count was read whatever came after it,
// and `records_start` then where the records start.
std::optional<std::string> read_header(reader& in, std::uint32_t major, recording_origin& origin,
                                       bool& count_read, std::uint64_t& records_start) {
  std::string fault;
  std::size_t size = 0;
  std::size_t read = 0;
  if (major == 1) {
    in.reach_to(header_rest_size);
    field_span span(in, 0);
    if (read_fields<header_fields>(span, 1, origin, size, read, fault) != field_read::read) {
      return source_fault(in, 0, 0, false);
    }
    in.skip(size);
    count_read = true;
    records_start = in.taken();
    return std::nullopt;
  }
  std::uint32_t length = 0;
  in.reach_to(in.taken() + 4);
  if (!in.u32(length)) {
    return source_fault(in, 0, 0, false);
  }
  if (length > recorded_header_length_limit) {
    return "the header states a length of " + std::to_string(length) + " bytes, more than " +
           std::to_string(recorded_header_length_limit);
  }
  records_start = in.taken() + length;
  in.reach_to(records_start);
  if (!in.holds(length)) {
    return source_fault(in, 0, 0, false);
  }
  field_span span(in, 0, length);
  field_read got = read_fields<header_fields>(span, 2, origin, size, read, fault);
  count_read = read >= 2;
  if (got != field_read::read) {
    return "the header " + fault;
  }
  in.skip(length);
  return std::nullopt;
}

// The records and what follows them. Where the header's count cannot fit
// the source, or more bytes arrive than its records can hold, the records
// are still read, none of them kept, so that the fault names where the
// recording goes wrong.
std::optional<std::string> read_records(reader& in, const records_shape& shape,
                                        const recording_origin& origin, process_sink sink) {
  const std::uint32_t count = origin.count;
  bool keep =
      in.size_holds(count * shape.shortest + shape.tail, count * shape.longest + shape.tail);
  in.expect_records(count, shape.longest, shape.tail);
  std::string fault;
  pids_seen seen;
  bool saw_self = false;
  for (std::uint64_t number = 1; number <= count; ++number) {
    linux_process process{};
    field_read got =
        shape.major == 1 ? read_record_v1(in, process, fault) : read_record_v2(in, process, fault);
    switch (got) {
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
    saw_self = saw_self || process.pid == origin.self;
    keep = keep && !in.past_limit();
    if (keep) {
      sink(process);
    }
  }
  if (shape.tail != 0) {
    if (!in.holds(checksum_size)) {
      return source_fault(in, count, std::uint64_t{count} + 1, in.available() > 0);
    }
    if (in.crc() != u32_at(in.window())) {
      return checksum_fault;
    }
    in.stop_summing();
    in.skip(checksum_size);
  }
  if (!in.at_end()) {
    return in.error() != 0 ? std::strerror(in.error()) : more_follows(in, count);
  }
  if (!saw_self) {
    return "no record of the recorder's own process (pid " + std::to_string(origin.self) + ")";
  }
  return std::nullopt;
}

// Everything after the magic. In version 2 a fault is the checksum's
// wherever the checksum explains it (see checksum_explains): a changed
// byte shows as changed, whatever it changed into.
std::optional<std::string> read_after_magic(reader& in, process_sink sink,
                                            recording_origin& origin) {
  std::uint32_t version = 0;
  if (!in.u32(version)) {
    return source_fault(in, 0, 0, false);
  }
  origin.major_version = version & 0xFFFFU;
  origin.minor_version = version >> 16;
  const bool v1 = version == 1;
  if (!v1 && origin.major_version != recording_major_version) {
    return "a recording of version " + version_name(origin.major_version, origin.minor_version) +
           ": this build reads versions 1 and " + std::to_string(recording_major_version);
  }
  if (v1) {
    in.stop_summing();
  }
  bool count_read = false;
  std::uint64_t records_start = 0;
  std::optional<std::string> fault =
      read_header(in, origin.major_version, origin, count_read, records_start);
  if (!fault && origin.self == 0) {
    fault = "no record of the recorder's own process: the header names pid 0";
  }
  if (!fault) {
    fault = read_records(in, v1 ? shape_of_v1 : shape_of_v2, origin, sink);
  }
  if (fault && !v1 && count_read && *fault != checksum_fault) {
    in.reach_to(records_start + origin.count * longest_record_v2 + checksum_size + 1);
    if (checksum_explains(in, records_start, origin.count)) {
      return checksum_fault;
    }
  }
  return fault;
}

}  // namespace

bool is_recording(const unsigned char* bytes, std::size_t size) {
  return size >= recording_magic_size &&
         std::memcmp(bytes, recording_magic, recording_magic_size) == 0;
}

std::vector<unsigned char> recording_header(const recording_origin& origin) {
  std::vector<unsigned char> header(recording_magic, recording_magic + recording_magic_size);
  put_u32(header, recording_version);
  std::size_t length_at = header.size();
  put_u32(header, 0);
  put_fields(header, origin, header_fields);
  patch_u32(header, length_at, header.size() - length_at - 4);
  return header;
}

void append_recorded_process(std::vector<unsigned char>& records, const linux_process& process) {
  std::size_t length_at = records.size();
  put_u32(records, 0);
  put_fields(records, process, process_fields);
  patch_u32(records, length_at, records.size() - length_at - 4);
}

std::array<unsigned char, 4> recording_checksum(const std::vector<unsigned char>& header,
                                                const std::vector<unsigned char>& records) {
  std::uint32_t crc = crc_of(0, header.data(), header.size());
  crc = crc_of(crc, records.data(), records.size());
  return {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
          static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
}

std::optional<std::string> read_recording(const unsigned char* bytes, std::size_t size,
                                          process_sink sink, recording_origin* origin) {
  if (!is_recording(bytes, size)) {
    return "not a recording: it does not start with the magic";
  }
  reader in(bytes + recording_magic_size, size - recording_magic_size);
  recording_origin ignored{};
  return read_after_magic(in, sink, origin != nullptr ? *origin : ignored);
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
  recording_origin ignored{};
  return read_after_magic(in, sink, origin != nullptr ? *origin : ignored);
}
