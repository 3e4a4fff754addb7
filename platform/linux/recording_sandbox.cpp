// The recorder's two processes: their filters name descriptors and a
// process known only when it runs, so they are built then, with
// libseccomp, from the rules the readers' filters are built from.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "platform/linux/sandbox_rules.h"
#include "platform/locale_text.h"
#include "platform/sandbox.h"

namespace {

void load(scmp_filter_ctx filter) {
  if (filter == nullptr) {
    return;
  }
  (void)seccomp_load(filter);  // a kernel without seccomp: the run goes on
  seccomp_release(filter);
}

// Each process may end as a signal ends it: put the handler of a signal
// it handles back to the default and signal itself.
void allow_ending_by_signal(scmp_filter_ctx filter) {
  for (int signal_number : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(rt_sigaction), 1,
                           int_argument(0, signal_number));
  }
  for (int call : {SCMP_SYS(rt_sigprocmask), SCMP_SYS(getpid), SCMP_SYS(gettid)}) {
    allow(filter, call);
  }
  int self = getpid();
  for (int call : {SCMP_SYS(kill), SCMP_SYS(tgkill)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, int_argument(0, self));
  }
}

// What the recorder does once its scanner runs: it waits for it or ends
// it, sets the temporary file's owner and mode, syncs it and the
// directory, names the file within the directory, renames it, removes it.
void allow_replacing(scmp_filter_ctx filter, int directory_fd, int file_fd, int scanner_pid) {
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 2, int_argument(0, scanner_pid),
                         int_argument(1, SIGKILL));
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(wait4), 1, int_argument(0, scanner_pid));
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(waitid), 2, int_argument(0, P_PID),
                         int_argument(1, scanner_pid));
  for (int call : {SCMP_SYS(fchown), SCMP_SYS(fchmod), SCMP_SYS(fsync)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, int_argument(0, file_fd));
  }
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fsync), 1, int_argument(0, directory_fd));
  // A name for the unnamed file: by its descriptor, or through its link
  // in /proc/self/fd where the kernel refuses the descriptor alone.
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(linkat), 3, int_argument(0, file_fd),
                         int_argument(2, directory_fd), int_argument(4, AT_EMPTY_PATH));
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(linkat), 3, int_argument(0, AT_FDCWD),
                         int_argument(2, directory_fd), int_argument(4, AT_SYMLINK_FOLLOW));
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(renameat), 2,
                         int_argument(0, directory_fd), int_argument(2, directory_fd));
  for (int flags : {0, static_cast<int>(RENAME_NOREPLACE)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(renameat2), 3,
                           int_argument(0, directory_fd), int_argument(2, directory_fd),
                           int_argument(4, flags));
  }
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(unlinkat), 2,
                         int_argument(0, directory_fd), int_argument(2, 0));
}

// The real time around the scan and the time since boot at its start, for
// the recording's header. The vDSO answers both without a call where the
// kernel's clock source allows it; elsewhere (a virtual machine's clock,
// a kernel without the vDSO) the C library makes the call.
void allow_reading_the_scan_clocks(scmp_filter_ctx filter) {
  for (int clock : {CLOCK_REALTIME, CLOCK_BOOTTIME}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clock_gettime), 1,
                           int_argument(0, clock));
  }
}

}  // namespace

void restrict_to_scanning(int output_fd) {
  prepare_locale_text();
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  scmp_filter_ctx filter = refusing_filter();
  if (filter == nullptr) {
    return;
  }
  allow_common(filter);
  allow_opening_for_reading(filter);
  allow_writes_to(filter, output_fd);
  allow_threads(filter);
  if (output_fd != STDERR_FILENO) {
    allow_writes_to(filter, STDERR_FILENO);
  }
  allow_ending_by_signal(filter);
  allow_reading_the_scan_clocks(filter);
  load(filter);
}

void restrict_to_replacing(int directory_fd, int file_fd, int scanner_pid) {
  // Landlock first: this filter does not let the process add rules.
  close_file_system_but(directory_fd);
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  scmp_filter_ctx filter = refusing_filter();
  if (filter == nullptr) {
    return;
  }
  for (int call : {SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx),
                   SCMP_SYS(exit_group), SCMP_SYS(exit), SCMP_SYS(rt_sigreturn)}) {
    allow(filter, call);
  }
  allow_memory(filter);
  allow_waiting(filter);
  allow_asking_position(filter);
  allow_writes_to(filter, STDERR_FILENO);
  allow_ending_by_signal(filter);
  allow_replacing(filter, directory_fd, file_fd, scanner_pid);
  load(filter);
}
