// Swap queries, chain-event sums and responses of the Terra bridge, checked
// case by case against the figures a swap must give.
#include "exchange/terra/swap.h"

#include <gtest/gtest.h>

#include "exchange/model/json_parse.h"

namespace exchange::terra {
namespace {

Decimal D(std::string_view text) { return Decimal::MustParse(text); }

Json Doc(std::string_view text) { return ParseJSON(text).value(); }

OrderRequest Order(std::string side, std::string_view quantity, std::string_view invest,
                   std::string_view price) {
  OrderRequest r;
  r.Symbol = {"tr-sp", "LUNAUST"};
  r.Type = "MARKET";
  r.ClientOrderID = "c1";
  r.Side = std::move(side);
  r.Quantity = D(quantity);
  r.Invest = D(invest);
  r.Price = D(price);
  return r;
}

TEST(SwapQueryTest, QuantitySentAndParameterOrder) {
  struct Case {
    OrderRequest request;
    std::string options;  // JSON object
    std::string query;    // or the error
  };
  const Case cases[] = {
      // A buy spends price × quantity of the quote asset.
      {Order("Buy", "10", "0", "2"), "{}",
       "addr=terra1w&side=Buy&symbol=tr-sp.LUNAUST&quantity=20&price=2&cid=c1"},
      // A sell of an investment sells invest / price of the base asset.
      {Order("Sell", "0", "30", "3"), "{}",
       "addr=terra1w&side=Sell&symbol=tr-sp.LUNAUST&quantity=10&price=3&cid=c1"},
      {Order("Buy", "0", "50", "80"), "{}",
       "addr=terra1w&side=Buy&symbol=tr-sp.LUNAUST&quantity=50&price=80&cid=c1"},
      {Order("Sell", "0", "1", "3"), "{}",
       "addr=terra1w&side=Sell&symbol=tr-sp.LUNAUST&quantity=0.3333333333333333&price=3&cid=c1"},
      // Options follow the price, fee before spread; empty ones are left out.
      {Order("Buy", "10", "0", "2"), R"({"spread": "0.01", "fee": "0.3"})",
       "addr=terra1w&side=Buy&symbol=tr-sp.LUNAUST&quantity=20&price=2&fee=0.3&spread=0.01&cid=c1"},
      {Order("Sell", "1", "0", "2"), R"({"fee": "", "spread": "a b"})",
       "addr=terra1w&side=Sell&symbol=tr-sp.LUNAUST&quantity=1&price=2&spread=a+b&cid=c1"},
      {Order("Buy", "10", "0", "0"), "{}", "price is required"},
      {Order("Sell", "0", "0", "5"), "{}", "quantity is required"},
  };
  for (const Case& c : cases) {
    OrderRequest request = c.request;
    request.Options = ValueMap::Parse(c.options).value();
    auto built = BuildSwapQuery("terra1w", request);
    EXPECT_EQ(built.ok() ? built->query : built.err().Message(), c.query);
  }
}

TEST(SwapFlowsTest, CountsOnlyTheWalletsLegs) {
  struct Case {
    const char* answer;
    const char* received;  // "ASSET=micro ..." or the error
    const char* spent;
  };
  const Case cases[] = {
      {R"({"logs":[{"eventsByType":{"coin_received":{"receiver":["w","pool"],
           "amount":["1500000uusd","100uluna"]}}}]})",
       "UST=1500000", ""},
      {R"({"logs":[{"eventsByType":{"coin_received":{"receiver":["w"],"amount":["7uluna"]},
           "coin_spent":{"spender":["w","w"],"amount":["3uusd","100uluna,2uusd"]}}},
           {"eventsByType":{"coin_received":{"receiver":["w"],"amount":["5uluna"]}}}]})",
       "LUNA=12", "LUNA=100 UST=5"},
      {R"({"logs":[{"eventsByType":{"coin_received":{"receiver":["w"],"amount":["9ukrw"]}}}]})",
       "ukrw=9", ""},
      {R"({"code":0})", "", ""},
      {R"({"logs":null})", "", ""},
      {R"({"logs":[{"msg_index":0}]})", "", ""},
      {R"({"logs":[{"eventsByType":{"coin_spent":{"spender":["w"],"amount":[]}}}]})",
       "event data is invalid", ""},
      {R"({"logs":{"eventsByType":{}}})", "event data is invalid", ""},
      {R"({"logs":[{"eventsByType":{"coin_spent":{"spender":["w"],"amount":[7]}}}]})",
       "event data is invalid", ""},
      {R"({"logs":[{"eventsByType":{"coin_spent":{"spender":["w"],"amount":["12"]}}}]})",
       R"(invalid coin amount "12")", ""},
      {R"({"logs":[{"eventsByType":{"coin_spent":{"spender":["w"],"amount":["uusd"]}}}]})",
       R"(invalid coin amount "uusd")", ""},
      // Someone else's bad amount is not read.
      {R"({"logs":[{"eventsByType":{"coin_spent":{"spender":["x"],"amount":["bad"]}}}]})", "", ""},
  };
  auto text = [](const CoinSums& sums) {
    std::string out;
    for (const auto& [asset, micro] : sums) {
      out += (out.empty() ? "" : " ") + asset + "=" + micro.String();
    }
    return out;
  };
  for (const Case& c : cases) {
    auto flows = SumFlows(Doc(c.answer), "w");
    if (!flows.ok()) {
      EXPECT_EQ(flows.err().Message(), c.received) << c.answer;
      continue;
    }
    EXPECT_EQ(text(flows->received), c.received) << c.answer;
    EXPECT_EQ(text(flows->spent), c.spent) << c.answer;
  }
}

TEST(SwapResponseTest, StatesAndExecutedAmounts) {
  struct Case {
    OrderRequest request;
    const char* sent;
    const char* answer;
    // status, quantity, executed, cum quote, average
    std::vector<std::string> want;
  };
  const char* kBought = R"({"code":0,"height":"7","txhash":"H","logs":[{"eventsByType":{
      "coin_received":{"receiver":["w"],"amount":["1250000uluna"]},
      "coin_spent":{"spender":["w"],"amount":["100000000uusd"]}}}]})";
  const char* kSold = R"({"code":0,"height":"7","txhash":"H","logs":[{"eventsByType":{
      "coin_received":{"receiver":["w"],"amount":["158000000uusd"]},
      "coin_spent":{"spender":["w"],"amount":["2000000uluna"]}}}]})";
  const Case cases[] = {
      {Order("Buy", "1.25", "0", "80"), "100", kBought, {"DoneFull", "1.25", "1.25", "100", "80"}},
      {Order("Sell", "2", "0", "79"), "2", kSold, {"DoneFull", "2", "2", "158", "79"}},
      // Broadcast, in no block yet: nothing executed so far.
      {Order("Buy", "1.25", "0", "80"),
       "100",
       R"({"code":0,"height":"0","txhash":"H"})",
       {"Pending", "1.25", "0", "0", "0"}},
      // The chain refused it: ended without a fill.
      {Order("Sell", "2", "0", "79"),
       "2",
       R"({"code":5,"height":"9","txhash":"H"})",
       {"Canceled", "2", "0", "0", "0"}},
      // Done without touching the wallet: nothing executed, no average.
      {Order("Buy", "1", "0", "3"),
       "3",
       R"({"code":0,"txhash":"H","logs":[]})",
       {"DoneFull", "1", "0", "0", "0"}},
  };
  for (const Case& c : cases) {
    Json answer = Doc(c.answer);
    SwapState state = StateOf(answer);
    auto flows = SumFlows(answer, "w");
    ASSERT_TRUE(flows.ok()) << c.answer;
    OrderResponse r = SwapResponse(c.request, D(c.sent), answer, state, *flows);
    std::vector<std::string> got = {r.Status, r.Quantity.String(), r.ExecutedQty.String(),
                                    r.CumQuote.String(), r.AvgPrice.String()};
    EXPECT_EQ(got, c.want) << c.answer;
    EXPECT_EQ(r.OrderID, "H");
    EXPECT_EQ(r.ClientOrderID, "c1");
    EXPECT_EQ(r.Raw.Parse(), answer);
  }
}

TEST(SwapStateTest, CodeAndHeight) {
  struct Case {
    const char* answer;
    int64_t code;
    SwapState state;
  };
  const Case cases[] = {
      {R"({"code":0,"height":"12"})", 0, SwapState::kDone},
      {R"({"code":0})", 0, SwapState::kDone},
      {R"({"code":0,"height":0})", 0, SwapState::kPending},
      {R"({"code":0,"height":"0"})", 0, SwapState::kPending},
      {R"({"txhash":"H"})", -1, SwapState::kFailed},
      {R"({"code":"0"})", -1, SwapState::kFailed},
      {R"({"code":1.5})", -1, SwapState::kFailed},
      {R"({"code":13,"height":"0"})", 13, SwapState::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SwapCode(Doc(c.answer)), c.code) << c.answer;
    EXPECT_EQ(StateOf(Doc(c.answer)), c.state) << c.answer;
  }
}

}  // namespace
}  // namespace exchange::terra
