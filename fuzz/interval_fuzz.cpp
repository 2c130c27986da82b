// Fuzzes the interval parser: every accepted text must read back from its
// own interval text as the same length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/model/interval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = exchange::StringInterval(text);
  if (!d.ok()) return 0;
  auto again = exchange::StringInterval(exchange::IntervalString(*d));
  if (!again.ok() || *again != *d) std::abort();
  return 0;
}
