// Runs a program under a seccomp filter that refuses what an older kernel
// or another file system refuses, so that the recorder's other ways of
// making its new file can be tried on any machine:
//   refusing_kernel WHAT[,WHAT...] PROGRAM [ARGUMENT...]
// where WHAT is
//   tmpfile     openat with O_TMPFILE fails with EOPNOTSUPP, as on a file
//               system without unnamed files;
//   empty-path  linkat with AT_EMPTY_PATH fails with ENOENT, as on a
//               kernel that asks CAP_DAC_READ_SEARCH for it;
//   proc-link   linkat with AT_SYMLINK_FOLLOW fails with ENOENT, as where
//               /proc/self is missing;
//   close-range close_range fails with ENOSYS, as before Linux 5.9;
//   open-directory  openat with O_DIRECTORY fails with ENOENT, as where
//               /proc is not mounted;
//   unshare     unshare fails with EPERM, whatever its flags, as a
//               container's seccomp profile may refuse it.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
#error "refusing_kernel knows x86-64 and AArch64"
#endif

// The kernel's O_TMPFILE bit alone: glibc's __O_TMPFILE includes
// O_DIRECTORY.
constexpr unsigned tmpfile_bit = 020000000;

// The low half of a 64-bit argument, on a little-endian machine.
constexpr unsigned argument_offset(unsigned index) {
  return offsetof(seccomp_data, args) + 8 * index;
}

// Fails `call` with `error` when its argument `index` has a bit of `flag`.
void refuse_when(std::vector<sock_filter>& program, long call, unsigned index, unsigned flag,
                 int error) {
  std::vector<sock_filter> block = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset(index)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
  };
  program.insert(program.end(), block.begin(), block.end());
}

// Fails `call` with `error`, whatever its arguments.
void refuse(std::vector<sock_filter>& program, long call, int error) {
  std::vector<sock_filter> block = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
  };
  program.insert(program.end(), block.begin(), block.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: refusing_kernel WHAT[,WHAT...] PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
  };
  std::istringstream list(argv[1]);
  for (std::string what; std::getline(list, what, ',');) {
    if (what == "tmpfile") {
      refuse_when(program, SYS_openat, 2, tmpfile_bit, EOPNOTSUPP);
    } else if (what == "empty-path") {
      refuse_when(program, SYS_linkat, 4, AT_EMPTY_PATH, ENOENT);
    } else if (what == "proc-link") {
      refuse_when(program, SYS_linkat, 4, AT_SYMLINK_FOLLOW, ENOENT);
    } else if (what == "close-range") {
      refuse(program, SYS_close_range, ENOSYS);
    } else if (what == "open-directory") {
      refuse_when(program, SYS_openat, 2, O_DIRECTORY, ENOENT);
    } else if (what == "unshare") {
      refuse(program, SYS_unshare, EPERM);
    } else {
      std::fprintf(stderr, "refusing_kernel: unknown %s\n", what.c_str());
      return 2;
    }
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::perror("refusing_kernel");
    return 2;
  }
  execv(argv[2], argv + 2);
  std::perror("refusing_kernel");
  return 2;
}
