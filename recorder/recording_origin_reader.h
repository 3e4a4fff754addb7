// Where and when a recording was taken, read by the recorder's scanner
// for the recording's header.
#pragma once

#include <cstdint>

#include "snapshot/recording.h"

// What the header says of the machine and the recorder: uname's host,
// kernel and machine, the boot id, the pid namespace's inode, pid_max,
// the clock ticks a second and the recorder's version. Read before the
// sandbox's first step, which lets the scanner open nothing outside
// /proc's processes and makes none of these calls; what cannot be read
// is left empty or 0.
recording_origin origin_before_scanning();
