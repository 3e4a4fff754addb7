// Step 1 of the readers' sandbox: no new privileges and a seccomp
// filter. The filters come built (reading_filters.h, made from
// sandbox_rules.cpp when the programs are built): building one at run
// time with libseccomp took a tenth of a millisecond of every run. Step 2,
// Landlock, is in landlock.cpp.
#include "platform/sandbox.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/locale_text.h"
#include "reading_filters.h"

namespace {

template <std::size_t length>
void load(sock_filter (&program)[length]) {
  static_assert(length <= BPF_MAXINSNS);
  sock_fprog filter{static_cast<unsigned short>(length), program};
  // The kernel would otherwise turn on its speculative store bypass
  // mitigation for a filtered process, which slows every system call;
  // without the filter the process runs without it, and stays so. A
  // kernel that does not know the flag takes the filter without it, and
  // one without seccomp none: the run goes on.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &filter) != 0 &&
      errno == EINVAL) {
    (void)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter);
  }
}

}  // namespace

// The locale's conversions load code of their own, which the filter
// would refuse: they are set up first.
void restrict_to_reading(bool may_open) {
  prepare_locale_text();
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (may_open) {
    load(reading_filter_with_open);
  } else {
    load(reading_filter_without_open);
  }
}
