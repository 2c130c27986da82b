// Kinds and texts of database values.
#include "exchange/model/db_value.h"

#include "log/format.h"

namespace exchange {

std::string DBTypeName(const DBValue& v) {
  static const char* const kNames[] = {"<nil>", "string", "int64", "float64", "bool", "[]uint8"};
  return kNames[v.index()];
}

std::string DBValueText(const DBValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
          return "<nil>";
        } else {
          return logging::Text(x);
        }
      },
      v);
}

}  // namespace exchange
