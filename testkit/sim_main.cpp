// tarnwell-sim: offline fake exchanges on this machine (Binance's spot market
// by default, any registered fake by exchange key), for developing and
// testing workers without network access. Prices move on a seeded random
// walk; orders are matched against the simulated book.
//
// Threads: the main thread waits for SIGINT or SIGTERM (blocked in every
// thread, taken with sigwait); one stepping thread moves the walks of every
// exchange; each fake server has its I/O thread.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/mask.h"
#include "testkit/sim/clock.h"
#include "testkit/sim/walk.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

using sim::Decimal;

constexpr char kUsage[] = R"(Usage: tarnwell-sim [options]

Simulated exchanges on this machine (REST and WebSocket, the subset the
host's connectors use), Binance's spot market by default. Prices move on a
seeded random walk; limit and market orders are matched against the
simulated book. On start it prints the TARNWELL_ENDPOINTS value that points
the host's exchanges at them, then serves until SIGINT or SIGTERM.

Options:
  --exchanges LIST     comma-separated exchange keys to serve, each on its own
                       port (default ba-sp; known: %s)
  --listen HOST:PORT   listening address of the first exchange; the others
                       take the following ports (default 127.0.0.1:0, any
                       free ports)
  --seed N             seed of the random walk (default 1)
  --symbols LIST       comma-separated symbols as base and quote asset
                       (default BTCUSDT,ETHUSDT); a contract exchange lists
                       its perpetual of each
  --speed N            book updates per second of each symbol (default 2)
  --apikey KEY         API key of the demo account
                       (default $TARNWELL_SIM_APIKEY, else "tarnwell-sim-demo-key")
  --apisec SECRET      API secret of the demo account
                       (default $TARNWELL_SIM_APISEC, else "tarnwell-sim-demo-secret")
  --account KEY:SECRET another account (repeatable)
  --balances LIST      starting balances of every account on every exchange
                       (default USDT=100000,BTC=1,ETH=10)
  --help               this text

The demo credentials are test credentials of this simulator, not of any real
exchange; they are not secret. Secrets are never printed.
)";

struct Config {
  std::vector<std::string> exchanges = {"ba-sp"};
  std::string host = "127.0.0.1";
  int port = 0;
  uint64_t seed = 1;
  std::vector<std::string> symbols = {"BTCUSDT", "ETHUSDT"};
  double speed = 2;
  std::vector<std::pair<std::string, std::string>> accounts;
  std::map<std::string, Decimal> balances;
};

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Known markets start near their usual prices with Binance's steps; any other
// "<BASE><QUOTE>" with a common quote asset starts at 100.
sim::SymbolListing Listing(const std::string& symbol, Decimal& price) {
  struct Known {
    const char* symbol;
    const char* price;
    const char* tick;
    const char* step;
  };
  static const Known kKnown[] = {
      {"BTCUSDT", "20000", "0.01", "0.00001"}, {"ETHUSDT", "1500", "0.01", "0.0001"},
      {"BNBUSDT", "300", "0.1", "0.001"},      {"ETHBTC", "0.07", "0.00001", "0.0001"},
      {"SOLUSDT", "30", "0.01", "0.01"},
  };
  sim::SymbolListing listing;
  listing.symbol = symbol;
  price = Decimal(100);
  for (const Known& k : kKnown) {
    if (symbol != k.symbol) continue;
    price = Decimal::MustParse(k.price);
    listing.tick_size = listing.min_price = Decimal::MustParse(k.tick);
    listing.step_size = listing.min_qty = Decimal::MustParse(k.step);
  }
  for (const char* quote : {"USDT", "BUSD", "USDC", "BTC", "ETH", "UST"}) {
    std::string q = quote;
    if (symbol.size() > q.size() && symbol.ends_with(q)) {
      listing.base = symbol.substr(0, symbol.size() - q.size());
      listing.quote = q;
      break;
    }
  }
  return listing;
}

std::string Usage() {
  std::string known;
  for (const std::string& key : FakeKeys()) known += (known.empty() ? "" : ",") + key;
  std::string text = kUsage;
  text.replace(text.find("%s"), 2, known);
  return text;
}

bool Parse(int argc, char** argv, Config& config) {
  std::string apikey = Env("TARNWELL_SIM_APIKEY", "tarnwell-sim-demo-key");
  std::string apisec = Env("TARNWELL_SIM_APISEC", "tarnwell-sim-demo-secret");
  std::string balances = "USDT=100000,BTC=1,ETH=10";
  std::vector<std::pair<std::string, std::string>> extra;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg != "--help" && i + 1 < argc) {
      value = argv[++i];
    }
    try {
      if (arg == "--help" || arg == "-h") {
        std::cout << Usage();
        std::exit(0);
      } else if (arg == "--exchanges") {
        config.exchanges = Split(value, ',');
        if (config.exchanges.empty()) throw std::invalid_argument("no exchange key");
        for (const std::string& key : config.exchanges) {
          auto known = FakeKeys();
          if (std::find(known.begin(), known.end(), key) == known.end()) {
            throw std::invalid_argument("no fake exchange " + key);
          }
        }
      } else if (arg == "--listen") {
        size_t colon = value.rfind(':');
        if (colon == std::string::npos) throw std::invalid_argument("HOST:PORT expected");
        config.host = value.substr(0, colon);
        config.port = std::stoi(value.substr(colon + 1));
      } else if (arg == "--seed") {
        config.seed = std::stoull(value);
      } else if (arg == "--symbols") {
        config.symbols = Split(value, ',');
      } else if (arg == "--speed") {
        config.speed = std::stod(value);
        if (config.speed <= 0) throw std::invalid_argument("must be positive");
      } else if (arg == "--apikey") {
        apikey = value;
      } else if (arg == "--apisec") {
        apisec = value;
      } else if (arg == "--account") {
        size_t colon = value.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("KEY:SECRET expected");
        extra.emplace_back(value.substr(0, colon), value.substr(colon + 1));
      } else if (arg == "--balances") {
        balances = value;
      } else {
        std::cerr << "tarnwell-sim: unknown option " << arg << "\n" << Usage();
        return false;
      }
    } catch (const std::exception& e) {
      std::cerr << "tarnwell-sim: bad value for " << arg << ": " << e.what() << "\n";
      return false;
    }
  }
  config.accounts.emplace_back(apikey, apisec);
  config.accounts.insert(config.accounts.end(), extra.begin(), extra.end());
  for (const std::string& item : Split(balances, ',')) {
    size_t eq = item.find('=');
    auto amount = Decimal::Parse(eq == std::string::npos ? "" : item.substr(eq + 1));
    if (!amount.ok()) {
      std::cerr << "tarnwell-sim: bad balance " << item << " (ASSET=AMOUNT expected)\n";
      return false;
    }
    config.balances[item.substr(0, eq)] = *amount;
  }
  return true;
}

int Run(const Config& config) {
  // Every thread inherits this mask, so only sigwait below takes the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::unique_ptr<FakeExchange>> fakes;
  std::vector<std::unique_ptr<sim::Walk>> walks;
  nlohmann::json endpoints = nlohmann::json::object();
  for (size_t i = 0; i < config.exchanges.size(); ++i) {
    const std::string& key = config.exchanges[i];
    Venue::Options options;
    options.server.host = config.host;
    options.server.port = config.port == 0 ? 0 : config.port + static_cast<int>(i);
    options.clock = std::make_shared<sim::SystemClock>();
    options.seed = config.seed;
    try {
      fakes.push_back(StartFake(key, options));
    } catch (const std::exception& e) {
      std::cerr << "tarnwell-sim: listen on " << config.host << ":" << options.server.port
                << " failed: " << e.what() << "\n";
      return 1;
    }
    FakeExchange& fake = *fakes.back();
    for (const std::string& symbol : config.symbols) {
      Decimal price;
      sim::SymbolListing listing = Listing(symbol, price);
      if (listing.base.empty()) {
        std::cerr << "tarnwell-sim: symbol " << symbol << " has no known quote asset\n";
        return 2;
      }
      fake.AddMarket(listing, price);
    }
    for (const auto& [apikey, secret] : config.accounts) {
      fake.AddAccount(apikey, secret);
      for (const auto& [asset, amount] : config.balances) {
        fake.engine().SetBalance(apikey, asset, amount);
      }
    }
    walks.push_back(
        std::make_unique<sim::Walk>(fake.engine(), sim::Walk::Options{.seed = config.seed}));
    walks.back()->Step();  // books and prices exist before the first client arrives
    endpoints.update(fake.Endpoints());
  }

  std::cout << "TARNWELL_ENDPOINTS=" << endpoints.dump() << "\n";
  for (const auto& fake : fakes) {
    std::cout << "tarnwell-sim serving " << fake->Key() << " at " << fake->Address() << " seed "
              << config.seed << " speed " << config.speed << "/s symbols";
    for (const std::string& symbol : config.symbols) std::cout << " " << symbol;
    std::cout << "\n";
  }
  for (const auto& [key, secret] : config.accounts) {
    std::cout << "tarnwell-sim account apikey " << key << " apisec " << logging::Mask(secret)
              << "\n";
  }
  std::cout.flush();

  std::atomic<bool> stop{false};
  std::thread stepper([&] {
    auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / config.speed));
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      next += period;
      std::this_thread::sleep_until(next);
      if (stop) break;
      for (auto& walk : walks) walk->Step();
    }
  });
  int signal = 0;
  sigwait(&signals, &signal);
  stop = true;
  stepper.join();
  std::cout << "tarnwell-sim stopped by signal " << signal << "\n";
  return 0;
}

}  // namespace
}  // namespace testkit

int main(int argc, char** argv) {
  testkit::Config config;
  if (!testkit::Parse(argc, argv, config)) return 2;
  return testkit::Run(config);
}
