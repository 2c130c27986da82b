// The server side of WebSocket connections under clients that misbehave: a
// client that never reads is closed without holding up the sender, and
// crowds that come and go leave no connection behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchange/net/ws_server.h"

namespace exchange {
namespace {

using namespace std::chrono_literals;

// Waits for a condition, polling; false past the deadline.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Records what the server tells it.
class Recorder : public WsServerHandler {
 public:
  void OnOpen(const std::shared_ptr<WsServerConn>& conn) override {
    std::lock_guard guard(lock);
    open.push_back(conn);
  }
  Error OnMessage(const std::shared_ptr<WsServerConn>&, std::string_view) override { return {}; }
  void OnClosed(const std::shared_ptr<WsServerConn>&, const Error& why) override {
    std::lock_guard guard(lock);
    reasons.push_back(why.Message());
  }
  size_t Opened() {
    std::lock_guard guard(lock);
    return open.size();
  }
  size_t Closed() {
    std::lock_guard guard(lock);
    return reasons.size();
  }

  std::mutex lock;
  std::vector<std::shared_ptr<WsServerConn>> open;
  std::vector<std::string> reasons;
};

// A client end whose upgrade request the "HTTP server" already read: the
// server end goes to the WsServer.
int Upgrade(WsServer& server, const std::shared_ptr<Recorder>& handler) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  WsUpgrade upgrade;
  upgrade.fd = ends[1];
  upgrade.method = "GET";
  upgrade.target = "/market/ws";
  upgrade.headers = {{"Host", "localhost"},
                     {"Upgrade", "websocket"},
                     {"Connection", "Upgrade"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                     {"Sec-WebSocket-Version", "13"}};
  upgrade.remote = "test";
  server.Accept(std::move(upgrade), handler);
  return ends[0];
}

TEST(WsServerTest, ClientThatNeverReadsIsClosedWithoutHoldingUpTheSender) {
  WsServerLimits limits;
  limits.max_queue_bytes = 256 << 10;
  limits.write_timeout = 300ms;
  WsServer server(limits);
  auto handler = std::make_shared<Recorder>();
  int client = Upgrade(server, handler);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitFor([&] { return handler->Opened() == 1; }));
  auto conn = handler->open[0];
  // Far more than the socket and the queue hold; every send returns at once.
  const std::string frame(64 << 10, 'x');
  auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < 1000 && !conn->Send(frame); ++sent) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_LT(sent, 1000);
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(conn->Send(frame).Message(), "send not connected");
  ASSERT_TRUE(WaitFor([&] { return handler->Closed() == 1 && server.Connections() == 0; }));
  close(client);
}

TEST(WsServerTest, SlowWriteOfOneFrameEndsTheConnectionAtTheDeadline) {
  WsServerLimits limits;
  limits.write_timeout = 200ms;
  WsServer server(limits);
  auto handler = std::make_shared<Recorder>();
  int client = Upgrade(server, handler);
  ASSERT_TRUE(WaitFor([&] { return handler->Opened() == 1; }));
  // One frame larger than the socket buffers: it can never be written whole.
  ASSERT_FALSE(handler->open[0]->Send(std::string(4 << 20, 'x')));
  ASSERT_TRUE(WaitFor([&] { return handler->Closed() == 1; }));
  EXPECT_EQ(handler->reasons[0], "timeout");
  close(client);
}

TEST(WsServerTest, CrowdsComingAndGoingLeaveNoConnection) {
  WsServer server;
  auto handler = std::make_shared<Recorder>();
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(Upgrade(server, handler));
  ASSERT_TRUE(WaitFor([&] { return handler->Opened() == 200; }));
  // Half leave abruptly, half are closed by the server.
  for (size_t i = 0; i < clients.size(); i += 2) close(clients[i]);
  for (size_t i = 1; i < handler->open.size(); i += 2) handler->open[i]->Close();
  for (size_t i = 1; i < clients.size(); i += 2) close(clients[i]);
  EXPECT_TRUE(WaitFor([&] { return handler->Closed() == 200 && server.Connections() == 0; }));
  handler->open.clear();
}

}  // namespace
}  // namespace exchange
