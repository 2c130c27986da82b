// ValueMap: a string-keyed map of JSON-like values read with typed getters.
//
// It carries start configurations, order options and free-form account
// information. Getters take slash paths ("ticker/enabled", "wallet/apikey")
// that walk nested objects; a missing step or a value of another kind gives
// the getter's zero value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/model/decimal.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"

namespace exchange {

class ValueMap {
 public:
  ValueMap() : root_(Json::object()) {}
  // A JSON object; anything else gives an empty map.
  explicit ValueMap(Json object);

  // Reads a JSON object text; other JSON kinds are an error.
  static Result<ValueMap> Parse(std::string_view text);

  // The value at the path, or null when a step is missing.
  const Json* Find(std::string_view path) const;
  bool Has(std::string_view path) const { return Find(path) != nullptr; }

  // A number, truncated toward zero; missing or non-numeric values give 0.
  int64_t GetInt(std::string_view path) const;
  double GetFloat(std::string_view path) const;
  // A text; missing or non-text values give "".
  std::string GetString(std::string_view path) const;
  // true, or a nonzero number.
  bool GetBool(std::string_view path) const;
  // A decimal from a text or a number; anything else gives zero.
  Decimal GetDecimal(std::string_view path) const;
  // The object at the path; anything else gives an empty map.
  ValueMap GetMap(std::string_view path) const;

  // Sets the value at the path, creating (or replacing with) objects on the way.
  void Set(std::string_view path, Json value);
  // Copies every value of `other` over this map, merging nested objects.
  void Merge(const ValueMap& other);

  bool Empty() const { return root_.empty(); }
  const Json& AsJson() const { return root_; }
  std::string String() const { return root_.dump(); }

  friend bool operator==(const ValueMap&, const ValueMap&) = default;

 private:
  Json root_;
};

void to_json(Json& j, const ValueMap& m);
// A JSON object or null (an empty map); other kinds throw std::invalid_argument.
void from_json(const Json& j, ValueMap& m);

}  // namespace exchange
