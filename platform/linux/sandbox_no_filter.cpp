// Step 1 of the sandbox in a build without libseccomp: no new privileges,
// and no system-call filter. Step 2, Landlock, is the same as in a build
// with the filter.
#include "platform/sandbox.h"

#include <sys/prctl.h>

void restrict_to_reading(bool /*may_open*/) {
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

void restrict_to_recording(int /*directory_fd*/, int /*file_fd*/) {
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}
