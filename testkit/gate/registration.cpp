// The fake Gate's three market kinds in the registry of fake exchanges, for
// the simulator and the end-to-end tests. Accounts made through the registry
// get the user id 10001.
#include "testkit/gate/fake.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

class GateExchange : public FakeExchange {
 public:
  explicit GateExchange(const FakeGate::Options& options) : fake_(options) {}

  std::string Key() const override { return fake_.ExchangeKey(); }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    return fake_.AddMarket(listing.base, listing.quote, price, listing);
  }
  void AddAccount(const std::string& api_key, const std::string& secret) override {
    fake_.AddAccount(api_key, secret);
  }
  std::string FundingAsset(const sim::SymbolListing& listing) const override {
    return fake_.market() == GateMarket::kBtc ? listing.base : listing.quote;
  }
  std::optional<int64_t> EngineOrderId(const std::string& order_id) const override {
    return fake_.EngineOrderId(order_id);
  }

 private:
  mutable FakeGate fake_;
};

FakeFactory Factory(GateMarket market) {
  return [market](const Venue::Options& venue) -> std::unique_ptr<FakeExchange> {
    FakeGate::Options options;
    static_cast<Venue::Options&>(options) = venue;
    options.market = market;
    return std::make_unique<GateExchange>(options);
  };
}

const FakeRegistration kSpot("ga-sp", Factory(GateMarket::kSpot));
const FakeRegistration kUsdt("ga-uc", Factory(GateMarket::kUsdt));
const FakeRegistration kBtc("ga-bc", Factory(GateMarket::kBtc));

}  // namespace
}  // namespace testkit
