// Fuzzes TARNWELL_ENDPOINTS: the overrides are applied to a registry of
// records shaped like the connectors' (an exchange's real addresses, paths,
// a key). What must hold: a refused text changes nothing; an accepted one
// sets only texts the input gave, every address it sets is an http(s):// or
// ws(s):// address, and applying it again changes nothing more.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/endpoints.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzing::Check;

struct Record {
  std::string BaseURL = "https://api.binance.com";
  std::string Exchange = "ba-sp";
  std::string Order = "/api/v3/order";
  std::string MarketWs = "wss://stream.binance.com:9443/stream";
  std::string NotifyWs = "wss://stream.binance.com:9443/ws";

  exchange::EndpointRegistry::Fields Fields() {
    return {{"BaseURL", &BaseURL},
            {"Exchange", &Exchange},
            {"Order", &Order},
            {"MarketWs", &MarketWs},
            {"NotifyWs", &NotifyWs}};
  }
};

std::map<std::string, std::string> Snapshot(std::map<std::string, Record>& records) {
  std::map<std::string, std::string> out;
  for (auto& [key, record] : records) {
    for (const auto& [name, field] : record.Fields()) out[key + "." + name] = *field;
  }
  return out;
}

bool IsAddressText(const std::string& v) {
  for (const char* scheme : {"http://", "https://", "ws://", "wss://"}) {
    if (v.rfind(scheme, 0) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzzing::QuietLogs(), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, Record> records{{"ba-sp", {}}, {"ba-uc", {}}};
  records["ba-uc"].BaseURL = "https://fapi.binance.com";
  records["ba-uc"].Exchange = "ba-uc";
  exchange::EndpointRegistry registry;
  for (auto& [key, record] : records) registry.Add(key, record.Fields());
  const auto before = Snapshot(records);

  exchange::Error err = registry.Apply(text);
  const auto after = Snapshot(records);
  if (err) {
    Check(after == before, "a refused override changed a record", text);
    Check(!err.Message().empty(), "refusal without a message", text);
    return 0;
  }
  auto overrides = nlohmann::json::parse(text);
  for (const auto& [where, value] : after) {
    if (value == before.at(where)) continue;
    std::string key = where.substr(0, where.find('.'));
    std::string name = where.substr(where.find('.') + 1);
    Check(overrides.at(key).at(name) == value, "a field took a text not given", where);
    bool address = name.ends_with("URL") || name.ends_with("Ws") ||
                   value.find("://") != std::string::npos;
    if (address) Check(IsAddressText(value), "a non-address accepted", value);
  }
  Check(!registry.Apply(text), "accepted once, refused again", text);
  Check(Snapshot(records) == after, "applying again changed a record", text);
  return 0;
}
