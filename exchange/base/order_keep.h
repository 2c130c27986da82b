// How long a finished order stays in a connector's order cache.
#pragma once

#include <chrono>

namespace exchange::base {

// Time after its last update that a finished order stays in the order cache
// (default six hours). The host sets it once at start, before any connector
// is made; each base reads it when made.
void SetOrderKeep(std::chrono::nanoseconds keep);
std::chrono::nanoseconds OrderKeep();

}  // namespace exchange::base
