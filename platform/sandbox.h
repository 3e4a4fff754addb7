// The programs' sandbox, applied in two steps around the snapshot (by
// the driver for every layer, by the recorder's scanner for itself),
// because a Landlock domain also limits reading other processes' exe
// links: the system calls are limited before the snapshot is read, the
// file system is closed after it. Best effort: where the kernel has no
// seccomp or no Landlock, a step does nothing, and the run goes on as it
// would without.
#pragma once

// Step 1 for the readers, before the first byte of the snapshot is read:
// no new privileges, and only the system calls the rest of the run makes.
// Files may be opened for reading only when `may_open` is true; writes go
// to standard output and standard error only. Anything else fails with
// EPERM.
void restrict_to_reading(bool may_open);

// Step 2, after the snapshot is taken and before the first byte of
// output: no file system at all, for any file not yet open.
void close_file_system();

// Step 2 for the process that replaces a recording: nothing but making
// and removing regular files beneath `directory_fd`. restrict_to_replacing
// applies it; the build without the filter applies it alone.
void close_file_system_but(int directory_fd);

// The recorder works in two processes, so that the one that parses /proc
// cannot change the file system and the one that changes it never reads
// anything from another process.
//
// Each of the two may also put the default action of SIGHUP, SIGINT,
// SIGPIPE and SIGTERM back and signal itself, so that it can end as a
// signal would have ended it.
//
// Step 1 for the scanner, before /proc is read: as
// restrict_to_reading(true), but it writes only to `output_fd` and to
// standard error. Its step 2 is close_file_system().
void restrict_to_scanning(int output_fd);

// The one step of the recorder itself, once the scanner is started: it
// may wait for the process `scanner_pid` or end it, set the owner and
// mode of `file_fd`, sync it and `directory_fd`, link `file_fd` into
// that directory, rename and remove files within it, and write to
// standard error; it opens nothing, and the file system allows nothing
// but making and removing regular files beneath `directory_fd`.
void restrict_to_replacing(int directory_fd, int file_fd, int scanner_pid);
