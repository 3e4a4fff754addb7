// The layer's one snapshot call: it takes the system's processes into
// proc_table (snapshot/proc_table.h), entries in the order the system
// delivers them, or ends the run with the trace error. Each layer supplies
// it: the OS/2 form reads the status buffer, the Linux form reads /proc.
#pragma once

void take_snapshot();
