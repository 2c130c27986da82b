// ValueMap getters over an ordered JSON object.
#include "exchange/model/value_map.h"

#include "exchange/model/json_parse.h"

#include <stdexcept>

namespace exchange {
namespace {

void MergeInto(Json& dst, const Json& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    // A missing key is created here as null, which is not an object, so the new value is simply
    // assigned. Nested merging happens only when both sides are objects: {"enabled":1} merged with
    // {"enabled":0,"limit":5} gives {"enabled":0,"limit":5}.
    Json& slot = dst[it.key()];
    if (slot.is_object() && it.value().is_object()) {
      MergeInto(slot, it.value());
    } else {
      slot = it.value();
    }
  }
}

}  // namespace

ValueMap::ValueMap(Json object) : root_(object.is_object() ? std::move(object) : Json::object()) {}

Result<ValueMap> ValueMap::Parse(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j.ok()) return Errorf("invalid JSON object: %v", text);
  if (!j->is_object()) return Errorf("JSON value is not an object: %v", text);
  return ValueMap(std::move(j).value());
}

const Json* ValueMap::Find(std::string_view path) const {
  const Json* at = &root_;
  while (true) {
    size_t slash = path.find('/');
    // Without a slash, substr(0, npos) takes the rest of the path, which makes it the last key. A
    // key that itself contains "/" cannot be reached.
    std::string_view key = path.substr(0, slash);
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    // The pointer leads into root_ and not to a copy, so callers must not keep it across a change
    // to the map.
    at = &*it;
    if (slash == std::string_view::npos) return at;
    path.remove_prefix(slash + 1);
  }
}

int64_t ValueMap::GetInt(std::string_view path) const {
  const Json* v = Find(path);
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return 0;
}

double ValueMap::GetFloat(std::string_view path) const {
  const Json* v = Find(path);
  return v != nullptr && v->is_number() ? v->get<double>() : 0;
}

std::string ValueMap::GetString(std::string_view path) const {
  const Json* v = Find(path);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool ValueMap::GetBool(std::string_view path) const {
  const Json* v = Find(path);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_number() && v->get<double>() != 0;
}

Decimal ValueMap::GetDecimal(std::string_view path) const {
  const Json* v = Find(path);
  Decimal d;
  if (v == nullptr || !(v->is_string() || v->is_number())) return d;
  // A number goes through its JSON text, so 0.1 is read from the characters "0.1" and not from its
  // binary value. Strings are passed without quotes.
  Error err = d.UnmarshalJSON(v->is_string() ? v->get_ref<const std::string&>() : v->dump());
  return err ? Decimal() : d;
}

ValueMap ValueMap::GetMap(std::string_view path) const {
  const Json* v = Find(path);
  // The result is a copy; setting values in it does not change this map.
  return v != nullptr && v->is_object() ? ValueMap(*v) : ValueMap();
}

void ValueMap::Set(std::string_view path, Json value) {
  Json* at = &root_;
  while (true) {
    size_t slash = path.find('/');
    // operator[] adds a missing key with a null value, which the steps below overwrite.
    Json& slot = (*at)[std::string(path.substr(0, slash))];
    if (slash == std::string_view::npos) {
      slot = std::move(value);
      return;
    }
    // A value of another kind on the way is discarded: setting "x/z" to 2 in {"x":"y"} gives
    // {"x":{"z":2}}.
    if (!slot.is_object()) slot = Json::object();
    at = &slot;
    path.remove_prefix(slash + 1);
  }
}

void ValueMap::Merge(const ValueMap& other) { MergeInto(root_, other.root_); }

void to_json(Json& j, const ValueMap& m) { j = m.AsJson(); }

void from_json(const Json& j, ValueMap& m) {
  // Null clears whatever m held before.
  if (j.is_null()) {
    m = ValueMap();
    return;
  }
  if (!j.is_object()) throw std::invalid_argument("JSON value is not an object: " + j.dump());
  m = ValueMap(j);
}

}  // namespace exchange
