// Heap allocations counted by replacing the global allocation functions.
// Linking the testkit_alloc_count library into a program replaces them for
// the whole program, so only tests and benches that count link it.
#pragma once

#include <cstdint>

namespace testkit {

// Allocations (operator new) made by this process so far.
uint64_t Allocations();

}  // namespace testkit
