// Endpoint overrides from the environment.
#include "exchange/endpoints.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace exchange {

EndpointRegistry& Endpoints() {
  static EndpointRegistry registry;
  return registry;
}

void EndpointRegistry::Add(const std::string& key, const Fields& fields) {
  for (const auto& [name, field] : fields) records_[key][name] = field;
}

Error EndpointRegistry::Apply(std::string_view json_text) {
  nlohmann::json overrides = nlohmann::json::parse(json_text, nullptr, false);
  if (overrides.is_discarded()) return Errorf("%v is not valid JSON", kEndpointsVariable);
  if (!overrides.is_object()) return Errorf("%v must be a JSON object", kEndpointsVariable);
  // Check everything first, so that a bad entry changes nothing.
  std::vector<std::pair<std::string*, std::string>> changes;
  for (const auto& [key, fields] : overrides.items()) {
    auto record = records_.find(key);
    if (record == records_.end()) {
      return Errorf("%v: unknown exchange key %q", kEndpointsVariable, key);
    }
    if (!fields.is_object()) {
      return Errorf("%v: the entry of %v must be a JSON object", kEndpointsVariable, key);
    }
    for (const auto& [name, value] : fields.items()) {
      auto field = record->second.find(name);
      if (field == record->second.end()) {
        return Errorf("%v: unknown field %q of %v", kEndpointsVariable, name, key);
      }
      if (!value.is_string()) {
        return Errorf("%v: the value of %v.%v must be text", kEndpointsVariable, key, name);
      }
      changes.emplace_back(field->second, value.get<std::string>());
    }
  }
  for (auto& [field, value] : changes) *field = std::move(value);
  return {};
}

}  // namespace exchange
