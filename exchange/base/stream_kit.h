// The stream plumbing every connector shares: a keeper per stream kind, the
// start of the market streams the start options ask for and their stop, the
// account stream's "conn_ready", and receivers that log a refused record in
// the connector's words.
//
// Threads: SetupMarket and StopMarket come from the connector's Start and
// Stop; the receivers from the keepers' read threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/base/base.h"
#include "exchange/base/hooks.h"
#include "exchange/model/value_map.h"
#include "exchange/net/ws.h"

namespace exchange::base {

// A whole stream message as the model's JSON document: members in the order
// sent (raw values keep the exchange's order), numbers exact. For account
// streams, whose messages are few and varied.
class JsonEventValue : public WsValue {
 public:
  Error Decode(std::string_view payload) override;
  Json Value;
};

// A holding per balance, for spot wallets, whose positions are their balances.
HoldingMap HoldingsFromBalances(const std::string& exchange_key, const BalanceMap& balances);

struct KeeperSettings {
  std::string url{};         // a fixed address, unless a WsURI is given
  std::string owner_type{};  // the keeper's owner type, as its log lines name it
  std::chrono::nanoseconds ping_delay{0};
  std::optional<WsCommand> ping_data{};
  std::optional<std::chrono::nanoseconds> timeout{};  // the keeper's default otherwise
  bool gzip = false;
};

// A keeper whose frames decode into Value and go to handler.
template <class Value>
std::shared_ptr<WsKeepper> NewStreamKeeper(
    const KeeperSettings& settings, std::function<Error(std::string_view raw, Value&)> handler,
    std::shared_ptr<WsURI> uri = nullptr, std::shared_ptr<WsConnected> connected = nullptr) {
  if (!uri) uri = std::make_shared<StrURI>(settings.url);
  auto message = WsMessageF::Of<Value>(std::move(handler));
  auto keeper = settings.gzip ? NewGZipWsKeeper(uri, TypeOf<Value>(), connected, message)
                              : NewWsKeeper(uri, TypeOf<Value>(), connected, message);
  keeper->Owner = exchange::Owner{0, 0, settings.owner_type};
  keeper->PingDelay = settings.ping_delay;
  keeper->PingData = settings.ping_data;
  if (settings.timeout) keeper->Timeout = *settings.timeout;
  return keeper;
}

class StreamKit {
 public:
  // name: the connector's name in its log lines ("Binance").
  StreamKit(Base& base, std::string name) : base_(base), name_(std::move(name)) {}

  using KeeperMaker = std::function<std::shared_ptr<WsKeepper>()>;
  struct MarketStreams {
    TickerLoader* ticker = nullptr;
    KeeperMaker ticker_keeper;
    KLineLoader* kline = nullptr;
    KeeperMaker kline_keeper;
    DepthLoader* depth = nullptr;
    KeeperMaker depth_keeper;
  };

  // Sets up each stream kind that "ticker/enabled", "kline/enabled" or
  // "depth/enabled" asks for, logging "<name>(%v) ticker is starting" (kline,
  // depth likewise); the base starts a keeper with the first cache of its kind.
  void SetupMarket(const ValueMap& options, const MarketStreams& streams);
  // Stops the market streams, logging "<name>(%v) depth is stopping" when a
  // depth stream is set up.
  void StopMarket();

  // The connect hook of an account stream: runs before_ready (a login, the
  // private subscriptions) and, when that succeeds, repairs the wallet
  // caches from REST (on every connection but the keeper's first, whose
  // wallet start reads the account itself) and tells the wallet monitors
  // "conn_ready"; a failure ends the connection cycle.
  std::shared_ptr<WsConnected> ReadyOnConnect(std::function<Error()> before_ready = nullptr);
  // Makes keeper an account stream: ReadyOnConnect as its connect hook, and
  // "conn_closed" told to the wallet monitors whenever a ready connection ends.
  void WatchAccount(WsKeepper& keeper, std::function<Error()> before_ready = nullptr);

  // The base's receivers; a refusal is logged as "<name>(%v) ticker %v
  // receive fail with %v" (owner, symbol, error) and returned, so the keeper
  // reconnects. A record of a symbol whose cache was just stopped is still
  // on its way after the unsubscription: it is dropped quietly, without
  // disturbing the other symbols of the stream. shown: how the line names
  // the market, the record's symbol when empty.
  Error ReceiveTicker(const TickerPtr& ticker, std::string_view shown = {}) const;
  Error ReceiveKLine(const KLinePtr& kline, std::string_view shown = {}) const;
  Error ReceiveDepth(const DepthPtr& depth, std::string_view shown = {}) const;

  const std::string& Name() const { return name_; }

 private:
  Base& base_;
  const std::string name_;
};

}  // namespace exchange::base
