// The OS/2 snapshot call answered from a test's bytes: a layer's
// DosQProcStatus, in a file of its own, so that a program or a fuzz
// target with a layer of its own never links this one.
#include <cstring>

#include "platform/doscalls.h"
#include "snapshot/os2_snapshot.h"
#include "snapshot/proc_table.h"
#include "table_fixture.h"

namespace {

// The buffer the next call answers with.
const unsigned char* given_bytes = nullptr;

}  // namespace

std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size) {
  std::memcpy(buffer, given_bytes, size);
  return 0;
}

void build_table_from(const unsigned char* bytes) {
  reset_proc_table();
  given_bytes = bytes;
  take_os2_snapshot();
  count_children();  // as the driver does after a layer's snapshot
}
