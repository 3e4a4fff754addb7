// Run when the programs are built: writes the readers' two seccomp
// filters (sandbox_rules.cpp), as libseccomp builds them for this
// machine's architecture, into a header of BPF instructions.
//   export_reading_filters HEADER
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "platform/linux/sandbox_rules.h"

namespace {

// The filter's BPF, as seccomp_export_bpf writes it: 8 bytes an instruction.
bool exported(bool may_open, std::vector<unsigned char>& bytes) {
  scmp_filter_ctx filter = reading_filter(may_open);
  std::FILE* scratch = std::tmpfile();
  bool done = filter != nullptr && scratch != nullptr &&
              seccomp_export_bpf(filter, fileno(scratch)) == 0 && std::fflush(scratch) == 0;
  if (done) {
    // The export wrote through the descriptor, which shares its offset with the stream and now
    // stands at the end; without the rewind nothing would be read back.
    std::rewind(scratch);
    for (int byte = std::fgetc(scratch); byte != EOF; byte = std::fgetc(scratch)) {
      bytes.push_back(static_cast<unsigned char>(byte));
    }
  }
  if (scratch != nullptr) {
    (void)std::fclose(scratch);
  }
  seccomp_release(filter);
  // write_filter steps through the bytes eight at a time without a bounds check of its own, so a
  // partial last instruction must be refused here.
  return done && !bytes.empty() && bytes.size() % 8 == 0;
}

// Starts at the highest byte and shifts it up: the two bytes 20 01 give 0x01, then 0x0120.
unsigned little_endian(const unsigned char* at, int bytes) {
  unsigned value = 0;
  for (int k = bytes - 1; k >= 0; --k) {
    value = (value << 8) | at[k];
  }
  return value;
}

bool write_filter(std::FILE* out, const char* name, bool may_open) {
  std::vector<unsigned char> bytes;
  if (!exported(may_open, bytes)) {
    return false;
  }
  (void)std::fprintf(out, "static sock_filter %s[] = {\n", name);
  // The fields of a sock_filter in order: a two-byte code, the two one-byte jump offsets and a
  // four-byte operand. The bytes 15 00 01 00 02 00 00 00 become {0x0015, 1, 0, 0x00000002}.
  for (std::size_t at = 0; at < bytes.size(); at += 8) {
    (void)std::fprintf(out, "    {0x%04x, %u, %u, 0x%08x},\n", little_endian(&bytes[at], 2),
                       bytes[at + 2], bytes[at + 3], little_endian(&bytes[at + 4], 4));
  }
  (void)std::fprintf(out, "};\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: export_reading_filters HEADER\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  (void)std::fprintf(out,
                     "// Made by export_reading_filters when the programs were built: the\n"
                     "// readers' seccomp filters (sandbox_rules.cpp) as BPF, for one file only.\n"
                     "#pragma once\n\n#include <linux/filter.h>\n\n");
  bool written = write_filter(out, "reading_filter_with_open", true) &&
                 write_filter(out, "reading_filter_without_open", false);
  // The results of the fprintf calls are dropped; the stream's error flag holds any failure among
  // them.
  written = written && std::ferror(out) == 0;
  // fclose comes first in the test so that it runs even after a failure, and because flushing the
  // last buffered text can itself fail. Either way the incomplete header is removed.
  if (std::fclose(out) != 0 || !written) {
    (void)std::fprintf(stderr, "export_reading_filters: cannot export the filters\n");
    (void)unlink(argv[1]);
    return 1;
  }
  return 0;
}
