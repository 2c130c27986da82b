// The fake FTX's two exchange keys in the registry of fake exchanges, for
// the simulator and the end-to-end tests: "fx-sp" lists spot markets
// ("BTC/USDT"), "fx-bc" perpetuals ("BTC-PERP", margined in USD).
#include "testkit/ftx/fake.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

class FTXExchange : public FakeExchange {
 public:
  explicit FTXExchange(const FakeFTX::Options& options) : fake_(options) {}

  std::string Key() const override { return fake_.ExchangeKey(); }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    if (fake_.market() == FTXMarket::kPerp) return fake_.AddPerp(listing.base, price, listing);
    return fake_.AddSpot(listing.base, listing.quote, price, listing);
  }
  void AddAccount(const std::string& api_key, const std::string& secret) override {
    fake_.AddAccount(api_key, secret);
  }
  std::string FundingAsset(const sim::SymbolListing& listing) const override {
    return fake_.market() == FTXMarket::kPerp ? "USD" : listing.quote;
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const override {
    return FakeFTX::EngineOrderId(order_id);
  }

 private:
  mutable FakeFTX fake_;
};

FakeFactory Factory(FTXMarket market) {
  return [market](const Venue::Options& venue) -> std::unique_ptr<FakeExchange> {
    FakeFTX::Options options;
    static_cast<Venue::Options&>(options) = venue;
    options.market = market;
    return std::make_unique<FTXExchange>(options);
  };
}

const FakeRegistration kSpot("fx-sp", Factory(FTXMarket::kSpot));
const FakeRegistration kPerp("fx-bc", Factory(FTXMarket::kPerp));

}  // namespace
}  // namespace testkit
