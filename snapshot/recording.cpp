#include "snapshot/recording.h"

#include <sys/stat.h>

#include <algorithm>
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
      : at_(bytes), end_(bytes + size), received_(size), size_(size) {}

  // A file, read in pieces with read_all, which serves a pipe as it
  // serves a file; `size` is what follows the magic where the file has a
  // size (a regular file).
  reader(int fd, std::optional<std::uint64_t> size)
      : fd_(fd), piece_(piece_size), at_(piece_.data()), end_(at_), size_(size) {}

  bool u32(std::uint32_t& value) {
    unsigned char b[4];
    if (!take(b, sizeof b)) {
      return false;
    }
    value = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    return true;
  }

  bool tally(std::int32_t& value) {
    std::uint32_t raw = 0;
    if (!u32(raw) || raw > INT32_MAX) {
      return false;
    }
    value = static_cast<std::int32_t>(raw);
    return true;
  }

  // A name or a path: no longer than the recorder writes, and no NUL
  // byte, since the table keeps names as C strings.
  bool text(std::string& value) {
    std::uint32_t length = 0;
    if (!u32(length) || length > recorded_text_limit) {
      return false;
    }
    value.resize(length);
    return take(reinterpret_cast<unsigned char*>(value.data()), length) &&
           value.find('\0') == std::string::npos;
  }

  // `count` records follow. False when the source's size cannot hold
  // them; from here on, more bytes than they can hold are damage.
  bool expect_records(std::uint32_t count) {
    std::uint64_t least = taken() + count * shortest_record;
    std::uint64_t most = taken() + count * longest_record;
    if (size_ && (*size_ < least || *size_ > most)) {
      return false;
    }
    limit_ = most;
    reach_ = most + 1;
    failed_ = received_ > limit_;
    return !failed_;
  }

  bool at_end() { return at_ == end_ && !refill() && !failed_; }

 private:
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

  // The next piece of the file, whole unless the file ends first, never
  // past the reach.
  bool refill() {
    if (fd_ < 0 || failed_ || received_ >= reach_) {
      return false;
    }
    std::size_t want = piece_.size();
    if (reach_ - received_ < want) {
      want = static_cast<std::size_t>(reach_ - received_);
    }
    ssize_t got = read_all(fd_, piece_.data(), want);
    if (got <= 0) {
      failed_ = got < 0;
      return false;
    }
    received_ += static_cast<std::uint64_t>(got);
    at_ = piece_.data();
    end_ = at_ + got;
    failed_ = received_ > limit_;
    return !failed_;
  }

  std::uint64_t taken() const { return received_ - static_cast<std::uint64_t>(end_ - at_); }

  int fd_ = -1;
  std::vector<unsigned char> piece_;
  const unsigned char* at_;
  const unsigned char* end_;
  std::uint64_t received_ = 0;  // bytes brought in from the source so far
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();  // the most it may hold
  // How far the source is read: the header alone, then one byte past the
  // limit, which tells that it holds more.
  std::uint64_t reach_ = header_rest_size;
  std::optional<std::uint64_t> size_;  // what the source holds, where that is known
  bool failed_ = false;                // a read failed, or brought more than the limit
};

bool read_recorded_process(reader& in, linux_process& p, std::string& path, std::string& name) {
  if (!(in.u32(p.pid) && in.u32(p.ppid) && in.u32(p.session) && in.tally(p.run_count) &&
        in.tally(p.ready_count) && in.tally(p.block_count) && in.tally(p.other_count) &&
        in.text(path) && in.text(name))) {
    return false;
  }
  p.path = path;
  p.name = name;
  return true;
}

// A Linux process never has pid 0, and no two processes share a pid: a
// record that breaks either is damage. `seen` holds the pids read so far,
// so that it grows only with records read and found valid.
bool is_new_pid(id_index& seen, std::uint32_t pid) {
  std::int32_t before = seen.size();
  return pid != 0 && seen.add(pid) == before;
}

// Everything after the magic.
bool read_after_magic(reader& in, process_sink sink) {
  std::uint32_t version = 0;
  std::uint32_t self = 0;
  std::uint32_t count = 0;
  if (!in.u32(version) || version != recording_version || !in.u32(self) || self == 0 ||
      !in.u32(count) || !in.expect_records(count)) {
    return false;
  }
  std::string path;
  std::string name;
  id_index seen;
  bool saw_self = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    linux_process process{};
    if (!read_recorded_process(in, process, path, name) || !is_new_pid(seen, process.pid)) {
      return false;
    }
    saw_self = saw_self || process.pid == self;
    sink(process);
  }
  return in.at_end() && saw_self;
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

bool read_recording(const unsigned char* bytes, std::size_t size, process_sink sink) {
  if (!is_recording(bytes, size)) {
    return false;
  }
  reader in(bytes + recording_magic_size, size - recording_magic_size);
  return read_after_magic(in, sink);
}

bool read_recording_after_magic(int fd, process_sink sink) {
  std::optional<std::uint64_t> size;
  struct stat status {};
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    auto whole = static_cast<std::uint64_t>(status.st_size);
    size = whole < recording_magic_size ? 0 : whole - recording_magic_size;
  }
  reader in(fd, size);
  return read_after_magic(in, sink);
}
