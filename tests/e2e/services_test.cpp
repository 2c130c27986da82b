// End-to-end tests of the host's local services, driven as a worker would drive them.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "runner/proto/runner.grpc.pb.h"
#include "tests/e2e/host_fixture.h"

namespace {

using e2e::RunningHost;

std::unique_ptr<runner::MessageQueue::Stub> QueueStub(const std::string& address) {
  return runner::MessageQueue::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
}

runner::Message Pop(runner::MessageQueue::Stub& stub) {
  grpc::ClientContext context;
  runner::Message message;
  EXPECT_TRUE(stub.Pop(&context, runner::Void(), &message).ok());
  return message;
}

bool IsLoopbackWithPort(const std::string& address) {
  return std::regex_match(address, std::regex(R"(127\.0\.0\.1:[1-9]\d*)"));
}

TEST(Services, WorkerGetsBoundAddressesAndOptionalVariables) {
  RunningHost host({"-listen=", "-wallet-conf=", "-log-remote", "logs:1"},
                   {"RUNNER_SERVER=from-host"});
  ASSERT_TRUE(host.started()) << host.out();
  for (const char* name : {"MARKET_SERVER", "WALLET_SERVER", "MESSAGE_SERVER", "RUNNER_SERVER"}) {
    EXPECT_TRUE(IsLoopbackWithPort(host.Env(name))) << name << "=" << host.Env(name);
  }
  EXPECT_EQ(host.Env("CONFIG_FILE"), "conf/config.json");
  EXPECT_FALSE(host.HasEnv("WALLET_CONFIG_FILE"));
  EXPECT_FALSE(host.HasEnv("LOG_SERVER"));  // a log address without a token is not handed over
  EXPECT_FALSE(host.HasEnv("LOG_TOKEN"));
  EXPECT_EQ(host.Stop(), 0);
}

TEST(Services, RemoteServicesAndLogServiceAreHandedOver) {
  RunningHost host({"-listen=", "-message-remote", "remote:7", "-wallet-remote", "remote:8",
                    "-wallet-conf", "w.json", "-log-remote", "logs:1", "-log-token",
                    "secret-token"});
  ASSERT_TRUE(host.started()) << host.out();
  EXPECT_EQ(host.Env("MESSAGE_SERVER"), "remote:7");
  EXPECT_EQ(host.Env("WALLET_SERVER"), "remote:8");
  EXPECT_EQ(host.Env("WALLET_CONFIG_FILE"), "w.json");
  EXPECT_EQ(host.Env("LOG_SERVER"), "logs:1");
  EXPECT_EQ(host.Env("LOG_TOKEN"), "secret-token");
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.out().find("secret-token"), std::string::npos);
  EXPECT_NE(host.out().find("tarnwell using log server on logs:1"), std::string::npos);
}

TEST(Services, NotifyAndHookReachTheQueue) {
  int port = e2e::FreePort();
  RunningHost host({"-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(host.started()) << host.out();
  auto stub = QueueStub(host.Env("MESSAGE_SERVER"));

  std::string reply = e2e::HttpRequest(
      port, "GET /notify?key=a&value=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("{\"code\":0}"), std::string::npos) << reply;
  std::string body = R"({"type": 5, "key": "k", "value": "v"})";
  e2e::HttpRequest(port,
                   "POST /api/notify/now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  e2e::HttpRequest(port, "GET /hook/x?b=2&a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  reply = e2e::HttpRequest(port,
                           "POST /notify HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Length: 0\r\n\r\n");
  EXPECT_NE(reply.find("\"code\":1100"), std::string::npos) << reply;

  runner::Message m = Pop(*stub);
  EXPECT_EQ(m.type(), 100);
  EXPECT_EQ(m.key(), "a");
  EXPECT_EQ(m.value(), "b");
  m = Pop(*stub);
  EXPECT_EQ(m.type(), 100);
  EXPECT_EQ(m.key(), "k");

  // The next message arrives on a Monitor stream instead.
  grpc::ClientContext context;
  auto stream = stub->Monitor(&context, runner::Void());
  ASSERT_TRUE(stream->Read(&m));
  EXPECT_EQ(m.type(), 200);
  EXPECT_EQ(m.key(), "/hook/x");
  EXPECT_EQ(m.value(), "a=1&b=2");
  context.TryCancel();
  EXPECT_EQ(Pop(*stub).type(), 0);
  EXPECT_EQ(host.Stop(), 0);
}

TEST(Services, HttpServiceOnAUnixSocketWithFilters) {
  std::string path = "/tmp/tarnwell-e2e-" + std::to_string(getpid()) + ".sock";
  unlink(path.c_str());
  RunningHost host({"-listen", path + ",660"});
  ASSERT_TRUE(host.started()) << host.out();
  std::string reply =
      e2e::UnixHttpRequest(path,
                           "GET /notify?key=u HTTP/1.1\r\nHost: x\r\nOrigin: http://page.test\r\n"
                           "Connection: close\r\n\r\n");
  EXPECT_NE(reply.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Pragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(reply.find("{\"code\":0}"), std::string::npos);
  EXPECT_EQ(Pop(*QueueStub(host.Env("MESSAGE_SERVER"))).key(), "u");
  EXPECT_EQ(host.Stop(), 0);
  unlink(path.c_str());
}

TEST(Services, HttpServiceWithARemoteQueueAnswersEmpty) {
  int port = e2e::FreePort();
  RunningHost host({"-listen", "127.0.0.1:" + std::to_string(port), "-message-remote", "q:1"});
  ASSERT_TRUE(host.started()) << host.out();
  std::string reply =
      e2e::HttpRequest(port, "GET /notify?key=a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

grpc::Status Bootstrap(const std::string& address, const std::string& config,
                       std::vector<std::string> exchanges) {
  auto stub =
      runner::Runner::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  runner::BootstrapArg request;
  request.set_config(config);
  for (auto& e : exchanges) request.add_exchanges(e);
  grpc::ClientContext context;
  runner::Void reply;
  return stub->Bootstrap(&context, request, &reply);
}

TEST(Services, BootstrapErrors) {
  RunningHost local({"-listen="});
  ASSERT_TRUE(local.started());
  struct Case {
    std::string config;
    std::vector<std::string> exchanges;
    std::string error;
  } cases[] = {
      {"", {"xx-yy"}, "exchange xx-yy is not supported"},
      {"{bad", {}, ""},  // the JSON reader's own message
      {"[1]", {}, ""},
  };
  for (const auto& c : cases) {
    grpc::Status status = Bootstrap(local.Env("RUNNER_SERVER"), c.config, c.exchanges);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.config;
    if (!c.error.empty()) {
      EXPECT_EQ(status.error_message(), c.error);
    }
  }
  EXPECT_EQ(local.Stop(), 0);

  RunningHost remote({"-listen=", "-market-remote", "remote-market.invalid:1"});
  ASSERT_TRUE(remote.started());
  EXPECT_EQ(remote.Env("MARKET_SERVER"), "remote-market.invalid:1");
  grpc::Status status = Bootstrap(remote.Env("RUNNER_SERVER"), "", {});
  EXPECT_EQ(status.error_message(), "market is not remote configured");
  EXPECT_EQ(remote.Stop(), 0);
}

TEST(Services, BadEndpointOverridesStopTheHost) {
  RunningHost host({"-listen="}, {"TARNWELL_ENDPOINTS={\"zz-sp\": {}}"});
  EXPECT_FALSE(host.started());
  EXPECT_EQ(host.Stop(), 2);
  EXPECT_NE(host.out().find("TARNWELL_ENDPOINTS: unknown exchange key \"zz-sp\""),
            std::string::npos)
      << host.out();
}

TEST(Services, ListenerThatCannotBeOpenedEndsTheHostWithStatusTwo) {
  RunningHost holder({"-listen="});
  ASSERT_TRUE(holder.started());
  std::string taken = holder.Env("RUNNER_SERVER");
  RunningHost host({"-listen=", "-runner-local", taken});
  EXPECT_FALSE(host.started());
  EXPECT_EQ(host.Stop(), 2);
  EXPECT_NE(host.out().find("address already in use"), std::string::npos) << host.out();
  EXPECT_EQ(host.out().find("tarnwell is starting by"), std::string::npos);
}

TEST(Services, WorkerStatusIsTheHostStatus) {
  RunningHost host({"-listen="});
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.Stop(4), 1);
  EXPECT_NE(host.out().find("tarnwell is stopped by exit status 4"), std::string::npos);
}

}  // namespace
