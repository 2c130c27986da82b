// Client order IDs made by the host itself.
#pragma once

#include <cstdint>
#include <string>

namespace exchange {

// 15 digits: machine number, low 16 bits of the Unix time in milliseconds and
// a 16-bit sequence, each zero-padded to five digits. The machine number is
// the low 16 bits of the CRC-32 of the host name (0 when it cannot be read).
// Safe from any thread: one process-wide lock orders the sequence.
std::string NewOrderID();

// The machine number in use.
uint16_t MachineNumber();

}  // namespace exchange
