// Fuzzes the bootstrap configuration a worker sends (JSON text) the way the
// runner takes it: the bootstrap handler parses it, each exchange gets its
// start configuration (the default streams overlaid by the exchange's
// entry) and the bootstrapper starts a real Binance spot connector with it,
// wallet side included when the entry enables it, against a loopback
// server; TARNWELL_ENDPOINTS points the connector there, as the host does.
// What must hold: an accepted configuration is a JSON object that reads
// back equal from its text; each start configuration is the shallow merge;
// the unknown exchange named after it fails the bootstrap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exchange/binance/binance.h"
#include "exchange/endpoints.h"
#include "exchange/factory.h"
#include "exchange/market.h"
#include "fuzz/binance_fixture.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/loopback_http.h"
#include "runner/bootstrap.h"
#include "runner/proto/runner_service.h"

namespace {

using exchange::Json;
using exchange::ValueMap;
using fuzzing::Check;

void CheckStartConfig(const ValueMap& config, const std::string& key) {
  const Json start = runner::StartConfig(config, key).AsJson();
  const Json* entry = config.Find(key);
  const bool overlay = entry && entry->is_object();
  for (const char* stream : {"ticker", "kline", "depth"}) {
    if (overlay && entry->contains(stream)) continue;
    Check(start.value(stream, Json()) == Json{{"enabled", 1}}, "default stream", start.dump());
  }
  if (!overlay) return;
  for (const auto& [name, value] : entry->items()) {
    Check(start.contains(name) && start[name] == value, "entry not copied whole", name);
  }
}

struct Env {
  Env() {
    fuzzing::QuietLogs();
    fuzzing::ServeBinance(http, exchange::binance::BinanceSpotConf);
    std::string overrides = R"({"ba-sp": {"BaseURL": ")" + http.Url() +
                            R"(", "MarketWs": "ws://127.0.0.1:9/stream",)"
                            R"( "NotifyWs": "ws://127.0.0.1:9/ws"}})";
    if (exchange::Error err = exchange::Endpoints().Apply(overrides)) {
      fuzzing::Fault("endpoints", err.Message());
    }
  }
  fuzzing::LoopbackHttp http;
  std::shared_ptr<exchange::Market> market =
      exchange::Market::New(std::chrono::seconds(1), std::chrono::seconds(3));
  runner::Bootstrapper bootstrapper{market, exchange::Markets};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  runner::BootstrapArg arg;
  arg.set_config(std::string(reinterpret_cast<const char*>(data), size));
  arg.add_exchanges("ba-sp");
  arg.add_symbols("xx-yy.BTCUSDT");
  bool reached = false;
  exchange::Error err = runner::HandleBootstrap(
      arg, [&](const std::vector<std::string>& exchanges, const ValueMap& config) {
        reached = true;
        Check(config.AsJson().is_object(), "configuration is not an object", config.String());
        auto again = ValueMap::Parse(config.String());
        Check(again.ok() && *again == config, "configuration does not read back",
              config.String());
        Check(exchanges == std::vector<std::string>{"ba-sp", "xx-yy"}, "exchange list");
        for (const std::string& key : exchanges) CheckStartConfig(config, key);
        return env.bootstrapper.Run(exchanges, config);
      });
  if (reached) Check(static_cast<bool>(err), "unknown exchange bootstrapped");
  return 0;
}
