// An example trading robot for the tarnwell host, in C++.
//
// It finds the host's services in its environment, bootstraps Binance spot
// ("ba-sp"), streams tickers for a few seconds, lists k-lines and the order
// book, opens a wallet with the credentials of the wallet configuration file,
// buys with a limit order that fills at once, prints the wallet events and the
// balances, and exits 0.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"

namespace pb = exchange::pb;
using namespace std::chrono_literals;

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::shared_ptr<grpc::Channel> Connect(const char* variable) {
  return grpc::CreateChannel(Env(variable), grpc::InsecureChannelCredentials());
}

// Fails loudly: an example should not hide errors.
void Check(const grpc::Status& status, const char* what) {
  if (status.ok()) return;
  std::cerr << "worker: " << what << " failed: " << status.error_message() << std::endl;
  std::exit(1);
}

}  // namespace

int main() {
  const std::string symbol = Env("EXAMPLE_SYMBOL", "ba-sp.BTCUSDT");
  const std::string key = symbol.substr(0, symbol.find('.'));
  auto runner = runner::Runner::NewStub(Connect("RUNNER_SERVER"));
  auto market = pb::Market::NewStub(Connect("MARKET_SERVER"));
  auto wallet = pb::Wallet::NewStub(Connect("WALLET_SERVER"));

  // 1. Bootstrap the exchange.
  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.add_exchanges(key);
    runner::Void reply;
    Check(runner->Bootstrap(&context, arg, &reply), "Bootstrap");
    std::cout << "worker: bootstrapped " << key << std::endl;
  }

  // 2. Live tickers for a few seconds.
  pb::TickerArg ticker_arg;
  ticker_arg.set_symbol(symbol);
  {
    grpc::ClientContext context;
    pb::Bool ok;
    Check(market->StartCacheTicker(&context, ticker_arg, &ok), "StartCacheTicker");
  }
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 3s);
    auto stream = market->MonitorTicker(&context, ticker_arg);
    pb::Ticker t;
    int count = 0;
    while (stream->Read(&t)) {
      ++count;
      std::cout << "worker: ticker " << t.symbol() << " bid " << t.bidprice() << " ask "
                << t.askprice() << std::endl;
    }
    std::cout << "worker: " << count << " tickers" << std::endl;
  }

  // 3. Recent candles and the order book.
  {
    grpc::ClientContext context;
    pb::KLineArg arg;
    arg.set_symbol(symbol);
    arg.set_interval("1min");
    arg.set_limit(3);
    pb::KLineList list;
    Check(market->ListKLine(&context, arg, &list), "ListKLine");
    for (const auto& k : list.klines()) {
      std::cout << "worker: kline " << k.interval() << " open " << k.open() << " close "
                << k.close() << std::endl;
    }
  }
  pb::DepthArg depth_arg;
  depth_arg.set_symbol(symbol);
  {
    grpc::ClientContext context;
    pb::Bool ok;
    Check(market->StartCacheDepth(&context, depth_arg, &ok), "StartCacheDepth");
  }
  pb::Depth depth;
  for (int i = 0; i < 50 && depth.asks().empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    grpc::ClientContext context;
    Check(market->LoadLatestDepth(&context, depth_arg, &depth), "LoadLatestDepth");
  }
  if (depth.asks().empty()) {
    std::cerr << "worker: no order book" << std::endl;
    return 1;
  }
  std::cout << "worker: depth best bid " << depth.bids(0).price() << " best ask "
            << depth.asks(0).price() << std::endl;

  // 4. A wallet from the wallet configuration file.
  nlohmann::json conf = nlohmann::json::parse(std::ifstream(Env("WALLET_CONFIG_FILE")));
  pb::Object object;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type(key);
    arg.set_apikey(conf[key]["apikey"].get<std::string>());
    arg.set_apisec(conf[key]["apisec"].get<std::string>());
    Check(wallet->NewWallet(&context, arg, &object), "NewWallet");
    std::cout << "worker: wallet " << object.objectid() << std::endl;
  }

  grpc::ClientContext events_context;
  pb::MonitorArg monitor;
  *monitor.mutable_wallet() = object;
  auto events = wallet->Monitor(&events_context, monitor);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    pb::WalletEvent e;
    while (events->Read(&e)) {
      std::cout << "worker: event " << e.event() << " " << e.asset() << e.clientorderid()
                << std::endl;
      if (e.event() == "order_done") done = true;
    }
  });
  std::this_thread::sleep_for(500ms);  // let the event stream register before trading

  // 5. Buy a little at the best ask, so that the limit order fills.
  pb::OrderResponse placed;
  {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = object;
    order.set_symbol(symbol);
    order.set_type("LIMIT.GTC");
    order.set_side("Buy");
    order.set_invest("0");
    order.set_quantity("0.01");
    order.set_price(depth.asks(0).price());
    Check(wallet->PlaceOrder(&context, order, &placed), "PlaceOrder");
    std::cout << "worker: order " << placed.clientorderid() << " at " << placed.price() << ": "
              << placed.status() << std::endl;
  }
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(100ms);

  // 6. Balances after the trade.
  {
    grpc::ClientContext context;
    pb::ListBalanceArg arg;
    *arg.mutable_wallet() = object;
    arg.set_sync(true);
    pb::BalanceMap balances;
    Check(wallet->ListBalance(&context, arg, &balances), "ListBalance");
    for (const auto& [asset, b] : balances.balances()) {
      std::cout << "worker: balance " << asset << " free " << b.free() << std::endl;
    }
  }
  events_context.TryCancel();
  watcher.join();
  if (!done) {
    std::cerr << "worker: the order did not fill in time" << std::endl;
    return 1;
  }
  std::cout << "worker: done" << std::endl;
  return 0;
}
