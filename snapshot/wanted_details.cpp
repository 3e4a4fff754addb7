/*
 * Defines the one details_wanted object that its header declares.
 */
#include "snapshot/wanted_details.h"

wanted_details details_wanted;
