// Step 1 of the sandbox in a build without libseccomp: no new privileges,
// and no system-call filter. Step 2, Landlock, is the same as in a build
// with the filter.
#include "platform/sandbox.h"

#include <sys/prctl.h>

#include "platform/locale_text.h"

// The locale's conversions load files of their own, which Landlock
// would refuse later: they are set up first, as in the filtered build.
void restrict_to_reading(bool /*may_open*/) {
  prepare_locale_text();
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

void restrict_to_scanning(int /*output_fd*/) {
  prepare_locale_text();
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

void restrict_to_replacing(int directory_fd, int /*file_fd*/, int /*scanner_pid*/) {
  close_file_system_but(directory_fd);
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}
