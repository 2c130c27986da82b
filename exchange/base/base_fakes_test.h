// Fake hooks and monitors for the connector base's tests: every hook answers
// from a field or a function the test sets, and records how it was called.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchange/base/base.h"
#include "exchange/model/errors.h"

namespace exchange::base::testing {

inline TickerPtr MakeTicker(const Symbol& symbol, int64_t bid = 1) {
  auto t = std::make_shared<Ticker>();
  t->Symbol = symbol;
  t->BidPrice = Decimal(bid);
  return t;
}

inline KLinePtr MakeKLine(const Symbol& symbol, Duration interval, Time start, int64_t close) {
  auto k = std::make_shared<KLine>();
  k->Symbol = symbol;
  k->Interval = interval;
  k->StartTime = start;
  k->Close = Decimal(close);
  return k;
}

// A stream update of an order placed with client id "c<n>" that the fake
// wallet answers with order id "42".
inline OrderResponsePtr MakeOrderUpdate(const std::string& n) {
  auto r = std::make_shared<OrderResponse>();
  r->ClientOrderID = "c" + n;
  r->OrderID = "42";
  return r;
}

inline DepthPtr MakeDepth(const Symbol& symbol) {
  auto d = std::make_shared<Depth>();
  d->Symbol = symbol;
  return d;
}

// Market hooks. The interval text is "<minutes>m"; commands are built unless
// a flag says the hook cannot.
class FakeMarket : public TickerLoader, public KLineLoader, public DepthLoader {
 public:
  std::function<Error(bool on, const std::string& key)> subscribe = [](bool, const std::string&) {
    return Error();
  };
  std::function<Result<TickerMap>(std::span<const Symbol>)> list_tickers =
      [](std::span<const Symbol>) { return TickerMap(); };
  std::function<Result<std::vector<KLinePtr>>(int limit)> list_klines = [](int) {
    return std::vector<KLinePtr>();
  };
  std::atomic<bool> no_commands{false};
  std::atomic<int> ticker_lists{0};
  std::atomic<int> kline_lists{0};
  std::atomic<int> last_kline_limit{0};

  Result<TickerMap> TickerListLatest(std::span<const Symbol> symbols) override {
    ++ticker_lists;
    return list_tickers(symbols);
  }
  Error TickerSubscribe(bool on, const std::string& key, const Symbol&) override {
    return subscribe(on, key);
  }
  std::string KLineInterval2String(Duration interval) override {
    return std::to_string(interval.Nanoseconds() / 60'000'000'000) + "m";
  }
  Result<Duration> KLineString2Interval(std::string_view) override { return ErrNotSupported; }
  Result<std::vector<KLinePtr>> KLineList(const Symbol&, Duration, int limit) override {
    ++kline_lists;
    last_kline_limit = limit;
    return list_klines(limit);
  }
  std::optional<WsCommand> KLineBuildWsCommand(bool subscribe, const Symbol& symbol,
                                               Duration) override {
    if (no_commands) return std::nullopt;
    return WsCommand(std::string(subscribe ? "sub " : "unsub ") + symbol.String());
  }
  std::optional<WsCommand> DepthBuildWsCommand(bool subscribe, const Symbol& symbol) override {
    if (no_commands) return std::nullopt;
    return WsCommand(std::string(subscribe ? "sub " : "unsub ") + symbol.String());
  }
};

// Wallet hooks answering from fields; placed orders are recorded.
class FakeWallet : public WalletLoader {
 public:
  std::function<Result<Time>()> server_time = [] { return Result<Time>(ErrTemp); };
  std::function<Result<OrderResponsePtr>(const OrderRequestPtr&)> place =
      [](const OrderRequestPtr& r) {
        auto answer = std::make_shared<OrderResponse>();
        answer->Symbol = r->Symbol;
        answer->ClientOrderID = r->ClientOrderID;
        answer->OrderID = "42";
        return Result<OrderResponsePtr>(OrderResponsePtr(answer));
      };
  Result<BalanceMap> balances = BalanceMap();
  Result<HoldingMap> holdings = HoldingMap();
  Result<std::vector<OrderResponsePtr>> open_orders = std::vector<OrderResponsePtr>();
  std::function<Result<OrderResponsePtr>(const std::string& order_id)> cancel =
      [](const std::string&) { return Result<OrderResponsePtr>(OrderResponsePtr()); };
  std::function<Result<OrderResponsePtr>(const std::string& client_id, const std::string& order_id)>
      query = [](const std::string&, const std::string&) {
        return Result<OrderResponsePtr>(OrderResponsePtr(std::make_shared<OrderResponse>()));
      };
  std::atomic<int> balance_lists{0};
  std::atomic<int> queries{0};

  std::vector<OrderRequestPtr> Placed() {
    std::lock_guard<std::mutex> guard(lock_);
    return placed_;
  }

  WalletInfo Info() override { return {"ok-sp"}; }
  Result<Time> LoadServerTime() override { return server_time(); }
  Result<AccountInfo> LoadAccountInfoCall() override { return AccountInfo(); }
  Result<BalanceMap> ListBalanceCall() override {
    ++balance_lists;
    return balances;
  }
  Result<HoldingMap> ListHoldingCall() override { return holdings; }
  Result<OrderResponsePtr> PlaceOrderCall(const OrderRequestPtr& request) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      placed_.push_back(request);
    }
    return place(request);
  }
  Result<OrderResponsePtr> CancelOrderCall(const Symbol&, const std::string&,
                                           const std::string& order_id) override {
    return cancel(order_id);
  }
  Result<OrderResponsePtr> QueryOrderCall(const Symbol&, const std::string& client_id,
                                          const std::string& order_id, bool) override {
    ++queries;
    return query(client_id, order_id);
  }
  Result<std::vector<OrderResponsePtr>> ListOrderCall(const Symbol&, bool, int) override {
    return open_orders;
  }
  Result<Withdrawal> WithdrawCall(const std::string&, const Decimal&, const std::string&,
                                  const std::string&, const std::string&, const std::string&,
                                  const std::string&) override {
    return Withdrawal{"tx", ValueMap()};
  }
  Result<std::vector<TransferPtr>> ListTransferCall(const std::string&, Time, Time) override {
    return std::vector<TransferPtr>();
  }

 private:
  std::mutex lock_;  // guards placed_
  std::vector<OrderRequestPtr> placed_;
};

// Records every call it gets; `on_call` runs inside the call.
template <class Record>
class Recorder {
 public:
  std::function<void()> on_call;

  void Note(std::span<const Record> records) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const auto& r : records) seen_.push_back(r);
    }
    if (on_call) on_call();
  }
  std::vector<Record> Seen() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;  // guards seen_
  std::vector<Record> seen_;
};

struct TickerRecorder : TickerMonitor, Recorder<TickerPtr> {
  Error OnTicker(std::span<const TickerPtr> tickers) override {
    Note(tickers);
    return Error::New("monitor errors are dropped");
  }
};
struct KLineRecorder : KLineMonitor, Recorder<KLinePtr> {
  Error OnKLine(std::span<const KLinePtr> klines) override {
    Note(klines);
    return {};
  }
};
struct DepthRecorder : DepthMonitor, Recorder<DepthPtr> {
  Error OnDepth(std::span<const DepthPtr> depths) override {
    Note(depths);
    return {};
  }
};

struct WalletRecorder : WalletMonitor {
  std::mutex lock;  // guards events
  std::vector<std::string> events;

  void Add(std::string e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  void OnBalance(const std::string& event, const std::string& asset) override {
    Add(event + " " + asset);
  }
  void OnHolding(const std::string& event, const std::string& position,
                 const Symbol& symbol) override {
    Add(event + " " + position + " " + symbol.String());
  }
  void OnOrder(const std::string& event, const std::string& client_order_id,
               const std::string& order_id) override {
    Add(event + " " + client_order_id + " " + order_id);
  }
  void OnConn(const std::string& event, const std::string& connection) override {
    Add(event + " " + connection);
  }
};

}  // namespace exchange::base::testing
