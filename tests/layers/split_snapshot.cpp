// The split layer's snapshot: three fixed processes, a parent of two.
#include "platform/layer.h"
#include "snapshot/proc_process.h"
#include "snapshot/proc_table.h"

void take_snapshot() {
  add_proc_entry_for(proc_process{1, 0, 1, 0, 0, 1, 0, "/sbin/init", "init"});
  add_proc_entry_for(proc_process{70000, 1, 70000, 1, 0, 3, 0, "/usr/bin/bash", "bash"});
  add_proc_entry_for(proc_process{70001, 1, 70001, 0, 0, 1, 1, "/usr/sbin/cron", "cron"});
  count_children();
}
