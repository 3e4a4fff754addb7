// The small desktop that the end-to-end cases, the fuzz seeds and the
// example snapshot share.
#pragma once

#include <string>

#include "program_runner.h"
#include "snapshot_builder.h"

namespace test_support {

// A small desktop: the shell, two command prompts, an editor with a helper.
// Delivered in pid order but for the program started from the first prompt.
inline snapshot desktop() {
  return snapshot{{
                      {0x01, 0x00, 1, {blocked(), ready()}, 1},
                      {0x02, 0x01, 2, {blocked(), blocked()}, 0},
                      {0x05, 0x01, 3, {blocked()}, 4},
                      {0x0a, 0x05, 4, {running()}, 4},
                      {0x06, 0x01, 3, {blocked()}, 5},
                      {0x07, 0x06, 5, {blocked(), other(0x0003)}, 5},
                      {0x08, 0x07, 6, {ready(), ready(), blocked()}, 5},
                      {0x0c, 0x01, 7, {blocked()}, 1},
                  },
                  {
                      {1, "C:\\OS2\\PMSHELL.EXE"},
                      {2, "C:\\OS2\\HARDERR.EXE"},
                      {3, "C:\\OS2\\CMD.EXE"},
                      {4, "C:\\TOOLS\\ZORVEL.EXE"},
                      {5, "D:\\apps\\editor.exe"},
                      {6, "D:\\apps\\helper.exe"},
                      {7, "C:\\OS2\\PMSPOOL.EXE"},
                  }};
}

// What standard error holds: the banner, then `rest` with each LF as CR LF.
inline std::string banner_then(const std::string& rest) {
  std::string text = expected("banner.err");
  for (char c : rest) {
    text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return text;
}

}  // namespace test_support
