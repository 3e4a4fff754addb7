/*
 * Gives the program its single shared origin and start clock, both initially unset.
 */
#include "snapshot/origin.h"

recording_origin replayed_origin;
start_clock snapshot_start_clock;
