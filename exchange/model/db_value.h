// A value read from or written to a database column, for the model types that
// have a database form (Symbol, Duration).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace exchange {

// Nothing (null), a text, an integer, a float, a flag or bytes.
using DBValue =
    std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<uint8_t>>;

// The kind of a value as error texts name it ("int64", "float64", ...).
std::string DBTypeName(const DBValue& v);
// The value's natural text ("<nil>" for nothing).
std::string DBValueText(const DBValue& v);

}  // namespace exchange
