// The fake WOO in the registry of fake exchanges, for the simulator and the
// end-to-end tests. Accounts belong to the application kFakeWooAppID, and
// markets are named as WOO names them ("SPOT_BTC_USDT").
#include "testkit/venue/fake_exchange.h"
#include "testkit/woo/fake.h"

namespace testkit {
namespace {

class WooExchange : public FakeExchange {
 public:
  explicit WooExchange(const Venue::Options& options) : fake_(options) {}

  std::string Key() const override { return "wo-sp"; }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    sim::SymbolListing l = listing;
    l.symbol = "SPOT_" + l.base + "_" + l.quote;
    fake_.AddSymbol(l, price);
    return l.symbol;
  }
  void AddAccount(const std::string& api_key, const std::string& secret) override {
    fake_.AddAccount(api_key, secret);
  }
  std::string FundingAsset(const sim::SymbolListing& listing) const override {
    return listing.quote;
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const override {
    return FakeWoo::EngineOrderId(order_id);
  }

 private:
  mutable FakeWoo fake_;
};

const FakeRegistration kWoo("wo-sp", [](const Venue::Options& options) {
  return std::make_unique<WooExchange>(options);
});

}  // namespace
}  // namespace testkit
