// The recorder's first step: its filter names the descriptors of its
// folder and its new file, known only when it runs, so it is built then.
#include <fcntl.h>
#include <sys/prctl.h>

#include <initializer_list>

#include "platform/linux/sandbox_rules.h"
#include "platform/sandbox.h"

void restrict_to_recording(int directory_fd, int file_fd) {
  (void)prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  scmp_filter_ctx filter = reading_filter(true);
  if (filter == nullptr) {
    return;
  }
  allow_writes_to(filter, file_fd);
  auto directory = static_cast<scmp_datum_t>(directory_fd);
  for (int fd : {file_fd, directory_fd}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fsync), 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd)));
  }
  for (int call : {SCMP_SYS(renameat), SCMP_SYS(renameat2)}) {
    (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 2, SCMP_A0(SCMP_CMP_EQ, directory),
                           SCMP_A2(SCMP_CMP_EQ, directory));
  }
  (void)seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(unlinkat), 2,
                         SCMP_A0(SCMP_CMP_EQ, directory), SCMP_A2(SCMP_CMP_EQ, 0));
  (void)seccomp_load(filter);  // a kernel without seccomp: the run goes on
  seccomp_release(filter);
}
