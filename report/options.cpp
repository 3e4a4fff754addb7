/*
 * Gives the shared report settings their defaults: a plain listing, sorted by name.
 */
#include "report/options.h"

bool sort_by_name = true;
bool show_paths = false;
bool draw_tree = false;
bool show_arguments = false;
bool write_json = false;
