// Fuzzes the symbol readers: text, JSON text and database text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exchange/model/symbol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  exchange::Symbol s = exchange::ParseSymbol(text);
  if (exchange::ParseSymbol(s.Ex + "." + s.Name) != s && !s.Ex.empty()) std::abort();
  (void)s.UnmarshalJSON(text);
  (void)s.FromDB(exchange::DBValue{text});
  return 0;
}
