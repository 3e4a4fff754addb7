// What a run shows of each process beyond the listing's fields. The
// driver sets it from the command line before the layer prepares its
// snapshot: a layer reads only what is wanted (the live scan pays for a
// command line only with -a), and refuses a source that does not hold it.
#pragma once

struct wanted_details {
  bool users = false;          // -u: each process's effective user
  bool command_lines = false;  // -a: each process's command line
  // --json: each process's name and full name as their bytes, beside the
  // printable copies that the listing shows and sorts by.
  bool names_as_bytes = false;
};

extern wanted_details details_wanted;
