#include "snapshot/origin.h"

recording_origin replayed_origin;
