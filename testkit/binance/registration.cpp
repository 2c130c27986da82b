// The fake Binance's three market kinds in the registry of fake exchanges,
// for the simulator and the end-to-end tests.
#include "testkit/binance/fake.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

// Adapts the fake Binance to the common interface of fake exchanges and registers one factory for
// each market kind. The registrations are namespace-scope constants, so they run at program start
// without a call. A factory copies the venue options, adds the market kind and builds an exchange
// that owns its fake. Most methods only forward to it.
class BinanceExchange : public FakeExchange {
 public:
  explicit BinanceExchange(const FakeBinance::Options& options) : fake_(options) {}

  std::string Key() const override { return fake_.ExchangeKey(); }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  // Returns the symbol that was really added, which callers must use from then on. Base BTC gives
  // BTCUSD_PERP on the coin-margined kind, whatever symbol was passed; elsewhere BTC and USDT give
  // BTCUSDT if none was passed.
  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    sim::SymbolListing l = listing;
    if (fake_.market() == BinanceMarket::kCoinMargined) {
      // Coin-margined perpetuals are quoted in USD and traded in whole contracts.
      l.symbol = l.base + "USD_PERP";
      l.quote = "USD";
      l.step_size = l.min_qty = sim::Decimal(1);
    } else if (l.symbol.empty()) {
      l.symbol = l.base + l.quote;
    }
    fake_.AddSymbol(l, price);
    return l.symbol;
  }
  void AddAccount(const std::string& api_key, const std::string& secret) override {
    fake_.AddAccount(api_key, secret);
  }
  std::string FundingAsset(const sim::SymbolListing& listing) const override {
    return fake_.market() == BinanceMarket::kCoinMargined ? listing.base : listing.quote;
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const override {
    try {
      // stoll throws for text without a leading number and for values out of range; both become
      // nullopt.
      return std::stoll(order_id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  mutable FakeBinance fake_;
};

FakeFactory Factory(BinanceMarket market) {
  return [market](const Venue::Options& venue) -> std::unique_ptr<FakeExchange> {
    FakeBinance::Options options;
    static_cast<Venue::Options&>(options) = venue;
    options.market = market;
    return std::make_unique<BinanceExchange>(options);
  };
}

const FakeRegistration kSpot("ba-sp", Factory(BinanceMarket::kSpot));
const FakeRegistration kUsdMargined("ba-uc", Factory(BinanceMarket::kUsdMargined));
const FakeRegistration kCoinMargined("ba-bc", Factory(BinanceMarket::kCoinMargined));

}  // namespace
}  // namespace testkit
