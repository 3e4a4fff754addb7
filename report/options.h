// The report's settings, which the driver sets from the command line.
#pragma once

extern bool sort_by_name;    // rows by module name; cleared by -n
extern bool show_paths;      // full module names under the rows; set by -p
extern bool draw_tree;       // the tree below process 1; set by -t
extern bool show_arguments;  // each process's command line; set by -a
extern bool write_json;      // one JSON document instead of the listing and the tree; -J, --json
