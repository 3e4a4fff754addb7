// The programs' sandbox, applied by each layer in two steps, because a
// Landlock domain also limits reading other processes' exe links: the
// system calls are limited before the snapshot is read, the file system
// is closed after it. Best effort: where the kernel has no seccomp or no
// Landlock, a step does nothing, and the run goes on as it would without.
#pragma once

// Step 1 for the readers, before the first byte of the snapshot is read:
// no new privileges, and only the system calls the rest of the run makes.
// Files may be opened for reading only when `may_open` is true; writes go
// to standard output and standard error only. Anything else fails with
// EPERM.
void restrict_to_reading(bool may_open);

// Step 1 for the recorder: as restrict_to_reading(true), and besides it
// may write to, sync and close `file_fd`, and rename and remove files
// within `directory_fd`.
void restrict_to_recording(int directory_fd, int file_fd);

// Step 2, after the snapshot is taken and before the first byte of
// output: no file system at all, for any file not yet open.
void close_file_system();

// Step 2 for the recorder: nothing but making and removing files within
// `directory_fd`, which the rename over the old recording needs.
void close_file_system_but(int directory_fd);
