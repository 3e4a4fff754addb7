// zorvel-snapshot's two halves. The scanner reads /proc and writes the
// recording to one descriptor it is given. The recorder proper owns
// FILE's directory and the new file there: it starts the scanner in a
// process of its own, and puts what the scanner wrote in place of FILE.
#pragma once

// The name the recorder's messages start with, whatever name it was run by.
inline constexpr char recorder_name[] = "zorvel-snapshot";

// Scans this machine's processes under the scanner's sandbox and writes
// the recording to `output_fd`, which `output_name` names in messages.
// Every other descriptor but standard error is closed first.
// The exit status: 0 when the whole recording was written, 1 after a
// message, which is delivered before scan_into returns.
int scan_into(int output_fd, const char* output_name);

// Records into the file `path`, replacing it whole or not at all; the
// exit status. A signal that ends the run ends it after the new file is
// removed.
int record_into_file(const char* path);
