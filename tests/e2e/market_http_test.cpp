// The market's HTTP and WebSocket endpoints through the real host with
// TARNWELL_MARKET_HTTP set, fed by the fake Binance: the query endpoints and
// their failure codes, every subscription reply, the push order, the depth
// cut, the disconnect of clients that never subscribe, bad frames, crowds of
// clients, and the live page in a headless browser.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/server.h"
#include "testkit/venue/fake_exchange.h"
#include "tests/e2e/host_fixture.h"
#include "tests/e2e/process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace pb = exchange::pb;
using boost::system::error_code;
using exchange::Decimal;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "/api";
constexpr int kLevels = 20;

// A WebSocket client with deadlines on its reads. A read that times out
// stays pending and is picked up by the next Read, so the stream survives.
class WsClient {
 public:
  // Connects and upgrades; false when either fails.
  bool Connect(int port, const std::string& target) {
    error_code ec;
    asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    ws_.next_layer().connect(to, ec);
    if (ec) return false;
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
  bool Send(const std::string& text) {
    bool written = false;
    error_code ec;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](error_code e, size_t) {
      ec = e;
      written = true;
    });
    ioc_.restart();
    while (!written && ioc_.run_one() > 0) {
    }
    return written && !ec;
  }
  // The next message, or none when the connection ended or `limit` passed.
  std::optional<std::string> Read(std::chrono::milliseconds limit = 5s) {
    if (closed_) return std::nullopt;
    if (!reading_) {
      reading_ = true;
      buffer_.consume(buffer_.size());
      ws_.async_read(buffer_, [this](error_code e, size_t) {
        read_ec_ = e;
        read_done_ = true;
      });
    }
    ioc_.restart();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!read_done_ && ioc_.run_one_until(until) > 0) {
    }
    if (!read_done_) return std::nullopt;
    reading_ = read_done_ = false;
    if (read_ec_) {
      closed_ = true;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer_.data());
  }
  // The next message that is not a push.
  std::optional<json> Reply() {
    while (auto text = Read()) {
      json m = json::parse(*text);
      if (m["action"].get<std::string>().rfind("notify.", 0) != 0) return m;
    }
    return std::nullopt;
  }
  // The next push of this action, within the deadline.
  std::optional<json> Push(const std::string& action, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto text = Read();
      if (!text) return std::nullopt;
      json m = json::parse(*text);
      if (m["action"] == action) return m;
    }
    return std::nullopt;
  }
  // Reads until the server ends the connection; false on the deadline.
  bool ReadToClose(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
    }
    return closed_;
  }
  void Drop() {
    error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  error_code read_ec_;
  bool closed_ = false;
};

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

// One host for the suite, fed by the fake Binance with BTCUSDT (a book of 20
// levels a side, candles and tickers cached) and ETHUSDT (listed only).
class MarketHttpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ex_ = testkit::StartFake("ba-sp").release();
    ASSERT_TRUE(ex_);
    ex_->AddMarket({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
    ex_->AddMarket({.symbol = "ETHUSDT", .base = "ETH", .quote = "USDT"}, Decimal(1000));
    Quote(0);
    ex_->engine().RecordTrade("BTCUSDT", Decimal(20000), Decimal(1));
    port_ = e2e::FreePort();
    host_ = new e2e::RunningHost(
        {"-listen", "127.0.0.1:" + std::to_string(port_)},
        {"TARNWELL_ENDPOINTS=" + ex_->Endpoints().dump(), std::string("TARNWELL_MARKET_HTTP=") + kPrefix,
         "TARNWELL_MARKET_NOTIFY_DELAY=100ms", "TARNWELL_MARKET_WAIT_TIMEOUT=1s"});
    ASSERT_TRUE(host_->started()) << host_->out();
    auto runner = runner::Runner::NewStub(Channel(host_->Env("RUNNER_SERVER")));
    auto market = pb::Market::NewStub(Channel(host_->Env("MARKET_SERVER")));
    {
      grpc::ClientContext context;
      runner::BootstrapArg arg;
      arg.set_config("{}");
      arg.add_exchanges("ba-sp");
      runner::Void reply;
      ASSERT_TRUE(runner->Bootstrap(&context, arg, &reply).ok()) << host_->out();
    }
    pb::Bool ok;
    pb::TickerArg ticker;
    ticker.set_symbol("ba-sp.BTCUSDT");
    pb::KLineArg kline;
    kline.set_symbol("ba-sp.BTCUSDT");
    kline.set_interval("1min");
    pb::DepthArg depth;
    depth.set_symbol("ba-sp.BTCUSDT");
    grpc::ClientContext c1, c2, c3;
    ASSERT_TRUE(market->StartCacheTicker(&c1, ticker, &ok).ok());
    ASSERT_TRUE(market->StartCacheKLine(&c2, kline, &ok).ok());
    ASSERT_TRUE(market->StartCacheDepth(&c3, depth, &ok).ok());
    // The streams are up once the market pushes a candle, a book and a
    // ticker of the moving market.
    auto watcher = Connect();
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->Send(R"({"action":"sub.ticker","symbols":["ba-sp.BTCUSDT"]})"));
    ASSERT_TRUE(watcher->Send(R"({"action":"sub.depth","max":{"ba-sp.BTCUSDT":1}})"));
    ASSERT_TRUE(watcher->Send(R"({"action":"sub.kline","intervals":{"ba-sp.BTCUSDT":["1min"]}})"));
    std::set<std::string> seen;
    int step = 0;
    ASSERT_TRUE(testkit::WaitFor(
        [&] {
          Quote(++step);
          ex_->engine().RecordTrade("BTCUSDT", Decimal(20000 + step % 7), Decimal(1));
          while (auto text = watcher->Read(50ms)) seen.insert(json::parse(*text)["action"]);
          return seen.count("notify.kline") && seen.count("notify.depth") &&
                 seen.count("notify.ticker");
        },
        20s))
        << host_->out();
  }
  static void TearDownTestSuite() {
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0);
    }
    delete host_;
    delete ex_;
  }

  // A book of kLevels a side around 20000, moved by `step`.
  static void Quote(int step) {
    std::vector<testkit::sim::Level> bids, asks;
    for (int i = 0; i < kLevels; ++i) {
      bids.push_back({Decimal(19990 - i + step % 5), Decimal(1)});
      asks.push_back({Decimal(20010 + i + step % 5), Decimal(1)});
    }
    ex_->engine().SetBook("BTCUSDT", bids, asks);
  }

  // The raw reply of a GET under the prefix.
  static std::string Raw(const std::string& path, const std::string& prefix = kPrefix) {
    return e2e::HttpRequest(port_, "GET " + prefix + path +
                                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  static json Get(const std::string& path) {
    std::string reply = Raw(path);
    size_t body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return json();
    return json::parse(reply.substr(body + 4), nullptr, false);
  }

  // A client on the market's WebSocket endpoint.
  static std::unique_ptr<WsClient> Connect() {
    auto client = std::make_unique<WsClient>();
    if (!client->Connect(port_, std::string(kPrefix) + "/market/ws")) return nullptr;
    return client;
  }

  static testkit::FakeExchange* ex_;
  static e2e::RunningHost* host_;
  static int port_;
};

testkit::FakeExchange* MarketHttpTest::ex_ = nullptr;
e2e::RunningHost* MarketHttpTest::host_ = nullptr;
int MarketHttpTest::port_ = 0;

TEST_F(MarketHttpTest, QueryEndpointsAnswerTheirRecordsAndFailureCodes) {
  struct Row {
    std::string path;
    int code;
    std::string member;   // present on success
    std::string message;  // the failure's text
  };
  const Row rows[] = {
      {"/market/listSymbol?ex=ba-sp", 0, "symbols", ""},
      {"/market/listSymbol", 1100, "", "ex is required"},
      {"/market/listSymbol?ex=xx-sp", 2000, "", "exchange xx-sp is not found"},
      {"/market/loadSymbol?symbol=ba-sp.BTCUSDT", 0, "symbol", ""},
      {"/market/loadSymbol?symbol=ba-sp.NOPEUSDT", 404, "", "ba-sp.NOPEUSDT is not found"},
      {"/market/loadSymbol?symbol=BTCUSDT", 1100, "", "invalid symbol BTCUSDT"},
      {"/market/listKLine?symbol=ba-sp.BTCUSDT&interval=1hour", 0, "klines", ""},
      {"/market/listKLine?symbol=ba-sp.BTCUSDT&interval=hour", 1100, "", ""},
      {"/market/listKLine?symbol=ba-sp.BTCUSDT&interval=1min&limit=-1", 1100, "", ""},
      {"/market/listKLine?interval=1min", 1100, "", "symbol is required"},
      {"/market/loadKLine?symbol=ba-sp.BTCUSDT&interval=1min", 0, "kline", ""},
      {"/market/loadLatestDepth?symbol=ba-sp.BTCUSDT", 0, "depth", ""},
      {"/market/loadLatestDepth?symbol=xx.BTC", 2000, "", "exchange xx is not found"},
      {"/market/listLatestTicker?symbol=ba-sp.BTCUSDT&symbol=ba-sp.ETHUSDT", 0, "tickers", ""},
      {"/market/listLatestTicker?symbol=ba-sp.BTCUSDT,xx.BTC", 2000, "", "exchange xx is not found"},
      {"/market/listLatestTicker", 1100, "", "symbol is required"},
      {"/market/loadLatestTicker?symbol=ba-sp.BTCUSDT", 0, "ticker", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    json reply = Get(row.path);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["code"], row.code);
    if (!row.member.empty()) {
      EXPECT_TRUE(reply.contains(row.member)) << reply.dump();
    }
    if (!row.message.empty()) {
      EXPECT_EQ(reply["message"], row.message);
    }
    if (row.code != 0) {
      EXPECT_TRUE(reply["message"].is_string());
    }
  }
  json klines = Get("/market/listKLine?symbol=ba-sp.BTCUSDT&interval=1min&limit=2");
  EXPECT_LE(klines["klines"].size(), 2u);
  json tickers = Get("/market/listLatestTicker?symbol=ba-sp.BTCUSDT");
  EXPECT_EQ(tickers["tickers"]["ba-sp.BTCUSDT"]["symbol"], "ba-sp.BTCUSDT");
  json depth = Get("/market/loadLatestDepth?symbol=ba-sp.BTCUSDT");
  EXPECT_EQ(depth["depth"]["bids"].size(), size_t(kLevels));

  // Outside the prefix the market is not served; the page is.
  EXPECT_EQ(Raw("/market/listSymbol?ex=ba-sp", "").find("symbols"), std::string::npos);
  std::string page = Raw("/market/");
  EXPECT_NE(page.find("text/html"), std::string::npos);
  EXPECT_NE(page.find("<title>tarnwell market</title>"), std::string::npos);
}

TEST_F(MarketHttpTest, SubscriptionRepliesAndRejectionsKeepTheEarlierSubscription) {
  auto client = Connect();
  ASSERT_TRUE(client);
  struct Row {
    std::string message;
    std::string reply;
  };
  const Row rows[] = {
      {R"({"action":"sub.kline","intervals":{"ba-sp.BTCUSDT":["1min"]}})",
       R"({"action":"sub.kline","code":0})"},
      {R"({"action":"sub.kline"})", R"({"action":"sub.kline","code":10,"message":"intervals is empty"})"},
      {R"({"action":"sub.kline","intervals":{}})",
       R"({"action":"sub.kline","code":10,"message":"intervals is empty"})"},
      {R"({"action":"sub.kline","intervals":{"ba-sp.BTCUSDT":["1min"],"ba-sp.ETHUSDT":[]}})",
       R"({"action":"sub.kline","code":10,"message":"ba-sp.ETHUSDT intervals is empty"})"},
      {R"({"action":"sub.depth","max":{}})", R"({"action":"sub.depth","code":10,"message":"max is empty"})"},
      {R"({"action":"sub.depth","max":{"ba-sp.BTCUSDT":0}})",
       R"({"action":"sub.depth","code":10,"message":"ba-sp.BTCUSDT max less 1"})"},
      {R"({"action":"sub.depth","max":{"ba-sp.BTCUSDT":2.5}})",
       R"({"action":"sub.depth","code":10,"message":"ba-sp.BTCUSDT max less 1"})"},
      {R"({"action":"sub.depth","max":{"ba-sp.BTCUSDT":"5"}})",
       R"({"action":"sub.depth","code":10,"message":"ba-sp.BTCUSDT max less 1"})"},
      {R"({"action":"sub.depth","max":{"ba-sp.BTCUSDT":100000000000000000000}})",
       R"({"action":"sub.depth","code":0})"},
      {R"({"action":"sub.ticker"})", R"({"action":"sub.ticker","code":10,"message":"symbols is empty"})"},
      {R"({"action":"sub.ticker","symbols":[]})",
       R"({"action":"sub.ticker","code":10,"message":"symbols is empty"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    ASSERT_TRUE(client->Send(row.message));
    auto reply = client->Reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), json::parse(row.reply).dump());
  }
  // An empty object is ignored: the next reply is the next message's.
  ASSERT_TRUE(client->Send("{}"));
  ASSERT_TRUE(client->Send(R"({"action":"sub.ticker","symbols":["ba-sp.BTCUSDT"]})"));
  EXPECT_EQ(client->Reply()->dump(), R"({"action":"sub.ticker","code":0})");
  // The candle subscription survived its rejected replacement, and a huge
  // level count gives the whole book.
  auto kline = client->Push("notify.kline");
  ASSERT_TRUE(kline);
  EXPECT_EQ((*kline)["kline"]["symbol"], "ba-sp.BTCUSDT");
  auto depth = client->Push("notify.depth");
  ASSERT_TRUE(depth);
  EXPECT_EQ((*depth)["depth"]["bids"].size(), size_t(kLevels));

  // An unknown action is answered, then the connection closed.
  ASSERT_TRUE(client->Send(R"({"action":"ping"})"));
  auto error = client->Reply();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->dump(), R"({"action":"error","code":10,"message":"unknow action"})");
  EXPECT_TRUE(client->ReadToClose());
}

TEST_F(MarketHttpTest, PushesCandlesThenDepthCutToTheLevelsThenTickers) {
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(R"({"action":"sub.ticker","symbols":["ba-sp.BTCUSDT","ba-sp.NONE"]})"));
  ASSERT_TRUE(client->Send(R"({"action":"sub.depth","max":{"ba-sp.BTCUSDT":5}})"));
  ASSERT_TRUE(client->Send(R"({"action":"sub.kline","intervals":{"ba-sp.BTCUSDT":["1min","5min"]}})"));
  // Rounds start once all three are in: from the first candle on, every round
  // is candle, depth, ticker (no 5min candle and no ticker of NONE exist).
  std::vector<std::string> order;
  bool started = false;
  while (order.size() < 9) {
    auto text = client->Read();
    ASSERT_TRUE(text);
    json m = json::parse(*text);
    std::string action = m["action"];
    if (action == "sub.kline") started = true;
    if (!started || action.rfind("notify.", 0) != 0) continue;
    if (order.empty() && action != "notify.kline") continue;
    order.push_back(action);
    if (action == "notify.depth") {
      EXPECT_EQ(m["depth"]["bids"].size(), 5u);
      EXPECT_EQ(m["depth"]["asks"].size(), 5u);
      EXPECT_EQ(m["code"], 0);
    }
    if (action == "notify.ticker") {
      EXPECT_EQ(m["ticker"]["symbol"], "ba-sp.BTCUSDT");
    }
    if (action == "notify.kline") {
      EXPECT_EQ(m["kline"]["interval"], "1min");
    }
  }
  for (size_t i = 0; i < order.size(); ++i) {
    const char* expected[] = {"notify.kline", "notify.depth", "notify.ticker"};
    EXPECT_EQ(order[i], expected[i % 3]) << i;
  }
}

TEST_F(MarketHttpTest, ClientsThatNeverSubscribeAreClosedAfterTheWait) {
  auto silent = Connect();
  auto empty = Connect();
  ASSERT_TRUE(silent && empty);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(empty->Send("{}"));
  EXPECT_TRUE(silent->ReadToClose(10s));
  EXPECT_TRUE(empty->ReadToClose(10s));
  // The wait is 1 s; the close comes at the first round after it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(MarketHttpTest, BadFramesCloseOnlyTheirConnection) {
  const std::string bad[] = {
      "not json",
      "[1,2,3]",
      "42",
      R"({"action": )",
      std::string((32 << 20) + 1, ' '),  // past the frame limit
  };
  auto bystander = Connect();
  ASSERT_TRUE(bystander);
  ASSERT_TRUE(bystander->Send(R"({"action":"sub.ticker","symbols":["ba-sp.BTCUSDT"]})"));
  for (const std::string& frame : bad) {
    SCOPED_TRACE(frame.substr(0, 20));
    auto client = Connect();
    ASSERT_TRUE(client);
    client->Send(frame);
    // A frame past the limit may meet the server's close handshake while it
    // is still being written; the server then ends the connection at its
    // 10 s write deadline at the latest.
    EXPECT_TRUE(client->ReadToClose(15s));
  }
  EXPECT_TRUE(bystander->Push("notify.ticker"));
}

TEST_F(MarketHttpTest, CrowdsComingAndGoingLeaveTheHostServing) {
  // Thousands of symbols in one subscription, and clients that leave abruptly.
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("ba-sp.S" + std::to_string(i));
  many.push_back("ba-sp.BTCUSDT");
  std::vector<std::unique_ptr<WsClient>> crowd;
  for (int i = 0; i < 20; ++i) {
    auto client = Connect();
    ASSERT_TRUE(client) << i;
    ASSERT_TRUE(client->Send(json{{"action", "sub.ticker"}, {"symbols", many}}.dump()));
    crowd.push_back(std::move(client));
  }
  for (auto& client : crowd) {
    ASSERT_TRUE(client->Reply());
  }
  for (size_t i = 0; i < crowd.size(); i += 2) crowd[i]->Drop();
  crowd.clear();
  auto late = Connect();
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->Send(R"({"action":"sub.ticker","symbols":["ba-sp.BTCUSDT"]})"));
  EXPECT_TRUE(late->Push("notify.ticker"));
  EXPECT_EQ(Get("/market/listSymbol?ex=ba-sp")["code"], 0);
}

TEST(MarketHttpSetting, ABadPrefixStopsTheHostBeforeTheWorker) {
  e2e::Outcome outcome = e2e::RunProcess(
      {TARNWELL_BINARY, "-listen", "127.0.0.1:0", "exec", "/bin/sh", "-c", "echo ran-$((20+22))"},
      {"PATH=/usr/bin:/bin", "TARNWELL_MARKET_HTTP=market"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_NE(outcome.err.find("TARNWELL_MARKET_HTTP: \"market\" is not an absolute path prefix"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(outcome.out.find("ran-42"), std::string::npos);  // the worker's own output
}

// A headless Chromium driven over its DevTools protocol: one page, and
// expressions evaluated in it.
class Browser {
 public:
  // The browser's program, or "" when none is installed.
  static std::string Program() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
      if (access(path, X_OK) == 0) return path;
    }
    return "";
  }

  explicit Browser(const std::string& program) {
    char dir[] = "/tmp/tarnwell-browser-XXXXXX";
    profile_ = mkdtemp(dir) ? dir : "";
    pid_ = e2e::SpawnCaptured(
        {program, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--remote-debugging-port=0", "--user-data-dir=" + profile_, "about:blank"},
        {"PATH=/usr/bin:/bin", "HOME=" + profile_}, &out_);
  }
  ~Browser() {
    ws_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (!profile_.empty()) std::system(("rm -rf " + profile_).c_str());
  }

  // Waits for the DevTools address, opens a page at `url` and attaches to it.
  bool Open(const std::string& url) {
    std::string seen, address;
    bool found = testkit::WaitFor(
        [&] {
          char buf[4096];
          ssize_t n = read(out_, buf, sizeof buf);
          if (n > 0) seen.append(buf, size_t(n));
          size_t at = seen.find("DevTools listening on ws://");
          if (at == std::string::npos) return false;
          size_t end = seen.find('\n', at);
          if (end == std::string::npos) return false;
          address = seen.substr(at + 27, end - at - 27);
          return true;
        },
        20s);
    if (!found) {
      log_ = seen;
      return false;
    }
    size_t slash = address.find('/');
    std::string host = address.substr(0, slash);
    ws_ = std::make_unique<WsClient>();
    if (!ws_->Connect(std::stoi(host.substr(host.rfind(':') + 1)), address.substr(slash))) {
      return false;
    }
    auto target = Call("Target.createTarget", {{"url", url}});
    if (!target) return false;
    auto attached = Call("Target.attachToTarget",
                         {{"targetId", (*target)["targetId"]}, {"flatten", true}});
    if (!attached) return false;
    session_ = (*attached)["sessionId"];
    return true;
  }

  // The value of a JavaScript expression in the page, or none.
  std::optional<json> Eval(const std::string& expression) {
    auto result = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}},
                       session_);
    if (!result || !(*result)["result"].contains("value")) return std::nullopt;
    return (*result)["result"]["value"];
  }

  const std::string& log() const { return log_; }

 private:
  std::optional<json> Call(const std::string& method, json params, const std::string& session = "") {
    json call = {{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) call["sessionId"] = session;
    if (!ws_->Send(call.dump())) return std::nullopt;
    while (auto text = ws_->Read(10s)) {
      json m = json::parse(*text, nullptr, false);
      if (m.value("id", -1) != id_) continue;
      if (m.contains("error")) {
        log_ = m.dump();
        return std::nullopt;
      }
      return m["result"];
    }
    return std::nullopt;
  }

  std::string profile_;
  int pid_ = -1;
  int out_ = -1;
  std::unique_ptr<WsClient> ws_;
  std::string session_;
  int id_ = 0;
  std::string log_;
};

TEST_F(MarketHttpTest, LivePageShowsTickersChangingInAHeadlessBrowser) {
  std::string program = Browser::Program();
  if (program.empty()) {
    GTEST_SKIP() << "no browser installed: the live page needs chromium (scripts/setup installs it)";
  }
  Browser browser(program);
  std::string page = "http://127.0.0.1:" + std::to_string(port_) + kPrefix + "/market/";
  ASSERT_TRUE(browser.Open(page)) << browser.log();
  // Subscribes the way a person does: types the symbols and presses the button.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        auto status = browser.Eval("document.getElementById('status').textContent");
        return status && *status == "connected";
      },
      20s));
  ASSERT_TRUE(browser.Eval(
      "document.getElementById('symbols').value = 'ba-sp.BTCUSDT';"
      "document.querySelector('#form button').click(); 'ok'"));
  // The page counts the distinct quotes it showed; the book keeps moving.
  const std::string seen =
      "JSON.stringify([...document.querySelectorAll('#rows tr')].map(r => ({"
      "symbol: r.dataset.symbol, distinct: +(r.dataset.distinct || 0),"
      "candles: +(r.dataset.candles || 0), last: r.querySelector('.last').textContent,"
      "book: r.querySelector('.bookBid').textContent})))";
  std::optional<json> rows;
  int step = 100;
  bool changing = testkit::WaitFor(
      [&] {
        Quote(++step);
        ex_->engine().RecordTrade("BTCUSDT", Decimal(20000 + step % 9), Decimal(1));
        auto text = browser.Eval(seen);
        if (!text || !text->is_string()) return false;
        rows = json::parse(text->get<std::string>(), nullptr, false);
        if (!rows->is_array() || rows->size() != 1) return false;
        const json& row = (*rows)[0];
        return row["distinct"].get<int>() >= 3 && row["candles"].get<int>() >= 1 &&
               !row["book"].get<std::string>().empty();
      },
      30s);
  ASSERT_TRUE(changing) << (rows ? rows->dump() : "no rows");
  EXPECT_EQ((*rows)[0]["symbol"], "ba-sp.BTCUSDT");
  EXPECT_FALSE((*rows)[0]["last"].get<std::string>().empty());
}

}  // namespace
