// A test that needs what the machine lacks (a tool, a namespace the kernel
// refuses, a second CPU) skips and says why; where ZORVEL_NO_SKIPS is set,
// as CI sets it, it fails instead, so that a run which left it out cannot
// pass. A test that does not apply to the build (a sanitizer's, or one
// without the sandbox) skips with GTEST_SKIP everywhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_support {

inline bool skips_fail() {
  const char* no_skips = std::getenv("ZORVEL_NO_SKIPS");
  return no_skips != nullptr && *no_skips != '\0' && *no_skips != '0';
}

}  // namespace test_support

// ZORVEL_SKIP_WITHOUT("strace is not installed") or, with more said,
// ZORVEL_SKIP_WITHOUT("unshare is refused here: " << probe.err). Returns
// from the test as GTEST_SKIP does.
#define ZORVEL_SKIP_WITHOUT(why)                                                            \
  do {                                                                                      \
    if (::test_support::skips_fail()) {                                                     \
      GTEST_FAIL() << "cannot run here, and ZORVEL_NO_SKIPS makes that a failure: " << why; \
    }                                                                                       \
    GTEST_SKIP() << why;                                                                    \
  } while (false)
