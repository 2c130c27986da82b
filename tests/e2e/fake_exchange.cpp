// A fake exchange connector registered as "fk-sp" in the end-to-end test host.
//
// It stands in for a real exchange so that the host's services can be driven
// end to end without any network: tickers are made up and pushed every 20 ms
// for each cached symbol, orders are accepted at once and filled 20 ms later,
// and a wallet whose API key is "refuse" fails to start.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "exchange/base/forward.h"
#include "exchange/base/hooks.h"
#include "exchange/model/errors.h"
#include "exchange/factory.h"

namespace e2e {
namespace {

using namespace exchange;

class FakeExchange final : public base::Connector, base::TickerLoader, base::WalletLoader {
 public:
  explicit FakeExchange(const exchange::Owner& owner) : Connector(base::NewBase(owner)) {}

  ~FakeExchange() override {
    stopping_ = true;
    if (pusher_.joinable()) pusher_.join();
    std::lock_guard<std::mutex> guard(fills_lock_);
    for (auto& fill : fills_) fill.join();
  }

  Error Start(const ValueMap& options) override {
    if (options.GetInt("ticker/enabled") > 0) {
      base().SetupTicker(this, nullptr);
      base().SetTickerCached(true);
      pusher_ = std::thread([this] { PushTickers(); });
    }
    if (options.GetInt("wallet/enabled") > 0) {
      if (options.GetString("wallet/apikey") == "refuse") return Error::New("fake login refused");
      base().SetupWallet(this, nullptr);
    }
    return {};
  }
  Error Stop(const ValueMap&) override { return {}; }
  Error Wait(const ValueMap&) override { return {}; }

  // Ticker hooks.
  Result<TickerMap> TickerListLatest(std::span<const Symbol>) override { return TickerMap{}; }
  Error TickerSubscribe(bool on, const std::string&, const Symbol& symbol) override {
    std::lock_guard<std::mutex> guard(subscribed_lock_);
    if (on) {
      subscribed_.insert(symbol.String());
    } else {
      subscribed_.erase(symbol.String());
    }
    return {};
  }

  // Wallet hooks.
  WalletInfo Info() override { return {"fk-sp"}; }
  Result<Time> LoadServerTime() override { return std::chrono::system_clock::now(); }
  Result<AccountInfo> LoadAccountInfoCall() override { return AccountInfo{}; }
  Result<base::BalanceMap> ListBalanceCall() override {
    auto usdt = std::make_shared<Balance>();
    usdt->Asset = "USDT";
    usdt->Free = Decimal(1000);
    usdt->Volume = Decimal(1000);
    return base::BalanceMap{{"USDT", usdt}};
  }
  Result<base::HoldingMap> ListHoldingCall() override { return base::HoldingMap{}; }
  Result<OrderResponsePtr> PlaceOrderCall(const OrderRequestPtr& request) override {
    auto placed = std::make_shared<OrderResponse>();
    placed->Symbol = request->Symbol;
    placed->Type = request->Type;
    placed->ClientOrderID = request->ClientOrderID;
    placed->Side = request->Side;
    placed->Quantity = request->Quantity;
    placed->Price = request->Price;
    placed->OrderID = "fk-" + std::to_string(++order_seq_);
    placed->Status = "Pending";
    auto filled = std::make_shared<OrderResponse>(*placed);
    filled->ExecutedQty = request->Quantity;
    filled->AvgPrice = request->Price;
    filled->Status = "DoneFull";
    std::lock_guard<std::mutex> guard(fills_lock_);
    fills_.emplace_back([this, filled] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)base().ReceiveOrder("order_done", filled);
    });
    return OrderResponsePtr(placed);
  }
  Result<OrderResponsePtr> CancelOrderCall(const Symbol&, const std::string&,
                                           const std::string&) override {
    return ErrNotSupported;
  }
  Result<OrderResponsePtr> QueryOrderCall(const Symbol&, const std::string&, const std::string&,
                                          bool) override {
    return ErrNotSupported;
  }
  Result<std::vector<OrderResponsePtr>> ListOrderCall(const Symbol&, bool, int) override {
    return std::vector<OrderResponsePtr>{};
  }
  Result<Withdrawal> WithdrawCall(const std::string&, const Decimal&, const std::string&,
                                  const std::string&, const std::string&, const std::string&,
                                  const std::string&) override {
    return ErrNotSupported;
  }
  Result<std::vector<TransferPtr>> ListTransferCall(const std::string&, Time, Time) override {
    return std::vector<TransferPtr>{};
  }

 private:
  void PushTickers() {
    int64_t step = 0;
    while (!stopping_) {
      std::set<std::string> symbols;
      {
        std::lock_guard<std::mutex> guard(subscribed_lock_);
        symbols = subscribed_;
      }
      for (const auto& text : symbols) {
        auto ticker = std::make_shared<Ticker>();
        ticker->Symbol = ParseSymbol(text);
        ticker->BidPrice = Decimal(100 + step % 10);
        ticker->AskPrice = Decimal(101 + step % 10);
        ticker->BidQty = ticker->AskQty = Decimal(1);
        ticker->CreateTime = std::chrono::system_clock::now();
        (void)base().ReceiveTicker(ticker);
      }
      ++step;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> stopping_{false};
  std::thread pusher_;
  std::mutex subscribed_lock_;        // guards subscribed_
  std::set<std::string> subscribed_;  // symbols whose tickers are pushed
  std::atomic<int> order_seq_{0};
  std::mutex fills_lock_;  // guards fills_
  std::vector<std::thread> fills_;
};

const Registrar kFakeExchange(
    "fk-sp",
    [](const Owner& owner) -> Result<std::shared_ptr<MarketLoader>> {
      return std::shared_ptr<MarketLoader>(std::make_shared<FakeExchange>(owner));
    },
    [](const Owner& owner) -> Result<std::shared_ptr<Wallet>> {
      return std::shared_ptr<Wallet>(std::make_shared<FakeExchange>(owner));
    });

}  // namespace
}  // namespace e2e
