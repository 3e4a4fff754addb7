// A process's command line as -a shows it: its arguments joined by
// spaces, as ps -f and pstree -a show them, made safe for a terminal.
#pragma once

#include <vector>

#include "snapshot/proc_table.h"

// Where a command line starts.
enum class arguments_from {
  program,        // argv[0] on, as the listing's -a line shows it
  after_program,  // the arguments after argv[0], as the tree shows them
};

// Replaces `out` with the command line of `entry` from `from` on: each
// NUL between two arguments a space, the NULs that end it dropped, and
// every character not printable in the locale, or that changes how the
// text around it shows, a '?' (make_printable), so that no byte of it
// reaches the terminal raw; a command line of which only the start was
// kept ends in "...". From argv[0] on, an empty command line (a kernel
// thread's, a zombie's) is the name in brackets, as ps shows it; a name
// already in brackets stays as it is.
void show_command_line(const proc_entry& entry, arguments_from from, std::vector<char>& out);
