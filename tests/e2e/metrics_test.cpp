// The host as operators and their tools see it: metrics at "/metrics" on
// the HTTP service, and the standard gRPC health checks and server
// reflection on every local service.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "tests/e2e/health.grpc.pb.h"
#include "tests/e2e/reflection.grpc.pb.h"
#include "tests/e2e/host_fixture.h"

namespace {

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
  return e2e::HttpRequest(port, "GET " + target +
                                    " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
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
  auto stub = reflection::ServerReflection::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](auto*) {}));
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
