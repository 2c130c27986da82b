// Endpoint overrides from the environment.
#include "exchange/endpoints.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace exchange {
namespace {

// An address, as opposed to a path such as "/api/v3/order".
bool IsAddress(std::string_view name, std::string_view value) {
  return name.ends_with("URL") || name.ends_with("Ws") || value.find("://") != value.npos;
}

// The lower-case host of "scheme://user@host:port/path".
std::string HostOf(std::string_view address) {
  size_t start = address.find("://");
  if (start == address.npos) return "";
  std::string_view rest = address.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != rest.npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    rest = rest.substr(1, rest.find(']') - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host(rest);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return tolower(c); });
  return host;
}

// Only web and WebSocket addresses; the plain ones only for hosts other than
// the exchanges' own (fakes, simulators, test networks), since signed
// requests and listen keys would cross the network readable by anyone.
Error CheckAddress(const std::string& where, const std::string& value,
                   const std::set<std::string>& exchange_hosts) {
  bool secure = value.starts_with("https://") || value.starts_with("wss://");
  bool plain = value.starts_with("http://") || value.starts_with("ws://");
  if (!secure && !plain) {
    return Errorf("%v: %v must be an http(s):// or ws(s):// address, not %q", kEndpointsVariable,
                  where, value);
  }
  if (plain && exchange_hosts.count(HostOf(value))) {
    return Errorf("%v: %v must use https:// or wss:// for the exchange's own host %v",
                  kEndpointsVariable, where, HostOf(value));
  }
  return {};
}

}  // namespace

EndpointRegistry& Endpoints() {
  static EndpointRegistry registry;
  return registry;
}

void EndpointRegistry::Add(const std::string& key, const Fields& fields) {
  for (const auto& [name, field] : fields) {
    records_[key][name] = field;
    // Registered values are the exchanges' real addresses.
    if (std::string host = HostOf(*field); !host.empty()) exchange_hosts_.insert(host);
  }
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
      std::string text = value.get<std::string>();
      if (IsAddress(name, text)) {
        if (Error bad = CheckAddress(key + "." + name, text, exchange_hosts_)) return bad;
      }
      changes.emplace_back(field->second, std::move(text));
    }
  }
  for (auto& [field, value] : changes) *field = std::move(value);
  return {};
}

}  // namespace exchange
