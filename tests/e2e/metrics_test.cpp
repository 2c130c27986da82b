// The host as operators and their tools see it: metrics at "/metrics" on
// the HTTP service, and the standard gRPC health checks and server
// reflection on every local service.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/binance/fake.h"
#include "testkit/grpc_stream.h"
#include "tests/e2e/health.grpc.pb.h"
#include "tests/e2e/host_fixture.h"
#include "tests/e2e/reflection.grpc.pb.h"

namespace {

using exchange::Decimal;
using testkit::WaitFor;
namespace pb = exchange::pb;
namespace health = grpc::health::v1;
namespace reflection = grpc::reflection::v1alpha;

// One scrape of "/metrics": the raw reply, and each sample line's value by
// its series ("name{labels}" as written).
struct Scrape {
  std::string reply;
  std::map<std::string, double> series;

  std::optional<double> Get(const std::string& key) const {
    auto it = series.find(key);
    if (it == series.end()) return std::nullopt;
    return it->second;
  }
};

Scrape ScrapeMetrics(int port) {
  Scrape scrape;
  scrape.reply =
      e2e::HttpRequest(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t body = scrape.reply.find("\r\n\r\n");
  if (body == std::string::npos) return scrape;
  std::istringstream lines(scrape.reply.substr(body + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    scrape.series[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return scrape;
}

std::string Get(int port, const std::string& target) {
  return e2e::HttpRequest(port,
                          "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

health::HealthCheckResponse::ServingStatus Check(grpc::Channel& channel,
                                                 const std::string& service) {
  auto stub = health::Health::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
  grpc::ClientContext context;
  health::HealthCheckRequest request;
  request.set_service(service);
  health::HealthCheckResponse reply;
  grpc::Status status = stub->Check(&context, request, &reply);
  if (!status.ok()) return health::HealthCheckResponse::UNKNOWN;
  return reply.status();
}

std::set<std::string> ListServices(grpc::Channel& channel) {
  auto stub =
      reflection::ServerReflection::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);
  reflection::ServerReflectionRequest request;
  request.set_list_services("*");
  std::set<std::string> names;
  if (!stream->Write(request)) return names;
  stream->WritesDone();
  reflection::ServerReflectionResponse reply;
  while (stream->Read(&reply)) {
    for (const auto& service : reply.list_services_response().service()) {
      names.insert(service.name());
    }
  }
  (void)stream->Finish();
  return names;
}

// The queue's depth and drops and the process metrics, scraped without the
// webhook token that the push endpoints ask for.
TEST(Metrics, ServedAsPrometheusTextWithQueueAndProcessMetrics) {
  const int port = e2e::FreePort();
  // Room for one message of "k" and "vvvv" only.
  e2e::RunningHost host({"-listen", "127.0.0.1:" + std::to_string(port)},
                        {"TARNWELL_HOOK_TOKEN=secret-token", "TARNWELL_QUEUE_MAX_BYTES=8"});
  ASSERT_TRUE(host.started()) << host.out();
  Scrape before = ScrapeMetrics(port);
  ASSERT_NE(before.reply.find("200 OK"), std::string::npos) << before.reply;
  EXPECT_NE(before.reply.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_NE(before.reply.find("# TYPE tarnwell_message_queue_dropped_total counter"),
            std::string::npos);
  EXPECT_EQ(before.Get("tarnwell_message_queue_depth"), 0);
  EXPECT_EQ(before.Get("tarnwell_message_queue_dropped_total"), 0);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds",
                           "process_threads", "process_virtual_memory_bytes"}) {
    ASSERT_TRUE(before.Get(name)) << name << "\n" << before.reply;
    EXPECT_GT(*before.Get(name), 0) << name;
  }
  EXPECT_NEAR(*before.Get("process_start_time_seconds"), std::time(nullptr), 60);

  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Get(port, "/notify?key=k&value=vvvv&token=secret-token").find("200 OK"),
              std::string::npos);
  }
  Scrape after = ScrapeMetrics(port);
  EXPECT_EQ(after.Get("tarnwell_message_queue_depth"), 1) << after.reply;
  EXPECT_EQ(after.Get("tarnwell_message_queue_dropped_total"), 2);
  // Neither the token nor anything else secret is in the text.
  EXPECT_EQ(after.reply.find("secret-token"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

// A series of the fake Binance spot exchange ("ba-sp") by metric and kind.
std::string Series(const std::string& name, const std::string& kind = "") {
  std::string labels = "exchange=\"ba-sp\"";
  if (!kind.empty()) labels += ",kind=\"" + kind + "\"";
  return name + "{" + labels + "}";
}

// The metrics follow a connector through the host: its ticker stream's
// frames, a reconnect after the fake drops the stream, a frame that does
// not decode, the staleness while the fake is silent, the worker's monitor
// stream, and the wallet's stream, orders, REST calls and server time.
TEST(Metrics, FollowStreamsOrdersAndRestCallsOfAConnector) {
  testkit::FakeBinance ex;
  ex.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
  ex.AddAccount("e2e-key", "e2e-secret");
  ex.SetBalance("e2e-key", "USDT", Decimal(1000));
  const int port = e2e::FreePort();
  e2e::RunningHost host({"-listen", "127.0.0.1:" + std::to_string(port)},
                        {"TARNWELL_ENDPOINTS=" + ex.Endpoints().dump()});
  ASSERT_TRUE(host.started()) << host.out();
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto market = pb::Market::NewStub(Channel(host.Env("MARKET_SERVER")));
  auto wallet = pb::Wallet::NewStub(Channel(host.Env("WALLET_SERVER")));
  {
    grpc::ClientContext context;
    runner::BootstrapArg arg;
    arg.set_config("{}");
    arg.add_exchanges("ba-sp");
    runner::Void reply;
    ASSERT_TRUE(runner->Bootstrap(&context, arg, &reply).ok()) << host.out();
  }
  pb::TickerArg ticker;
  ticker.set_symbol("ba-sp.BTCUSDT");
  {
    grpc::ClientContext context;
    pb::Bool ok;
    ASSERT_TRUE(market->StartCacheTicker(&context, ticker, &ok).ok());
  }
  int step = 0;
  auto quote = [&] {
    ++step;
    ex.SetQuote("BTCUSDT", Decimal(19990 + step % 5), Decimal(1), Decimal(20010), Decimal(1));
  };
  auto value = [&](const std::string& series) { return ScrapeMetrics(port).Get(series); };
  const std::string frames = Series("tarnwell_ws_frames_received_total", "ticker");
  const std::string reconnects = Series("tarnwell_ws_reconnects_total", "ticker");
  const std::string connected = Series("tarnwell_ws_connected", "ticker");
  const std::string age = Series("tarnwell_ws_last_frame_age_seconds", "ticker");
  ASSERT_TRUE(WaitFor([&] {
    quote();
    return value(frames).value_or(0) > 0 && value(connected) == 1;
  })) << ScrapeMetrics(port).reply;
  Scrape up = ScrapeMetrics(port);
  EXPECT_EQ(up.Get(reconnects), 0);
  EXPECT_GE(up.Get(Series("tarnwell_ws_subscriptions", "ticker")).value_or(0), 1);

  // Dropped: counted once the keeper is connected again.
  ex.DropMarketStreams();
  ASSERT_TRUE(WaitFor([&] {
    Scrape now = ScrapeMetrics(port);
    return now.Get(reconnects).value_or(0) >= 1 && now.Get(connected) == 1;
  })) << ScrapeMetrics(port).reply;
  // A frame that does not decode ends the connection too.
  const double decoded_before =
      value(Series("tarnwell_ws_decode_failures_total", "ticker")).value_or(-1);
  ex.server().Ws("/stream").Push("not json");
  EXPECT_TRUE(WaitFor([&] {
    return value(Series("tarnwell_ws_decode_failures_total", "ticker")) == decoded_before + 1;
  }));

  // Silent: the age grows; a frame brings it back down.
  ASSERT_TRUE(WaitFor([&] { return value(connected) == 1; }));
  quote();
  ASSERT_TRUE(WaitFor([&] { return value(age).value_or(99) < 0.5; }));
  const double silent_from = *value(age);
  EXPECT_TRUE(WaitFor([&] { return value(age).value_or(0) > silent_from + 1; }));
  EXPECT_TRUE(WaitFor([&] {
    quote();
    return value(age).value_or(99) < 0.5;
  }));

  // A worker's monitor stream: open while read, records counted.
  {
    testkit::GrpcStreamReader<pb::Ticker> tickers(
        [&](grpc::ClientContext* c) { return market->MonitorTicker(c, ticker); });
    EXPECT_TRUE(WaitFor([&] {
      quote();
      return tickers.Count() > 0;
    }));
    EXPECT_EQ(value(Series("tarnwell_monitor_streams_open", "ticker")), 1);
    // A record is counted when gRPC reports its write done, which may come
    // after the client has read it.
    EXPECT_TRUE(WaitFor([&] {
      return value(Series("tarnwell_monitor_records_sent_total", "ticker")).value_or(0) >= 1;
    }));
  }
  EXPECT_TRUE(
      WaitFor([&] { return value(Series("tarnwell_monitor_streams_open", "ticker")) == 0; }));

  // The wallet: its account stream, the server time, and orders.
  pb::Object id;
  {
    grpc::ClientContext context;
    pb::NewWalletArg arg;
    arg.set_type("ba-sp");
    arg.set_apikey("e2e-key");
    arg.set_apisec("e2e-secret");
    auto status = wallet->NewWallet(&context, arg, &id);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  auto place = [&](const std::string& client_id, pb::OrderResponse& placed) {
    grpc::ClientContext context;
    pb::OrderRequest order;
    *order.mutable_wallet() = id;
    order.set_symbol("ba-sp.BTCUSDT");
    order.set_type("LIMIT.GTC");
    order.set_side("Buy");
    order.set_clientorderid(client_id);
    order.set_invest("0");
    order.set_quantity("0.01");
    order.set_price("19000");
    return wallet->PlaceOrder(&context, order, &placed);
  };
  pb::OrderResponse placed;
  ASSERT_TRUE(place("e2e-1", placed).ok());
  ex.FailNext("POST", "/api/v3/order", 400, -1013, "Filter failure: PRICE_FILTER");
  pb::OrderResponse refused;
  EXPECT_FALSE(place("e2e-2", refused).ok());
  {
    grpc::ClientContext context;
    pb::CancelOrderArg arg;
    *arg.mutable_wallet() = id;
    arg.set_symbol("ba-sp.BTCUSDT");
    arg.set_clientorderid("e2e-1");
    arg.set_orderid(placed.orderid());
    pb::OrderResponse canceled;
    auto status = wallet->CancelOrder(&context, arg, &canceled);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  // The cancel is also the order's final state on the account stream.
  EXPECT_TRUE(WaitFor([&] { return value(Series("tarnwell_orders_done_total")) == 1; },
                      std::chrono::seconds(20)))
      << ScrapeMetrics(port).reply;
  Scrape traded = ScrapeMetrics(port);
  EXPECT_EQ(traded.Get(Series("tarnwell_orders_placed_total")), 1) << traded.reply;
  EXPECT_EQ(traded.Get(Series("tarnwell_orders_failed_total")), 1);
  EXPECT_EQ(traded.Get(Series("tarnwell_orders_cancelled_total")), 1);
  EXPECT_EQ(traded.Get(Series("tarnwell_ws_connected", "wallet")), 1);
  const std::string order_op = "exchange=\"ba-sp\",operation=\"POST /api/v3/order\"";
  EXPECT_EQ(traded.Get("tarnwell_rest_calls_total{" + order_op + "}"), 2);
  EXPECT_EQ(traded.Get("tarnwell_rest_failures_total{" + order_op + "}"), 1);
  EXPECT_EQ(traded.Get("tarnwell_rest_latency_seconds_count{" + order_op + "}"), 2);
  EXPECT_EQ(traded.Get("tarnwell_rest_latency_seconds_bucket{" + order_op + ",le=\"+Inf\"}"), 2);
  // The offset is the fake's clock (a simulated one) minus the host's, as
  // measured by a call that a loaded machine may stretch over seconds.
  const double fake_ahead =
      static_cast<double>(ex.clock().NowMs()) / 1e3 - static_cast<double>(std::time(nullptr));
  bool offset_seen = false;
  for (const auto& [series, seconds] : traded.series) {
    if (series.rfind("tarnwell_server_time_offset_seconds{exchange=\"ba-sp\"", 0) != 0) continue;
    offset_seen = true;
    EXPECT_NEAR(seconds, fake_ahead, 10) << series;
  }
  EXPECT_TRUE(offset_seen) << traded.reply;
  EXPECT_EQ(traded.reply.find("e2e-secret"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

TEST(HealthAndReflection, EveryLocalServiceIsServingAndListed) {
  e2e::RunningHost host({"-listen="});
  ASSERT_TRUE(host.started()) << host.out();
  const struct {
    const char* env;
    const char* service;
  } kServices[] = {
      {"MARKET_SERVER", "exchange.Market"},
      {"WALLET_SERVER", "exchange.Wallet"},
      {"MESSAGE_SERVER", "runner.MessageQueue"},
      {"RUNNER_SERVER", "runner.Runner"},
  };
  std::set<std::string> listed;
  for (const auto& row : kServices) {
    SCOPED_TRACE(row.service);
    auto channel = Channel(host.Env(row.env));
    EXPECT_EQ(Check(*channel, ""), health::HealthCheckResponse::SERVING);
    EXPECT_EQ(Check(*channel, row.service), health::HealthCheckResponse::SERVING);
    // A name the server does not know is an error, as the protocol says.
    EXPECT_EQ(Check(*channel, "no.Such"), health::HealthCheckResponse::UNKNOWN);
    std::set<std::string> names = ListServices(*channel);
    EXPECT_TRUE(names.count(row.service)) << ::testing::PrintToString(names);
    EXPECT_TRUE(names.count("grpc.health.v1.Health")) << ::testing::PrintToString(names);
    listed.insert(names.begin(), names.end());
  }
  for (const auto& row : kServices) EXPECT_TRUE(listed.count(row.service)) << row.service;
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
