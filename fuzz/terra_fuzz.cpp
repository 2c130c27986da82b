// Fuzzes the Terra connector's decoders (see connector_fuzz.h). Terra talks
// only to its bridge over REST: the symbol, ticker and balance lists, the
// swap answers of a placement and a query (with their coin flows), and one
// more decoder (kWithdrawReply) for a withdrawal's answer. The ticker loop
// and the swap watcher wait an hour between rounds, so nothing but the
// calls made here reads a reply.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/terra/terra.h"
#include "fuzz/connector_fuzz.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace exchange::terra;

constexpr unsigned kWithdrawReply = fuzzing::kDecoders;
constexpr unsigned kDecoders = fuzzing::kDecoders + 1;

constexpr const char* kWallet = "terra1fuzzwallet";

// A pending swap of "fuzz1": its transaction hash is the order id.
constexpr const char* kSwap =
    R"({"height":"0","txhash":"H1","code":0,"raw_log":"","logs":[],"addr":"terra1fuzzwallet",)"
    R"("cid":"fuzz1","side":"Buy","symbol":"tr-sp.LUNAUST","quantity":"100","price":"100"})";

void Serve(fuzzing::Replies& r) {
  r.Serve("/listSymbol", R"([{"ex":"tr-sp","base":"LUNA","quote":"UST","contract_size":"1"}])");
  r.Serve("/listTicker",
          R"({"tr-sp.LUNAUST":{"symbol":"tr-sp.LUNAUST","bid_price":"99","bid_qty":"1",)"
          R"("ask_price":"101","ask_qty":"2","close_price":"100","create_time":1700000000000}})");
  r.Serve("/newWallet", R"({"addr":"terra1fuzzwallet"})");
  r.Serve("/listBalance", R"({"UST":{"asset":"UST","free":"900","locked":"0","volume":"900"},)"
                          R"("LUNA":{"asset":"LUNA","free":"1","locked":"0","volume":"1"}})");
  r.Serve("/placeOrder", kSwap);
  r.Serve("/queryOrder", kSwap);
  r.Serve("/withdraw", R"({"txhash":"W1","height":"2"})");
}

std::string PathOf(unsigned decoder) {
  switch (decoder) {
    case fuzzing::kSymbolsReply:
      return "/listSymbol";
    case fuzzing::kTickersReply:
      return "/listTicker";
    case fuzzing::kBalancesReply:
      return "/listBalance";
    case fuzzing::kPlaceReply:
      return "/placeOrder";
    case fuzzing::kQueryReply:
      return "/queryOrder";
    default:
      return "";
  }
}

using Fixture = fuzzing::Targets<Terra>;

Fixture& Fixtures() {
  static Fixture* fixture = [] {
    fuzzing::QuietLogs();
    auto* f = new Fixture;
    fuzzing::Replies& replies = f->replies.emplace_back();
    TerraConf conf = TerraSPConf;
    conf.BaseURL = replies.http.Url();
    Serve(replies);
    auto terra = NewTerra(exchange::Owner{0, 0, conf.Exchange}, conf);
    terra->TickerDelay = std::chrono::hours(1);
    terra->SwapPoll = std::chrono::hours(1);
    fuzzing::Start(*terra,
                   std::string(R"({"ticker":{"enabled":1},"wallet":{"enabled":1,"apikey":")") +
                       kWallet + R"(","apisec":"fuzz words"}})");
    fuzzing::Venue v;
    v.replies = &replies;
    v.base = &terra->base();
    v.tickers = terra.get();
    v.wallet = terra.get();
    v.symbol = exchange::Symbol(conf.Exchange, "LUNAUST");
    v.order_id = "H1";
    v.lever = 0;
    // The symbol cache is shared by every connector, and Terra's list
    // files a symbol without "ex" under its bare name: the market the
    // calls name is what is checked.
    v.sync_symbols = [t = terra.get(),
                      symbol = v.symbol]() -> exchange::Result<fuzzing::SymbolMap> {
      if (exchange::Error err = t->SyncSymbol()) return err;
      fuzzing::SymbolMap symbols;
      if (auto info = t->base().LoadSymbol(symbol)) symbols[symbol.String()] = info;
      return symbols;
    };
    v.path = PathOf;
    f->Add(std::move(terra), std::move(v));
    return f;
  }();
  return *fixture;
}

void Withdraw(Fixture& f, int status, std::string_view body) {
  f.replies[0].Fuzz("/withdraw", std::string(body), status);
  auto sent =
      f.connectors[0]->WithdrawCall("UST", exchange::Decimal(5), "", "", "", "terra1to", "m");
  if (sent.ok()) {
    fuzzing::Check(!sent->TxID.empty(), "withdrawal without transaction");
    (void)sent->Raw.String();
  }
  f.replies[0].Restore("/withdraw");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto input = fuzzing::ReadInput(data, size, kDecoders);
  if (!input) return 0;
  Fixture& f = Fixtures();
  if (input->decoder == kWithdrawReply) {
    Withdraw(f, input->pick & 0x80 ? 400 : 200, input->body);
  } else {
    fuzzing::FuzzShared(f.venues, input->decoder, input->pick, input->body);
  }
  return 0;
}
