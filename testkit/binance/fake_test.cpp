// The fake Binance as a connector meets it: signatures, REST shapes and
// errors, orders with their user-data events, and the market stream's commands.
#include "testkit/binance/fake.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "exchange/net/http.h"
#include "testkit/binance/messages.h"
#include "testkit/binance/sign.h"

namespace testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using sim::Decimal;

// Prices and sizes go in as text, so a value such as 0.00001 never passes through a binary double
// on its way to Decimal.
Decimal D(std::string_view text) { return Decimal::MustParse(text); }

// The key, secret and signatures of Binance's published HMAC signing examples.
constexpr char kKey[] = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
constexpr char kSecret[] = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";

// The third case sends the same parameters as the first two, but split between query and body, and
// expects another digest. SignedText therefore can't join the two parts with "&": that would give
// the first case's text and its signature. The last check shows that the signature is cut out
// wherever it stands, along with one separator, so the rest still reads as a form.
TEST(BinanceSign, PublishedExamplesAndSignatureAnywhereInTheForm) {
  struct Case {
    const char* query;
    const char* body;
    const char* signature;
  };
  const Case cases[] = {
      {"",
       "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000"
       "&timestamp=1499827319559",
       "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71"},
      {"symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000"
       "&timestamp=1499827319559",
       "", "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71"},
      {"symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC",
       "quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559",
       "0fd168b8ddb4876a0358a8d14d0c9f3da0e9b20c5d52b2a00fcf7d1c602f9a77"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HmacSha256Hex(kSecret, SignedText(c.query, c.body)), c.signature)
        << c.query << c.body;
  }
  // A sorted form carries "signature" between "recvWindow" and "symbol".
  EXPECT_EQ(SignedText("", "leverage=5&recvWindow=10000&signature=ab&symbol=BTCUSDT&timestamp=1"),
            "leverage=5&recvWindow=10000&symbol=BTCUSDT&timestamp=1");
}

// A blocking WebSocket client whose reads give up after a deadline.
class WsClient {
 public:
  // Connects and upgrades before returning. The Asio and Beast calls used here are the overloads
  // that throw, so a refused connection or handshake ends the test with an exception. The target
  // selects the stream, for example "/ws/" plus a listen key, or "/stream?streams=...".
  WsClient(int port, const std::string& target) : ws_(ioc_) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(endpoint);
    ws_.handshake("127.0.0.1", target);
  }
  // The dumped string is a temporary that lives until the end of the statement. That is long
  // enough because write() blocks until the message is out; an asynchronous write would need a
  // string that lives longer.
  void Send(const json& value) { ws_.write(asio::buffer(value.dump())); }
  // The next message as JSON; null when none comes in time.
  json Read(std::chrono::milliseconds deadline = 5s) {
    // The read handler refers to these locals, so Read must not return while the read is pending.
    // Both ways out below keep to this.
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code ec;
    ws_.async_read(buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // An io_context that has run out of work stays stopped, and run_for would then return at once.
    // The restart lets a second Read on the same client work.
    ioc_.restart();
    // Returns as soon as the handler has run, since nothing else is queued; the full deadline is
    // spent only when no message comes.
    ioc_.run_for(deadline);
    if (!done) {
      // Closing the socket cancels the pending read, and the second run delivers its handler while
      // buffer, done and ec still exist. The connection is gone afterwards, so a Read that timed
      // out must be the last use of this client.
      ws_.next_layer().close(ec);
      ioc_.restart();
      ioc_.run();
      return nullptr;
    }
    // A close from the server arrives here as an error, so callers get null for a closed stream as
    // well as for a timeout.
    if (ec) return nullptr;
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

// GoogleTest builds a new fixture for each test, so orders, balances and listen keys don't carry
// over. The amounts expected in the tests follow from the prices and the balance set here: 10000
// USDT and a BTCUSDT book of 19999 by 20001.
class FakeBinanceTest : public ::testing::Test {
 protected:
  // The account is added before its balance is set. Setting the balance also leaves two events in
  // the account's record, which a test that compares the whole record has to count. ETHUSDT gets a
  // price but no quote, so its book stays empty.
  FakeBinanceTest() {
    ex.AddSymbol({.symbol = "BTCUSDT",
                  .base = "BTC",
                  .quote = "USDT",
                  .tick_size = D("0.01"),
                  .step_size = D("0.00001")},
                 D("20000"));
    ex.AddSymbol({.symbol = "ETHUSDT", .base = "ETH", .quote = "USDT"}, D("1500"));
    ex.AddAccount(kKey, kSecret);
    ex.SetBalance(kKey, "USDT", D("10000"));
    ex.SetQuote("BTCUSDT", D("19999"), D("1"), D("20001"), D("2"));
  }

  // Sends the form in the query for GET and in the body for other methods. An empty key leaves the
  // header out altogether, which is how the tests make an anonymous call. On an error status the
  // result carries both an error and the response body, and the tests read both.
  exchange::Result<std::string> Call(const std::string& method, const std::string& path,
                                     std::string form = "", const std::string& key = kKey) {
    exchange::HttpHeader header;
    if (!key.empty()) header.emplace("X-MBX-APIKEY", key);
    if (method == "GET") {
      return http.Do(method, ex.BaseURL() + path + (form.empty() ? "" : "?" + form), header, "");
    }
    header.emplace("Content-Type", "application/x-www-form-urlencoded");
    return http.Do(method, ex.BaseURL() + path, header, form);
  }
  // A signed call: the form with recvWindow, timestamp and the signature appended.
  exchange::Result<std::string> Signed(const std::string& method, const std::string& path,
                                       std::string form, const std::string& secret = kSecret) {
    // The timestamp is fixed to the time the fake exchange reports as its own serverTime, so the
    // calls don't depend on the machine's clock. An empty form gets no leading "&" and becomes
    // "recvWindow=10000&timestamp=1658800000000".
    form += std::string(form.empty() ? "" : "&") + "recvWindow=10000&timestamp=1658800000000";
    // The digest is taken of the form as it stands before this append, and it must be the text
    // that is sent: anything added or reordered later would make the signature wrong.
    form += "&signature=" + HmacSha256Hex(secret, form);
    return Call(method, path, form);
  }
  // Parses the body whatever the status was, so error answers can be checked by their "code" too.
  // A body that isn't JSON throws.
  static json Body(const exchange::Result<std::string>& res) { return json::parse(res.value()); }

  FakeBinance ex;
  exchange::HttpClient http;
};

// Each case sends its form unchanged, so one part at a time can be missing or wrong. The case
// without a timestamp also has a useless signature, "00", yet expects the timestamp error: missing
// parameters are reported before the signature is compared.
TEST_F(FakeBinanceTest, PrivateCallsAreCheckedAsBinanceChecksThem) {
  struct Case {
    const char* name;
    std::string form;  // sent as it is
    std::string key;
    int status;
    int code;
    const char* msg;
  };
  std::string base = "recvWindow=10000&timestamp=1658800000000";
  std::string good = base + "&signature=" + HmacSha256Hex(kSecret, base);
  std::string bad = base + "&signature=" + HmacSha256Hex("other secret", base);
  std::string hex = HmacSha256Hex(kSecret, base);
  // Hex digits a to f become capitals and 0 to 9 stay as they are. The cast to unsigned char is
  // needed because toupper is undefined for negative char values.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper = base + "&signature=" + hex;
  const Case cases[] = {
      {"good", good, kKey, 200, 0, ""},
      {"hex in capitals", upper, kKey, 200, 0, ""},
      {"wrong signature", bad, kKey, 400, -1022, "Signature for this request is not valid."},
      {"no signature", base, kKey, 400, -1102,
       "Mandatory parameter 'signature' was not sent, was empty/null, or malformed."},
      {"no timestamp", "recvWindow=1&signature=00", kKey, 400, -1102,
       "Mandatory parameter 'timestamp' was not sent, was empty/null, or malformed."},
      {"unknown key", good, "nokey", 401, -2015, "Invalid API-key, IP, or permissions for action."},
      {"no key", good, "", 401, -2014, "API-key format invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Call("GET", "/api/v3/account", c.form, c.key);
    // Only the accepted calls have a balance to compare. The rejected ones are checked by status
    // and by the exact error object, so an extra field would fail too.
    if (c.status == 200) {
      ASSERT_TRUE(res.ok()) << res.err().Message() << res.value();
      EXPECT_EQ(Body(res)["balances"][0],
                json({{"asset", "USDT"}, {"free", "10000.00000000"}, {"locked", "0.00000000"}}));
      continue;
    }
    EXPECT_EQ(res.err().Message(), "status code is " + std::to_string(c.status));
    EXPECT_EQ(Body(res), json({{"code", c.code}, {"msg", c.msg}}));
  }
}

// These calls pass an empty key, which shows that public paths need no header. Spot amounts are
// expected as strings with eight decimals, so a tick size given as 0.01 comes back as
// "0.01000000".
TEST_F(FakeBinanceTest, PublicAnswersHaveBinanceShapes) {
  auto info = Body(Call("GET", "/api/v3/exchangeInfo", "", ""));
  ASSERT_EQ(info["symbols"].size(), 2u);
  const json& btc = info["symbols"][0];
  EXPECT_EQ(btc["symbol"], "BTCUSDT");
  EXPECT_EQ(btc["baseAsset"], "BTC");
  EXPECT_EQ(btc["quoteAsset"], "USDT");
  EXPECT_EQ(btc["filters"][0], json({{"filterType", "PRICE_FILTER"},
                                     {"minPrice", "0.01000000"},
                                     {"maxPrice", "1000000.00000000"},
                                     {"tickSize", "0.01000000"}}));
  EXPECT_EQ(btc["filters"][1]["filterType"], "LOT_SIZE");
  EXPECT_EQ(btc["filters"][1]["stepSize"], "0.00001000");

  EXPECT_EQ(Body(Call("GET", "/api/v1/time", "", ""))["serverTime"], 1658800000000);
  EXPECT_EQ(Body(Call("GET", "/api/v3/ticker/bookTicker", "symbol=BTCUSDT", "")),
            json({{"symbol", "BTCUSDT"},
                  {"bidPrice", "19999.00000000"},
                  {"bidQty", "1.00000000"},
                  {"askPrice", "20001.00000000"},
                  {"askQty", "2.00000000"}}));
  // Without a symbol the answer is an array with an entry for each listed symbol, not a single
  // object.
  auto all = Body(Call("GET", "/api/v3/ticker/bookTicker", "", ""));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["bidPrice"], "0.00000000");  // ETHUSDT has no book yet
  auto depth = Body(Call("GET", "/api/v3/depth", "symbol=BTCUSDT&limit=5", ""));
  EXPECT_EQ(depth["bids"], json::parse(R"([["19999.00000000","1.00000000"]])"));
  EXPECT_EQ(depth["asks"], json::parse(R"([["20001.00000000","2.00000000"]])"));

  // The first trade creates the only candle, so a limit of 3 still returns one. The time
  // 1658800000000 lies 40 seconds into its minute, hence the open at 1658799960000 and the close
  // 59999 ms later. The quote volume is 20010 * 0.5 = 10005.
  ex.Trade("BTCUSDT", D("20010"), D("0.5"));
  auto klines = Body(Call("GET", "/api/v3/klines", "symbol=BTCUSDT&interval=1m&limit=3", ""));
  ASSERT_EQ(klines.size(), 1u);
  EXPECT_EQ(klines[0], json::parse(R"([1658799960000,"20010.00000000","20010.00000000",
      "20010.00000000","20010.00000000","0.50000000",1658800019999,"10005.00000000",1,
      "0.00000000","0.00000000","0"])"));
}

// Covers an unknown symbol, an unknown interval and a missing mandatory symbol, each with its own
// code under status 400.
TEST_F(FakeBinanceTest, BadRequestsAndInjectedErrors) {
  struct Case {
    std::string path, form;
    int code;
  };
  const Case cases[] = {
      {"/api/v3/klines", "symbol=NOPE&interval=1m", -1121},
      {"/api/v3/klines", "symbol=BTCUSDT&interval=7m", -1120},
      {"/api/v3/depth", "", -1102},
      {"/api/v3/exchangeInfo", "symbol=NOPE", -1121},
  };
  for (const Case& c : cases) {
    auto res = Call("GET", c.path, c.form, "");
    EXPECT_EQ(res.err().Message(), "status code is 400") << c.path;
    EXPECT_EQ(Body(res)["code"], c.code) << c.path << "?" << c.form;
  }
  // The injected error is used up by one matching call: the same request, signed correctly both
  // times, fails first and then succeeds.
  ex.FailNext("GET", "/api/v3/account", 400, -1121, "Invalid symbol.");
  auto failed = Signed("GET", "/api/v3/account", "");
  EXPECT_EQ(failed.err().Message(), "status code is 400");
  EXPECT_EQ(failed.value(), R"({"code":-1121,"msg":"Invalid symbol."})");
  EXPECT_TRUE(Signed("GET", "/api/v3/account", "").ok());
}

// Follows one order from resting through a partial fill to filled. On this stream each change
// sends an executionReport and then an outboundAccountPosition, so the reads go in pairs; leaving
// one out would shift every later check.
TEST_F(FakeBinanceTest, LimitOrderLifeWithUserDataEvents) {
  auto key = Body(Call("POST", "/api/v3/userDataStream"))["listenKey"].get<std::string>();
  EXPECT_EQ(key.size(), 60u);
  // Asking again while a key is active returns the same key, not a new one.
  EXPECT_EQ(Body(Call("POST", "/api/v3/userDataStream"))["listenKey"], key);
  EXPECT_TRUE(Call("PUT", "/api/v3/userDataStream", "listenKey=" + key).ok());
  EXPECT_EQ(Body(Call("PUT", "/api/v3/userDataStream", "listenKey=nope"))["code"], -1125);
  WsClient user(ex.server().Port(), "/ws/" + key);
  // Waits until the server counts this connection, so the events caused below don't race with its
  // opening.
  ASSERT_TRUE(ex.UserStream(key).WaitOpen(1));

  // The price is below the best ask of 20001, so the order rests. It locks 0.2 * 19990 = 3998
  // USDT, which leaves 6002 of the 10000 free.
  auto placed = Signed("POST", "/api/v3/order",
                       "newClientOrderId=c1&newOrderRespType=RESULT&price=19990&quantity=0.2"
                       "&side=BUY&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT");
  ASSERT_TRUE(placed.ok()) << placed.value();
  json order = Body(placed);
  EXPECT_EQ(order["status"], "NEW");
  EXPECT_EQ(order["clientOrderId"], "c1");
  EXPECT_EQ(order["origQty"], "0.20000000");
  EXPECT_EQ(order["cummulativeQuoteQty"], "0.00000000");
  int64_t id = order["orderId"];

  json event = user.Read();
  EXPECT_EQ(event["e"], "executionReport");
  EXPECT_EQ(event["x"], "NEW");
  EXPECT_EQ(event["c"], "c1");
  EXPECT_EQ(event["i"], id);
  event = user.Read();
  EXPECT_EQ(event["e"], "outboundAccountPosition");
  EXPECT_EQ(event["B"][1], json({{"a", "USDT"}, {"f", "6002.00000000"}, {"l", "3998.00000000"}}));

  ASSERT_TRUE(ex.Fill(id, D("0.05")));
  EXPECT_EQ(user.Read()["X"], "PARTIALLY_FILLED");
  // Drops the account event that follows the partial fill; only the order's state matters at this
  // step.
  user.Read();
  // The new ask of 19985 is below the limit, so the remaining 0.15 fills. It trades at the order's
  // own price, 19990, and not at the ask, which makes the total 0.2 * 19990 = 3998.
  ex.SetQuote("BTCUSDT", D("19980"), D("1"), D("19985"), D("1"));  // the walk crosses the order
  event = user.Read();
  EXPECT_EQ(event["X"], "FILLED");
  EXPECT_EQ(event["z"], "0.20000000");
  EXPECT_EQ(event["Z"], "3998.00000000");
  EXPECT_EQ(event["L"], "19990.00000000");
  EXPECT_EQ(user.Read()["B"][0], json({{"a", "BTC"}, {"f", "0.20000000"}, {"l", "0.00000000"}}));

  json queried =
      Body(Signed("GET", "/api/v3/order", "orderId=" + std::to_string(id) + "&symbol=BTCUSDT"));
  EXPECT_EQ(queried["status"], "FILLED");
  EXPECT_EQ(Body(Signed("GET", "/api/v3/allOrders", "symbol=BTCUSDT")).size(), 1u);
  EXPECT_TRUE(Body(Signed("GET", "/api/v3/openOrders", "symbol=BTCUSDT")).empty());
  // A filled order can no longer be canceled; the answer is an error, not the order.
  EXPECT_EQ(Body(Signed("DELETE", "/api/v3/order",
                        "orderId=" + std::to_string(id) + "&symbol=BTCUSDT"))["code"],
            -2011);
}

// The ask is 20001, so 100 USDT would buy about 0.0049997 BTC. The step of 0.00001 cuts this down
// to 0.00499, which costs 99.80499. The order still counts as FILLED, and the unspent rest stays
// in the balance.
TEST_F(FakeBinanceTest, MarketBuyByQuoteAmountAndCancel) {
  auto bought =
      Body(Signed("POST", "/api/v3/order",
                  "newOrderRespType=RESULT&quoteOrderQty=100&side=BUY&symbol=BTCUSDT&type=MARKET"));
  EXPECT_EQ(bought["status"], "FILLED");
  EXPECT_EQ(bought["executedQty"], "0.00499000");
  EXPECT_EQ(bought["cummulativeQuoteQty"], "99.80499000");

  // No response type is asked for here, and the answer to this limit order still has a "fills"
  // list, empty because 19000 is far below the ask.
  auto resting =
      Body(Signed("POST", "/api/v3/order",
                  "price=19000&quantity=0.1&side=BUY&symbol=BTCUSDT&timeInForce=GTC&type=LIMIT"));
  EXPECT_EQ(resting["fills"], json::array());
  std::string ref =
      "orderId=" + std::to_string(resting["orderId"].get<int64_t>()) + "&symbol=BTCUSDT";
  EXPECT_EQ(Body(Signed("GET", "/api/v3/openOrders", "")).size(), 1u);
  auto canceled = Body(Signed("DELETE", "/api/v3/order", ref));
  EXPECT_EQ(canceled["status"], "CANCELED");
  // The order was placed without a client id, so this compares the id the exchange gave it; a
  // cancel answer returns that id as origClientOrderId.
  EXPECT_EQ(canceled["origClientOrderId"], resting["clientOrderId"]);
  auto balances = Body(Signed("GET", "/api/v3/account", ""))["balances"];
  // The purchase made BTC the first entry and USDT the second. Canceling has released the 1900
  // USDT lock, so only the cost of the purchase is missing: 10000 - 99.80499 = 9900.19501.
  EXPECT_EQ(balances[1],
            json({{"asset", "USDT"}, {"free", "9900.19501000"}, {"locked", "0.00000000"}}));

  // The events are recorded for the account even though this test opens no user stream, so their
  // whole order can be compared at once.
  auto events = ex.UserEvents(kKey);
  std::vector<std::string> kinds;
  for (const json& e : events)
    kinds.push_back(e["e"].get<std::string>() +
                    (e.contains("x") ? ":" + e["x"].get<std::string>() : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "balanceUpdate", "outboundAccountPosition",  // the deposit
                       "executionReport:NEW", "executionReport:TRADE", "outboundAccountPosition",
                       "executionReport:NEW", "outboundAccountPosition",  // the lock
                       "executionReport:CANCELED", "outboundAccountPosition"}));
}

// One client subscribes by command and the other through its URL, and each must get only its own
// streams.
TEST_F(FakeBinanceTest, MarketStreamCommandsAndRouting) {
  WsClient tickers(ex.server().Port(), "/stream");
  WsClient depth(ex.server().Port(), "/stream?streams=btcusdt@depth20");
  tickers.Send({{"method", "SUBSCRIBE"},
                {"params", {"btcusdt@bookTicker", "btcusdt@miniTicker"}},
                {"id", 1}});
  // The answer to the command is read before any quote is set, so it can't be mixed up with market
  // data.
  EXPECT_EQ(tickers.Read(), json({{"result", nullptr}, {"id", 1}}));
  // A subscription made in the URL has no answer to wait for, so the test asks the server instead.
  ASSERT_TRUE(ex.WaitSubscribed("btcusdt@depth20"));

  ex.SetQuote("BTCUSDT", D("19999.5"), D("1"), D("20000.5"), D("3"));
  json first = tickers.Read(), second = tickers.Read();
  // The two streams may deliver in either order, so they are sorted by name before the checks. The
  // update id is 2 because the fixture has already set one quote.
  if (first["stream"] == "btcusdt@miniTicker") std::swap(first, second);
  EXPECT_EQ(first, json::parse(R"({"stream":"btcusdt@bookTicker","data":{"u":2,"s":"BTCUSDT",
      "b":"19999.50000000","B":"1.00000000","a":"20000.50000000","A":"3.00000000"}})"));
  EXPECT_EQ(second["data"]["e"], "24hrMiniTicker");
  EXPECT_EQ(second["data"]["c"], "20000.00000000");
  json book = depth.Read();
  EXPECT_EQ(book["stream"], "btcusdt@depth20");
  EXPECT_EQ(book["data"]["bids"], json::parse(R"([["19999.50000000","1.00000000"]])"));

  tickers.Send({{"method", "UNSUBSCRIBE"}, {"params", {"btcusdt@miniTicker"}}, {"id", 2}});
  EXPECT_EQ(tickers.Read()["id"], 2);
  ex.SetQuote("ETHUSDT", D("1499"), D("1"), D("1501"), D("1"));  // nobody listens to ETHUSDT
  // The answer to this command must be the next message. Had the ETHUSDT quote reached this
  // client, it would be read here instead and the comparison would fail.
  tickers.Send({{"method", "LIST_SUBSCRIPTIONS"}, {"id", 3}});
  EXPECT_EQ(tickers.Read(), json({{"result", {"btcusdt@bookTicker"}}, {"id", 3}}));
  tickers.Send({{"method", "NOPE"}, {"id", 4}});
  EXPECT_EQ(tickers.Read()["code"], 2);

  // From here commands still take effect and are still recorded, but get no answer. The test
  // therefore waits on the server's subscription list rather than reading a reply.
  ex.AnswerCommands(false);
  tickers.Send({{"method", "SUBSCRIBE"}, {"params", {"btcusdt@kline_1m"}}, {"id", 5}});
  ASSERT_TRUE(ex.WaitSubscribed("btcusdt@kline_1m"));
  ex.Trade("BTCUSDT", D("20000.25"), D("1"));
  json kline = tickers.Read();
  // A book ticker message may come before the candle; one such message is skipped.
  if (kline["stream"] == "btcusdt@bookTicker") kline = tickers.Read();
  EXPECT_EQ(kline["stream"], "btcusdt@kline_1m");
  EXPECT_EQ(kline["data"]["k"]["i"], "1m");
  EXPECT_EQ(kline["data"]["k"]["c"], "20000.25000000");
  // Counts the commands with ids 1 to 5, including the unknown method and the unanswered one. The
  // subscription in the depth client's URL is not a command.
  EXPECT_EQ(ex.MarketCommands().size(), 5u);
}

// Expiry must end the open stream and clear the account's key, after which the next POST issues a
// different one.
TEST_F(FakeBinanceTest, ExpiredListenKeyClosesTheStreamAndANewOneIsIssued) {
  std::string key = Body(Call("POST", "/api/v3/userDataStream"))["listenKey"];
  WsClient user(ex.server().Port(), "/ws/" + key);
  ASSERT_TRUE(ex.UserStream(key).WaitOpen(1));
  ex.ExpireListenKeys();
  // The close by the server ends the pending read with an error, which Read turns into null.
  EXPECT_TRUE(user.Read().is_null());
  EXPECT_TRUE(ex.ListenKey(kKey).empty());
  std::string fresh = Body(Call("POST", "/api/v3/userDataStream"))["listenKey"];
  EXPECT_NE(fresh, key);
  EXPECT_EQ(Body(Call("DELETE", "/api/v3/userDataStream", "listenKey=" + fresh)), json::object());
  EXPECT_EQ(Body(Call("POST", "/api/v3/userDataStream", "", ""))["code"], -2014);
}

}  // namespace
}  // namespace testkit

namespace testkit {
namespace {

// The futures flavour on the same engine: contract listings, positions
// instead of base-asset balances, and the futures shapes of answers and
// account events.
TEST(FakeBinanceFutures, OrdersMovePositionsAndPushFuturesEvents) {
  // The market is chosen before the exchange is built, so this test makes its own exchange instead
  // of using the spot fixture.
  FakeBinance::Options options;
  options.market = BinanceMarket::kCoinMargined;
  FakeBinance ex(options);
  ex.AddSymbol({.symbol = "BTCUSD_PERP",
                .base = "BTC",
                .quote = "USD",
                .step_size = D("1"),
                .min_qty = D("1")},
               D("20000"));
  ex.AddAccount(kKey, kSecret);
  // The contract is margined in BTC, so the account is funded in BTC and not in the quote
  // currency.
  ex.SetBalance(kKey, "BTC", D("1"));
  exchange::HttpClient http;
  // Signs and sends like the fixture's Signed, but returns the parsed body directly, so error
  // answers can be compared by their "code" as well.
  auto call = [&](const std::string& method, const std::string& path, std::string form) {
    form += std::string(form.empty() ? "" : "&") + "recvWindow=10000&timestamp=1658800000000";
    form += "&signature=" + HmacSha256Hex(kSecret, form);
    exchange::HttpHeader header{{"X-MBX-APIKEY", kKey}};
    if (method == "GET")
      return json::parse(http.Do(method, ex.BaseURL() + path + "?" + form, header, "").value());
    header.emplace("Content-Type", "application/x-www-form-urlencoded");
    return json::parse(http.Do(method, ex.BaseURL() + path, header, form).value());
  };

  EXPECT_EQ(ex.Endpoints().begin().key(), "ba-bc");
  auto info = json::parse(http.Do("GET", ex.BaseURL() + "/dapi/v1/exchangeInfo", {}, "").value());
  const json& perp = info["symbols"][0];
  EXPECT_EQ(perp["contractType"], "PERPETUAL");
  EXPECT_EQ(perp["contractStatus"], "TRADING");
  EXPECT_EQ(perp["contractSize"], 100);
  EXPECT_EQ(perp["marginAsset"], "BTC");
  // The leverage is set before the order because the margin checked below depends on it. A request
  // for 200 is refused with -4028.
  EXPECT_EQ(call("POST", "/dapi/v1/leverage", "symbol=BTCUSD_PERP&leverage=10"),
            json({{"leverage", 10}, {"maxQty", "1000"}, {"symbol", "BTCUSD_PERP"}}));
  EXPECT_EQ(call("POST", "/dapi/v1/leverage", "symbol=BTCUSD_PERP&leverage=200")["code"], -4028);

  json placed = call("POST", "/dapi/v1/order",
                     "symbol=BTCUSD_PERP&side=BUY&type=LIMIT&timeInForce=GTC&quantity=10&"
                     "price=20000&newClientOrderId=f1");
  EXPECT_EQ(placed["status"], "NEW");
  EXPECT_EQ(placed["pair"], "BTCUSD");
  EXPECT_EQ(placed["cumBase"], "0");
  // Positions are kept one-way, reported as "BOTH", so an order naming the LONG side is refused.
  // It also leaves no trace in the event list compared below.
  EXPECT_EQ(call("POST", "/dapi/v1/order",
                 "symbol=BTCUSD_PERP&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&"
                 "price=20000&positionSide=LONG")["code"],
            -4061);
  ASSERT_TRUE(ex.Fill(placed["orderId"], D("10")));

  // 10 contracts of 100 USD at 20000: 0.05 BTC, 0.005 of it margin at 10x.
  json account = call("GET", "/dapi/v1/account", "");
  EXPECT_EQ(account["positions"][0]["positionAmt"], "10");
  EXPECT_EQ(account["positions"][0]["entryPrice"], "20000");
  EXPECT_EQ(account["positions"][0]["leverage"], "10");
  EXPECT_EQ(account["positions"][0]["notionalValue"], "0.05000000");
  // Opening the position leaves the wallet untouched and charges no fee; only the available
  // balance falls, by the margin: 1 - 0.005 = 0.995.
  EXPECT_EQ(account["assets"][0]["walletBalance"], "1.00000000");
  EXPECT_EQ(account["assets"][0]["availableBalance"], "0.99500000");
  EXPECT_EQ(call("GET", "/dapi/v1/order", "symbol=BTCUSD_PERP&orderId=1")["avgPrice"], "20000");

  std::vector<std::string> kinds;
  for (const json& e : ex.UserEvents(kKey)) {
    // Order events carry their details under "o" and are labelled by execution type; account
    // events carry theirs under "a" and are labelled by reason. Unlike on the spot side, placing
    // the order adds no account event here.
    kinds.push_back(
        e["e"].get<std::string>() + " " +
        (e.contains("o") ? e["o"]["x"].get<std::string>() : e["a"]["m"].get<std::string>()));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"ACCOUNT_UPDATE DEPOSIT", "ORDER_TRADE_UPDATE NEW",
                                             "ORDER_TRADE_UPDATE TRADE", "ACCOUNT_UPDATE ORDER"}));
  json update = ex.UserEvents(kKey).back()["a"];
  EXPECT_EQ(update["P"][0]["pa"], "10");
  EXPECT_EQ(update["B"][0],
            json({{"a", "BTC"}, {"wb", "1.00000000"}, {"cw", "1.00000000"}, {"bc", "0"}}));

  // The futures listen key is the account's; keep-alive names no key.
  exchange::HttpHeader key{{"X-MBX-APIKEY", kKey}};
  auto created = json::parse(http.Do("POST", ex.BaseURL() + "/dapi/v1/listenKey", key, "").value());
  EXPECT_EQ(created["listenKey"], ex.ListenKey(kKey));
  EXPECT_TRUE(http.Do("PUT", ex.BaseURL() + "/dapi/v1/listenKey", key, "").ok());
}

}  // namespace
}  // namespace testkit
