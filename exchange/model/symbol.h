// Symbol: the name of one market on one exchange ("ba-sp.BTCUSDT").
#pragma once

#include <string>
#include <string_view>

#include "exchange/model/db_value.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"

namespace exchange {

struct Symbol {
  std::string Ex;    // exchange key, such as "ba-sp"
  std::string Name;  // the connector's unified market name, such as "BTCUSDT"

  Symbol() = default;
  Symbol(std::string ex, std::string name) : Ex(std::move(ex)), Name(std::move(name)) {}

  // "", "BTCUSDT" (no exchange key), or "ba-sp.BTCUSDT".
  std::string String() const;
  bool IsEmpty() const { return Ex.empty() && Name.empty(); }

  // Reads the JSON text of a symbol: quotes and white space around it are
  // stripped and the rest split at the first "."; no "." is
  // "invalid symbol %v" with the input as given.
  Error UnmarshalJSON(std::string_view raw);

  DBValue ToDB() const { return Ex + "." + Name; }
  // Nothing leaves the symbol unchanged; texts are split as in JSON.
  Error FromDB(const DBValue& v);

  friend bool operator==(const Symbol&, const Symbol&) = default;
  friend auto operator<=>(const Symbol&, const Symbol&) = default;
};

// Every symbol of an exchange, for monitor registration.
inline const Symbol SymbolAll{"*", "*"};

// Splits at the first "."; without one the whole text is the name.
Symbol ParseSymbol(std::string_view text);

// JSON form: always exchange key "." name, so the empty symbol is ".".
void to_json(Json& j, const Symbol& s);
// Reads the string form; other JSON kinds are read through their text.
void from_json(const Json& j, Symbol& s);

}  // namespace exchange
