// The sandbox left out: for the sanitizer build, whose runtimes read
// /proc and make system calls of their own at exit, for valgrind, and for
// a build configured with -DZORVEL_SANDBOX=OFF.
#include "platform/sandbox.h"

void restrict_to_reading(bool /*may_open*/) {}
void close_file_system() {}
void restrict_to_scanning(int /*output_fd*/) {}
void restrict_to_replacing(int /*directory_fd*/, int /*file_fd*/, int /*scanner_pid*/) {}
void close_file_system_but(int /*directory_fd*/) {}
