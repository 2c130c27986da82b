// Fuzzes the decimal parser: no input may crash it, and every value it
// accepts must read back equal from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/model/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = exchange::Decimal::Parse(text);
  if (!parsed.ok()) return 0;
  auto again = exchange::Decimal::Parse(parsed->String());
  if (!again.ok() || *again != *parsed) std::abort();
  exchange::Decimal json;
  (void)json.UnmarshalJSON(text);
  return 0;
}
