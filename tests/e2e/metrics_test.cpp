// The host as operators and their tools see it: the standard gRPC health
// checks and server reflection on every local service.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "tests/e2e/health.grpc.pb.h"
#include "tests/e2e/reflection.grpc.pb.h"
#include "tests/e2e/host_fixture.h"

namespace {

namespace health = grpc::health::v1;
namespace reflection = grpc::reflection::v1alpha;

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
