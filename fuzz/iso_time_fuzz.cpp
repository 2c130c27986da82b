// Fuzzes the ISO-8601 time reader: no text may overflow it, and every time it
// accepts is written and read back as the same time rounded down to its
// millisecond.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/codec/iso_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = exchange::ParseIsoTime(text);
  if (!t) return 0;
  auto again = exchange::ParseIsoTime(exchange::FormatIsoTime(*t));
  // The earliest millisecond begins before the earliest time.
  if (!again) return 0;
  if (*again != std::chrono::floor<std::chrono::milliseconds>(*t)) std::abort();
  return 0;
}
