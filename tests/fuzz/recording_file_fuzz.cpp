// Fuzzes the reader of a recorded file, as the replay reads one: after
// its magic, from a descriptor, in pieces that it moves and refills, up to
// a limit that the header's count sets. The input says how the bytes
// arrive, then what they are:
//
//   n         1 byte: 0 for a regular file; otherwise a pipe, written in
//             n chunk sizes taken in turn
//   sizes     n little-endian 16-bit numbers, each one less than a chunk
//   the rest  what follows the magic, which the target puts in front
//
// The reader must then agree with the reader of the same bytes in memory:
// on a regular file exactly, on a pipe in all but what a size tells (the
// count of bytes past the records, and which records reach the sink of a
// header whose count the bytes cannot fit); and from a pipe it reads no
// byte past the first that its header's records cannot hold.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/descriptor_io.h"
#include "recording_bytes.h"
#include "snapshot/recording.h"

namespace {

using record = test_support::owned_process;

std::vector<record> records_read;

void keep_record(const linux_process& p) {
  records_read.emplace_back(p);
}

struct outcome {
  std::optional<std::string> fault;
  std::vector<record> records;
};

outcome read_in_memory(const std::vector<unsigned char>& stream) {
  records_read.clear();
  outcome got{read_recording(stream.data(), stream.size(), keep_record), {}};
  got.records.swap(records_read);
  return got;
}

// What the replay does with a file: reads the magic, then the rest.
outcome read_from(int fd) {
  records_read.clear();
  unsigned char start[recording_magic_size];
  if (read_all(fd, start, sizeof start) != static_cast<ssize_t>(sizeof start) ||
      !is_recording(start, sizeof start)) {
    std::abort();  // the target wrote the magic first
  }
  outcome got{read_recording_after_magic(fd, keep_record), {}};
  got.records.swap(records_read);
  return got;
}

outcome read_regular_file(const std::vector<unsigned char>& stream) {
  int fd = memfd_create("recording", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, stream.data(), stream.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  outcome got = read_from(fd);
  close(fd);
  return got;
}

// Through a pipe that a thread of its own writes in the chunks given, so
// that the reader meets short reads and a writer that is not done. What
// the reader leaves is drained, so that the writer always ends; `taken`
// is how many bytes the reader took.
outcome read_pipe(const std::vector<unsigned char>& stream, const std::vector<std::size_t>& chunks,
                  std::size_t& taken) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    std::abort();
  }
  std::thread writer([&stream, &chunks, in = ends[1]] {
    std::size_t at = 0;
    for (std::size_t turn = 0; at < stream.size(); ++turn) {
      std::size_t size = std::min(chunks[turn % chunks.size()], stream.size() - at);
      if (!write_all(in, stream.data() + at, size)) {
        std::abort();
      }
      at += size;
    }
    close(in);
  });
  outcome got = read_from(ends[0]);
  std::size_t left = 0;
  char drained[4096];
  for (ssize_t n; (n = read_all(ends[0], drained, sizeof drained)) > 0;) {
    left += static_cast<std::size_t>(n);
  }
  writer.join();
  close(ends[0]);
  taken = stream.size() - left;
  return got;
}

void check_one_line(const std::optional<std::string>& fault) {
  if (fault && (fault->empty() || fault->find('\n') != std::string::npos)) {
    std::abort();  // a refusal is one line that names its cause
  }
}

// The memory reader's fault as a reader without the size says it: where
// the size counts the bytes past the records, "more follows" does.
std::string without_size(const std::string& fault) {
  constexpr std::string_view past = " follow the records: ";
  constexpr std::string_view one_past = " follows the records: ";
  if (!fault.empty() && fault[0] >= '0' && fault[0] <= '9') {
    for (std::string_view tail : {past, one_past}) {
      std::size_t at = fault.find(tail);
      if (at != std::string::npos) {
        return "more follows the records: " + fault.substr(at + tail.size());
      }
    }
  }
  return fault;
}

// Both read well, or both fail with the same cause once the count of
// what followed the records, which a pipe cannot know, is left out.
bool same_cause(const std::optional<std::string>& piped, const std::optional<std::string>& whole) {
  if (!piped || !whole) {
    return !piped && !whole;
  }
  return *piped == without_size(*whole);
}

std::uint32_t u32_at(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// The most bytes a reader without the size may take: the magic, the
// header, the records its count holds at their longest, what follows them,
// and one more.
std::uint64_t most_taken(const std::vector<unsigned char>& stream) {
  constexpr std::size_t version_at = recording_magic_size;
  if (stream.size() < version_at + 4 || u32_at(stream, version_at) != 1) {
    // Version 2: the header's length, then self and count.
    constexpr std::size_t length_at = version_at + 4;
    constexpr std::size_t count_at = length_at + 8;
    if (stream.size() < count_at + 4) {
      return stream.size();
    }
    std::uint64_t header = length_at + 4 + std::uint64_t{u32_at(stream, length_at)};
    constexpr std::uint64_t longest_record = 4 + recorded_record_length_limit;
    return header + u32_at(stream, count_at) * longest_record + 4 + 1;
  }
  constexpr std::size_t count_at = recording_magic_size + 2 * sizeof(std::uint32_t);
  constexpr std::uint64_t header = count_at + sizeof(std::uint32_t);
  constexpr std::uint64_t longest_record = 9 * sizeof(std::uint32_t) + 2 * recorded_text_limit;
  if (stream.size() < header) {
    return stream.size();
  }
  return header + u32_at(stream, count_at) * longest_record + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::size_t chunk_count = data[0];
  std::size_t plan_size = 1 + 2 * chunk_count;
  if (size < plan_size) {
    return 0;
  }
  std::vector<std::size_t> chunks;
  for (std::size_t i = 0; i < chunk_count; ++i) {
    chunks.push_back(1 + (data[1 + 2 * i] | (static_cast<std::size_t>(data[2 + 2 * i]) << 8)));
  }
  std::vector<unsigned char> stream(recording_magic_size + size - plan_size);
  std::copy(recording_magic, recording_magic + recording_magic_size, stream.begin());
  std::copy(data + plan_size, data + size, stream.begin() + recording_magic_size);

  outcome expected = read_in_memory(stream);
  if (chunks.empty()) {
    outcome got = read_regular_file(stream);
    check_one_line(got.fault);
    if (got.fault != expected.fault || got.records != expected.records) {
      std::abort();  // a regular file reads as its bytes in memory do
    }
    return 0;
  }
  std::size_t taken = 0;
  outcome got = read_pipe(stream, chunks, taken);
  check_one_line(got.fault);
  if (!same_cause(got.fault, expected.fault)) {
    std::abort();  // the same cause, found in the same record
  }
  if (!expected.records.empty() && got.records != expected.records) {
    std::abort();  // where the count fits, the same records reach the sink
  }
  if (taken > most_taken(stream) || (!got.fault && taken != stream.size())) {
    std::abort();  // nothing read past the limit; a whole recording read to its end
  }
  return 0;
}
