// The sandbox left out: for the sanitizer build, whose runtimes read
// /proc and make system calls of their own at exit.
#include "platform/sandbox.h"

void restrict_to_reading(bool) {}
void restrict_to_recording(int, int) {}
void close_file_system() {}
void close_file_system_but(int) {}
