// The fake OKEx's three market kinds in the registry of fake exchanges, for
// the simulator and the end-to-end tests. Accounts made through the registry
// take their API secret as their passphrase too.
#include "testkit/okex/fake.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

class OKExExchange : public FakeExchange {
 public:
  explicit OKExExchange(const FakeOKEx::Options& options) : fake_(options) {}

  std::string Key() const override { return fake_.ExchangeKey(); }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    return fake_.AddInstrument(listing.base, listing.quote, price, listing);
  }
  void AddAccount(const std::string& api_key, const std::string& secret) override {
    fake_.AddAccount(api_key, secret, secret);
  }
  std::string FundingAsset(const sim::SymbolListing& listing) const override {
    return fake_.market() == OKExMarket::kCoinSwap ? listing.base : listing.quote;
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const override {
    return fake_.EngineOrderId(order_id);
  }

 private:
  mutable FakeOKEx fake_;
};

FakeFactory Factory(OKExMarket market) {
  return [market](const Venue::Options& venue) -> std::unique_ptr<FakeExchange> {
    FakeOKEx::Options options;
    static_cast<Venue::Options&>(options) = venue;
    options.market = market;
    return std::make_unique<OKExExchange>(options);
  };
}

const FakeRegistration kSpot("ok-sp", Factory(OKExMarket::kSpot));
const FakeRegistration kUsdtSwap("ok-uc", Factory(OKExMarket::kUsdtSwap));
const FakeRegistration kCoinSwap("ok-bc", Factory(OKExMarket::kCoinSwap));

}  // namespace
}  // namespace testkit
