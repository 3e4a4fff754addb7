// A program started in the background, with a pipe to its standard input
// and one from its standard output, ended when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

class child_process {
 public:
  explicit child_process(const std::vector<std::string>& argv);
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  ~child_process();

  pid_t pid() const { return pid_; }
  // The write end of the pipe to its standard input, until finish().
  int input() const { return to_child_; }
  // One line of its output, without the line end ("" at its end).
  std::string read_line();
  // Closes its standard input and waits for it to end; the exit status.
  int finish();

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// The state letter in /proc/PID/stat, or '?' when there is none.
char process_state(pid_t pid);

}  // namespace test_support
