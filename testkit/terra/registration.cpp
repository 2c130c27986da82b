// The fake Terra bridge in the registry of fake exchanges, for the simulator
// and the end-to-end tests. Accounts are wallets (address and mnemonic), and
// markets are listed on the bridge with micro steps.
#include "testkit/terra/fake.h"
#include "testkit/venue/fake_exchange.h"

namespace testkit {
namespace {

class TerraExchange : public FakeExchange {
 public:
  explicit TerraExchange(const Venue::Options& options) : fake_(options) {}

  std::string Key() const override { return "tr-sp"; }
  nlohmann::json Endpoints() const override { return fake_.Endpoints(); }
  std::string Address() const override { return fake_.BaseURL(); }
  sim::Engine& engine() override { return fake_.engine(); }

  std::string AddMarket(const sim::SymbolListing& listing, const sim::Decimal& price) override {
    fake_.AddMarket(listing.base, listing.quote, price);
    return listing.base + listing.quote;
  }
  void AddAccount(const std::string& address, const std::string& mnemonic) override {
    fake_.AddWallet(address, mnemonic);
  }
  std::string FundingAsset(const sim::SymbolListing& listing) const override {
    return listing.quote;
  }
  std::optional<int64_t> EngineOrderId(const std::string& txhash) const override {
    return fake_.EngineOrderId(txhash);
  }

 private:
  FakeTerraBridge fake_;
};

const FakeRegistration kTerra("tr-sp", [](const Venue::Options& options) {
  return std::make_unique<TerraExchange>(options);
});

}  // namespace
}  // namespace testkit
