// tarnwell-sim: an offline Binance-compatible spot exchange on this machine,
// for developing and testing workers without network access. Prices move on a
// seeded random walk; orders are matched against the simulated book.
//
// Threads: the main thread waits for SIGINT or SIGTERM (blocked in every
// thread, taken with sigwait); one stepping thread moves the walk; the fake
// server has its I/O thread.
#include <pthread.h>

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
#include "testkit/binance/fake.h"
#include "testkit/sim/clock.h"
#include "testkit/sim/walk.h"

namespace testkit {
namespace {

using sim::Decimal;

constexpr char kUsage[] = R"(Usage: tarnwell-sim [options]

A simulated Binance spot exchange on this machine (REST and WebSocket, the
subset the host's Binance connector uses). Prices move on a seeded random
walk; limit and market orders are matched against the simulated book.
On start it prints the TARNWELL_ENDPOINTS value that points the host's
"ba-sp" exchange at it, then serves until SIGINT or SIGTERM.

Options:
  --listen HOST:PORT   listening address (default 127.0.0.1:0, any free port)
  --seed N             seed of the random walk (default 1)
  --symbols LIST       comma-separated symbols (default BTCUSDT,ETHUSDT)
  --speed N            book updates per second of each symbol (default 2)
  --apikey KEY         API key of the demo account
                       (default $TARNWELL_SIM_APIKEY, else "tarnwell-sim-demo-key")
  --apisec SECRET      API secret of the demo account
                       (default $TARNWELL_SIM_APISEC, else "tarnwell-sim-demo-secret")
  --account KEY:SECRET another account (repeatable)
  --balances LIST      starting balances of every account
                       (default USDT=100000,BTC=1,ETH=10)
  --help               this text

The demo credentials are test credentials of this simulator, not of any real
exchange; they are not secret. Secrets are never printed.
)";

struct Config {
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
  for (const char* quote : {"USDT", "BUSD", "USDC", "BTC", "ETH"}) {
    std::string q = quote;
    if (symbol.size() > q.size() && symbol.ends_with(q)) {
      listing.base = symbol.substr(0, symbol.size() - q.size());
      listing.quote = q;
      break;
    }
  }
  return listing;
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
        std::cout << kUsage;
        std::exit(0);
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
        std::cerr << "tarnwell-sim: unknown option " << arg << "\n" << kUsage;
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

  FakeBinance::Options options;
  options.server.host = config.host;
  options.server.port = config.port;
  options.clock = std::make_shared<sim::SystemClock>();
  options.seed = config.seed;
  std::unique_ptr<FakeBinance> fake;
  try {
    fake = std::make_unique<FakeBinance>(options);
  } catch (const std::exception& e) {
    std::cerr << "tarnwell-sim: listen on " << config.host << ":" << config.port
              << " failed: " << e.what() << "\n";
    return 1;
  }
  for (const std::string& symbol : config.symbols) {
    Decimal price;
    sim::SymbolListing listing = Listing(symbol, price);
    if (listing.base.empty()) {
      std::cerr << "tarnwell-sim: symbol " << symbol << " has no known quote asset\n";
      return 2;
    }
    fake->AddSymbol(listing, price);
  }
  for (const auto& [key, secret] : config.accounts) {
    fake->AddAccount(key, secret);
    for (const auto& [asset, amount] : config.balances) fake->SetBalance(key, asset, amount);
  }
  sim::Walk walk(fake->engine(), {.seed = config.seed});
  walk.Step();  // books and prices exist before the first client arrives

  std::cout << "TARNWELL_ENDPOINTS=" << fake->Endpoints("ba-sp").dump() << "\n";
  std::cout << "tarnwell-sim serving " << fake->BaseURL() << " seed " << config.seed << " speed "
            << config.speed << "/s symbols";
  for (const std::string& symbol : config.symbols) std::cout << " " << symbol;
  std::cout << "\n";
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
      if (!stop) walk.Step();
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
