// Endpoint overrides: how tests, the simulator and test networks reach a
// connector at other addresses than the exchange's real ones.
//
// Every connector registers the text fields of its default endpoint record
// under its exchange keys before main runs. At start-up the host applies the
// environment variable TARNWELL_ENDPOINTS once, a JSON object keyed by
// exchange key whose values are objects of field names and texts, such as
// {"ba-sp": {"BaseURL": "http://127.0.0.1:18080"}}. Connectors created after
// that copy the changed records.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "exchange/model/error.h"

namespace exchange {

inline constexpr const char* kEndpointsVariable = "TARNWELL_ENDPOINTS";

class EndpointRegistry {
 public:
  using Fields = std::map<std::string, std::string*>;

  // Registers (or extends) the replaceable fields of a key's endpoint record.
  void Add(const std::string& key, const Fields& fields);

  // Applies the overrides; an unknown key or field, a value that is not text,
  // an address field (named *URL or *Ws, or holding "://") that is not an
  // http(s):// or ws(s):// address or that sends plain http:// or ws:// to an
  // exchange's own host, or text that is not such a JSON object is an error
  // and changes nothing.
  Error Apply(std::string_view json_text);

 private:
  std::map<std::string, Fields> records_;
  std::set<std::string> exchange_hosts_;  // hosts of the registered (real) addresses
};

// The process-wide registry, usable from static initialisers.
EndpointRegistry& Endpoints();

// Registers fields before main: `const EndpointFields kF("ba-sp", {{"BaseURL", &conf.BaseURL}});`
struct EndpointFields {
  EndpointFields(const std::string& key, const EndpointRegistry::Fields& fields) {
    Endpoints().Add(key, fields);
  }
};

}  // namespace exchange
