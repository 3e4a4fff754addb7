/*
 * Turns processes into the bytes of a recording and back. A recording is the magic, then version,
 * self and record count, then the records end to end, each seven 32-bit numbers and two texts with
 * their lengths in front. Nothing in the bytes names a field, so the appending and reading
 * functions must keep the same order. Reading hands each record to the sink as soon as it is
 * parsed, so a false result can follow records already delivered.
 */
#include "platform/linux/recording.h"

#include <cstring>
#include <string_view>

namespace {

// Lowest byte first on any machine: 0x01020304 goes out as 04 03 02 01.
void put_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<unsigned char>(value >> shift));
  }
}

void put_text(std::vector<unsigned char>& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads forward through the recording; every read is checked first.
class reader {
 public:
  reader(const unsigned char* bytes, std::size_t size) : at_(bytes), left_(size) {}

  bool u32(std::uint32_t& value) {
    if (left_ < 4) {
      return false;
    }
    // Each byte is widened first: as a plain int, a top byte of 0x80 or more would be shifted into
    // the sign bit.
    value = static_cast<std::uint32_t>(at_[0]) | (static_cast<std::uint32_t>(at_[1]) << 8) |
            (static_cast<std::uint32_t>(at_[2]) << 16) | (static_cast<std::uint32_t>(at_[3]) << 24);
    skip(4);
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

  // A name: no NUL byte, since the table keeps names as C strings.
  bool text(std::string_view& value) {
    std::uint32_t length = 0;
    // The four length bytes are already off left_, so length is held against what follows them.
    // The view points into the input without a copy.
    if (!u32(length) || length > left_) {
      return false;
    }
    value = std::string_view(reinterpret_cast<const char*>(at_), length);
    skip(length);
    return value.find('\0') == std::string_view::npos;
  }

  // Does no check of its own: a count above left_ would make left_ wrap to a huge value.
  void skip(std::size_t count) {
    at_ += count;
    left_ -= count;
  }

  bool at_end() const { return left_ == 0; }

 private:
  const unsigned char* at_;
  std::size_t left_;
};

bool read_process(reader& in, proc_process& p) {
  return in.u32(p.pid) && in.u32(p.ppid) && in.u32(p.session) && in.tally(p.run_count) &&
         in.tally(p.ready_count) && in.tally(p.block_count) && in.tally(p.other_count) &&
         in.text(p.path) && in.text(p.name);
}

}  // namespace

bool is_recording(const unsigned char* bytes, std::size_t size) {
  return size >= recording_magic_size &&
         std::memcmp(bytes, recording_magic, recording_magic_size) == 0;
}

void append_recorded_process(std::vector<unsigned char>& records, const proc_process& p) {
  for (std::uint32_t value : {p.pid, p.ppid, p.session}) {
    put_u32(records, value);
  }
  for (std::int32_t tally : {p.run_count, p.ready_count, p.block_count, p.other_count}) {
    put_u32(records, static_cast<std::uint32_t>(tally));
  }
  put_text(records, p.path);
  put_text(records, p.name);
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
  reader in(bytes, size);
  in.skip(recording_magic_size);
  std::uint32_t version = 0;
  std::uint32_t self = 0;
  std::uint32_t count = 0;
  if (!in.u32(version) || version != recording_version || !in.u32(self) || !in.u32(count)) {
    return false;
  }
  bool saw_self = false;
  // Nothing is reserved from count, so one that is too large just fails at the first record that
  // is not there.
  for (std::uint32_t i = 0; i < count; ++i) {
    proc_process process{};
    if (!read_process(in, process)) {
      return false;
    }
    saw_self = saw_self || process.pid == self;
    sink(process);
  }
  // Bytes left over after the last counted record also make the recording invalid.
  return in.at_end() && saw_self;
}
