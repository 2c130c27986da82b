// The fake dYdX in the registry of fake exchanges, for the simulator and the
// end-to-end tests. Markets are dYdX's perpetuals "<base>-USD" whatever the
// listing's quote; accounts made through the registry take their API secret
// as their passphrase too, sign orders with kFakeDydxStarkPrivateKey and
// start with 100000 USD of collateral (dYdX margins every market in USD, so
// balances of other assets do not trade).
#include "testkit/dydx/fake.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

class DydxExchange : public FakeExchange {
 public:
  explicit DydxExchange(const Venue::Options& options) : fake_(options) {}

  std::string Key() const override { return "dy-uc"; }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    return fake_.AddMarket(listing.base, price, listing);
  }
  void AddAccount(const std::string& api_key, const std::string& secret) override {
    fake_.AddAccount(api_key, secret, secret);
    fake_.SetBalance(api_key, sim::Decimal(100000));
  }
  std::string FundingAsset(const sim::SymbolListing&) const override { return "USD"; }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const override {
    return FakeDydx::EngineOrderId(order_id);
  }

 private:
  mutable FakeDydx fake_;
};

const FakeRegistration kDydx("dy-uc", [](const Venue::Options& options) {
  return std::make_unique<DydxExchange>(options);
});

}  // namespace
}  // namespace testkit
