// The streams write the program's own text as it is, to a pipe and to a
// terminal, under both conventions: a UTF-8 letter or a code page 437 line
// byte, in a format or in a formatted argument, is never translated; only
// each LF becomes CR LF under OS/2's. What the reader reads is the
// streams' answer to stream_charset, from which the report takes its
// glyphs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "platform/fatal.h"
#include "platform/locale_text.h"
#include "platform/streams.h"
#include "program_runner.h"

namespace {

struct own_text_case {
  const char* title;
  text_conventions conventions;
  bool terminal;
  const char* expected;
  text_charset charset;
};

void PrintTo(const own_text_case& c, std::ostream* os) {
  *os << c.title;
}

const char native_text[] = "Caf\xC3\xA9 \xC3\xA9t\xC3\xA9 \xB3\xC4\n\xDA\xC4\xBF\n";
const char os2_text[] = "Caf\xC3\xA9 \xC3\xA9t\xC3\xA9 \xB3\xC4\r\n\xDA\xC4\xBF\r\n";

// Where the child writes: a memory file, or a raw pseudo-terminal (raw, so
// that it adds no CR of its own) read from its master side.
struct sink {
  int write_fd;
  int read_fd;
};

sink make_sink(bool terminal) {
  if (!terminal) {
    int fd = memfd_create("own-text", 0);
    return {fd, fd};
  }
  test_support::raw_terminal pty = test_support::open_raw_terminal();
  return {pty.slave, pty.master};
}

std::string read_all_of(const sink& s, bool terminal) {
  std::string bytes;
  char chunk[4096];
  ssize_t got = 0;
  if (terminal) {
    close(s.write_fd);  // the master then reads to the end and fails with EIO
    while ((got = read(s.read_fd, chunk, sizeof chunk)) > 0) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  } else {
    for (off_t at = 0; (got = pread(s.read_fd, chunk, sizeof chunk, at)) > 0; at += got) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
  }
  close(s.read_fd);
  return bytes;
}

class own_text : public ::testing::TestWithParam<own_text_case> {};

TEST_P(own_text, goes_out_as_written) {
  const own_text_case& c = GetParam();
  // The whole test program reads C.UTF-8 (locale_text_properties_test.cpp).
  ASSERT_EQ(user_charset(), locale_charset::utf8);
  sink s = make_sink(c.terminal);
  pid_t child = fork();
  if (child == 0) {
    dup2(s.write_fd, STDOUT_FILENO);
    set_stream_conventions(c.conventions);
    stream_printf(standard_output, "Caf\xC3\xA9 %s\n", "\xC3\xA9t\xC3\xA9 \xB3\xC4");
    stream_write(standard_output, "\xDA\xC4\xBF\n", 4);
    // The status tells the parent what the streams say the reader reads.
    end_program(static_cast<int>(stream_charset(standard_output)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(read_all_of(s, c.terminal), c.expected);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.charset));
}

INSTANTIATE_TEST_SUITE_P(
    cases, own_text,
    ::testing::Values(own_text_case{"native_to_a_file", text_conventions::native, false,
                                    native_text, text_charset::utf8},
                      own_text_case{"native_on_a_terminal", text_conventions::native, true,
                                    native_text, text_charset::utf8},
                      own_text_case{"os2_to_a_file", text_conventions::os2, false, os2_text,
                                    text_charset::code_page_437},
                      own_text_case{"os2_on_a_utf8_terminal", text_conventions::os2, true, os2_text,
                                    text_charset::utf8}),
    [](const ::testing::TestParamInfo<own_text_case>& info) { return info.param.title; });

}  // namespace
