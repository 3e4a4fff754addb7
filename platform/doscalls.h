// The two system calls the program relies on. Every layer supplies
// DosGetVersion; a layer that reads an OS/2 status buffer supplies
// DosQProcStatus as well (platform/layer.h). The program is linked with
// exactly one layer.
#pragma once

#include <cstdint>

// Fills *version with the system's version word; the high byte is the major
// version. The result is not examined by the program.
std::uint16_t DosGetVersion(std::uint16_t* version);

// Fills `buffer` (of `size` bytes) with the process status records. Returns 0
// on success and any other value on failure.
std::uint16_t DosQProcStatus(void* buffer, std::uint16_t size);
