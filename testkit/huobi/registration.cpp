// The fake Huobi's three market kinds in the registry of fake exchanges, for
// the simulator and the end-to-end tests; their public streams ping every
// five seconds, as Huobi's do.
#include "testkit/huobi/fake.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

class HuobiExchange : public FakeExchange {
 public:
  explicit HuobiExchange(const FakeHuobi::Options& options) : fake_(options) {}

  std::string Key() const override { return fake_.ExchangeKey(); }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  // Coin-margined contracts are quoted in USD ("BTC-USD").
  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    std::string quote = listing.quote;
    if (fake_.market() == HuobiMarket::kCoinSwap && quote == "USDT") quote = "USD";
    return fake_.AddSymbol(listing.base, quote, price, listing);
  }
  void AddAccount(const std::string& api_key, const std::string& secret) override {
    fake_.AddAccount(api_key, secret);
  }
  std::string FundingAsset(const sim::SymbolListing& listing) const override {
    return fake_.market() == HuobiMarket::kCoinSwap ? listing.base : listing.quote;
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const override {
    return fake_.EngineOrderId(order_id);
  }

 private:
  mutable FakeHuobi fake_;
};

FakeFactory Factory(HuobiMarket market) {
  return [market](const Venue::Options& venue) -> std::unique_ptr<FakeExchange> {
    FakeHuobi::Options options;
    static_cast<Venue::Options&>(options) = venue;
    options.market = market;
    options.ping_every = std::chrono::seconds(5);
    return std::make_unique<HuobiExchange>(options);
  };
}

const FakeRegistration kSpot("hb-sp", Factory(HuobiMarket::kSpot));
const FakeRegistration kUsdtSwap("hb-uc", Factory(HuobiMarket::kUsdtSwap));
const FakeRegistration kCoinSwap("hb-bc", Factory(HuobiMarket::kCoinSwap));

}  // namespace
}  // namespace testkit
