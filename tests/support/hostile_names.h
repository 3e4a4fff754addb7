// File names that would act on a terminal if a message echoed them raw,
// and how a message shows each: every control byte (C0, DEL, and C1 in a
// UTF-8 locale) and every format character as '?', as process names show.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct hostile_name {
  const char* what;
  std::string name;    // a valid file name: no '/', no NUL
  const char* locale;  // LC_ALL for the run
  std::string shown;   // what the message holds in its place
};

inline std::vector<hostile_name> hostile_names() {
  return {
      {"a title escape", "x\x1b]2;PWNED\x07.snap", "C", "x?]2;PWNED?.snap"},
      {"a line of its own", "a\nzorvel: done\r", "C", "a?zorvel: done?"},
      {"a tab and DEL", "t\tb\x7f", "C", "t?b?"},
      {"a C1 CSI, in UTF-8",
       "csi\xc2\x9b"
       "31m",
       "C.UTF-8", "csi?31m"},
      {"a C1 CSI, in the C locale",
       "csi\xc2\x9b"
       "31m",
       "C", "csi??31m"},
      {"a right-to-left override, in UTF-8",
       "rlo\xe2\x80\xae"
       "pans.exe",
       "C.UTF-8", "rlo?pans.exe"},
  };
}

// Whether `text` holds a control byte other than LF: C0, DEL, or a C1
// control as UTF-8 encodes it.
inline bool holds_control_byte(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    bool c1 = byte == 0xC2 && i + 1 < text.size() &&
              static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) {
      return true;
    }
  }
  return false;
}

}  // namespace test_support
