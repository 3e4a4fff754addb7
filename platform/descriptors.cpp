#include "platform/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

bool is_kept(std::initializer_list<int> kept, int fd) {
  return std::ranges::find(kept, fd) != kept.end();
}

// The smallest kept descriptor at or above `from`, or -1.
int next_kept(std::initializer_list<int> kept, int from) {
  int next = -1;
  for (int fd : kept) {
    if (fd >= from && (next < 0 || fd < next)) {
      next = fd;
    }
  }
  return next;
}

// A close_range for each run of descriptors between the kept ones. False
// when the kernel has no close_range (before 5.9) or a filter of the
// caller's refuses it.
bool close_ranges(std::initializer_list<int> kept) {
  for (int from = 0;;) {
    int next = next_kept(kept, from);
    unsigned last = next < 0 ? ~0U : static_cast<unsigned>(next) - 1;
    if (next != from && close_range(static_cast<unsigned>(from), last, 0) != 0) {
      return false;
    }
    if (next < 0) {
      return true;
    }
    from = next + 1;
  }
}

// Each descriptor that /proc/self/fd lists; false where it cannot be read.
bool close_listed(std::initializer_list<int> kept) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    return false;
  }
  int own = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own && !is_kept(kept, static_cast<int>(fd))) {
      (void)close(static_cast<int>(fd));
    }
  }
  (void)closedir(listing);
  return true;
}

// Every number below the hard limit (on Linux never above fs.nr_open):
// all that the process can have opened, unless the limit was lowered
// after that.
void close_up_to_the_limit(std::initializer_list<int> kept) {
  rlimit limit{};
  (void)getrlimit(RLIMIT_NOFILE, &limit);
  int end = static_cast<int>(std::min<rlim_t>(limit.rlim_max, INT_MAX));
  for (int fd = 0; fd < end; ++fd) {
    if (!is_kept(kept, fd)) {
      (void)close(fd);
    }
  }
}

}  // namespace

void keep_only_descriptors(std::initializer_list<int> kept) {
  if (!close_ranges(kept) && !close_listed(kept)) {
    close_up_to_the_limit(kept);
  }
}
