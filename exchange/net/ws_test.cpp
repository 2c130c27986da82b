// Tests of the WebSocket keeper against the testkit's fake exchange:
// the conversation, reconnects and their pauses, pings, bad input and Stop.
#include "exchange/net/ws.h"

#include <gtest/gtest.h>

#include "exchange/net/gzip.h"
#include "log/logger.h"
#include "testkit/log_capture.h"
#include "testkit/server.h"

namespace exchange {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Collects the decoded messages a keeper hands to its handler.
class Inbox {
 public:
  // The handler; `reply` may answer a message with an error.
  std::shared_ptr<WsMessage> Handler(std::function<Error(const json&)> reply = {}) {
    return WsMessageF::Of<JsonValue>([this, reply](std::string_view, JsonValue& msg) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        got_.push_back(msg.Value);
      }
      return reply ? reply(msg.Value) : Error();
    });
  }
  std::vector<json> Got() const {
    std::lock_guard<std::mutex> guard(lock_);
    return got_;
  }
  bool Wait(size_t n) const {
    return testkit::WaitFor([&] { return Got().size() >= n; });
  }

 private:
  mutable std::mutex lock_;  // guards got_
  std::vector<json> got_;
};

class WsKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetLevel(logging::Level::kDebug); }
  void TearDown() override { logging::SetLevel(logging::Level::kInfo); }

  std::shared_ptr<WsKeepper> Keeper(const std::string& url, std::shared_ptr<WsMessage> handler,
                                    bool gzip = false) {
    auto make = gzip ? NewGZipWsKeeper : NewWsKeeper;
    auto k = make(std::make_shared<StrURI>(url), JsonType(), nullptr, std::move(handler));
    k->Owner = Owner{.UserID = 7, .OwnerID = 3, .OwnerType = "ba-sp"};
    k->ConnDelay = 50ms;
    k->SubsDelay = 1ms;
    return k;
  }

  testkit::LogCapture log_;  // first member: outlives every keeper of a test
  testkit::FakeServer ex_;
  testkit::WsEndpoint& ws_ = ex_.Ws("/stream");
  Inbox inbox_;
};

TEST_F(WsKeeperTest, ConversationWithTheExchange) {
  ws_.OnFrame([](testkit::WsPeer& peer, const std::string& frame) {
    if (frame.find("\"SUBSCRIBE\"") != std::string::npos) peer.Send(R"({"result":null})");
  });
  std::atomic<int> loads{0};
  auto uri = std::make_shared<WsURIF>([&] {
    ++loads;
    return std::pair<WsHeader, std::string>{{{"X-Api-Key", "k1"}}, ex_.WsUrl("/stream?x=1")};
  });
  auto k = NewWsKeeper(uri, JsonType(), nullptr, inbox_.Handler());
  k->Owner = Owner{.UserID = 7, .OwnerID = 3, .OwnerType = "ba-sp"};
  k->SubsDelay = 1ms;

  // Recorded while disconnected, sent once connected.
  k->Subscribe("btc", json{{"method", "SUBSCRIBE"}, {"params", {"btcusdt@ticker"}}});
  EXPECT_EQ(k->Send("x").Message(), "send not connected");
  JsonValue v;
  EXPECT_EQ(k->Receive(v).Message(), "recv not connected");
  k->Start();
  ASSERT_TRUE(ws_.WaitReceived(1));
  ASSERT_TRUE(inbox_.Wait(1));
  EXPECT_EQ(inbox_.Got()[0], json::parse(R"({"result":null})"));
  EXPECT_EQ(loads, 1);

  auto hs = ws_.Handshakes().at(0);
  EXPECT_EQ(hs.target, "/stream?x=1");
  EXPECT_EQ(hs.Header("Origin"), "http://" + ex_.Address());
  EXPECT_EQ(hs.Header("X-Api-Key"), "k1");

  // Sent at once while connected; unsubscribing forgets the key.
  k->Subscribe("eth", json{{"method", "SUBSCRIBE"}, {"params", {"ethusdt@ticker"}}});
  k->UnSubscribe("btc", json{{"method", "UNSUBSCRIBE"}, {"params", {"btcusdt@ticker"}}});
  ASSERT_TRUE(ws_.WaitReceived(3));
  auto got = ws_.Received();
  EXPECT_EQ(json::parse(got[1])["params"][0], "ethusdt@ticker");
  EXPECT_EQ(json::parse(got[2])["method"], "UNSUBSCRIBE");
  auto subs = k->Subscribed();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs.begin()->first, "eth");

  // Pushes are decoded into fresh values; texts are sent as they are.
  ws_.Push(R"({"e":"24hrTicker","s":"BTCUSDT","c":"0.10000000"})");
  ASSERT_TRUE(inbox_.Wait(3));  // two subscription replies, then the push
  EXPECT_EQ(inbox_.Got()[2]["c"], "0.10000000");
  EXPECT_TRUE(k->Send("hello").ok());
  ASSERT_TRUE(ws_.WaitReceived(4));
  EXPECT_EQ(ws_.Received()[3], "hello");

  k->Stop();
  EXPECT_FALSE(k->Running());
  EXPECT_TRUE(log_.Wait("WsKeepper(ba-sp,3,7) ws runner is done"));
  EXPECT_EQ(log_.Count("DEBUG WsKeepper(ba-sp,3,7) will send 1 subscribe to WsURIF"), 1);
  EXPECT_EQ(log_.Count("DEBUG WsKeepper(ba-sp,3,7) all 1 subscribe is sended to WsURIF"), 1);
  EXPECT_EQ(log_.Count("INFO WsKeepper(ba-sp,3,7) start ws dial to " + ex_.WsUrl("/stream?x=1")),
            1);
}

TEST_F(WsKeeperTest, CodecControlTextsAndPingsFromTheServer) {
  auto k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler());
  k->Start();
  ASSERT_TRUE(ws_.WaitOpen(1));
  // "PING" and "PONG" go out as control frames: the server records no data for them.
  ASSERT_TRUE(testkit::WaitFor([&] { return k->Send("PING").ok(); }));
  EXPECT_TRUE(k->Send("PONG").ok());
  EXPECT_TRUE(k->Send(json{{"op", "ping"}}).ok());
  EXPECT_TRUE(k->Send(json("PING")).ok());
  ASSERT_TRUE(ws_.WaitReceived(2));
  EXPECT_EQ(ws_.Received(), (std::vector<std::string>{R"({"op":"ping"})", R"("PING")"}));
  // A server ping is answered below the codec and never reaches the handler.
  ws_.Ping("abc");
  ws_.Push("1");
  ASSERT_TRUE(inbox_.Wait(1));
  EXPECT_EQ(inbox_.Got(), std::vector<json>{json(1)});
  EXPECT_EQ(ws_.Accepted(), 1);
}

// Frames written together are read ahead in large blocks and served one by
// one: small frames, a ping and a frame larger than the read-ahead buffer in
// one write, then more frames, all arrive whole and in order.
TEST_F(WsKeeperTest, FramesWrittenTogetherArriveWholeAndInOrder) {
  auto k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler());
  k->Start();
  ASSERT_TRUE(ws_.WaitOpen(1));
  std::string burst;
  std::vector<json> sent;
  auto add = [&](const json& value) {
    testkit::AppendServerTextFrame(burst, value.dump());
    sent.push_back(value);
  };
  for (int i = 0; i < 500; ++i) add(json{{"n", i}});
  burst += std::string("\x89\x02hi", 4);  // a ping between data frames
  add(json{{"big", std::string(3 * 64 * 1024 + 17, 'x')}});
  for (int i = 500; i < 600; ++i) add(json{{"n", i}});
  ws_.PushEncoded(burst);
  ws_.Push(R"({"n":600})");
  sent.push_back(json{{"n", 600}});
  ASSERT_TRUE(inbox_.Wait(sent.size()));
  EXPECT_EQ(inbox_.Got(), sent);
  EXPECT_EQ(ws_.Accepted(), 1);
}

TEST_F(WsKeeperTest, HandlerErrorReconnectsAndReplaysSubscriptions) {
  auto k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler([](const json& m) {
    return m.contains("boom") ? Errorf("bad message %v", m.dump()) : Error();
  }));
  k->Subscribe("a", json{{"sub", "a"}});
  k->Subscribe("b", "sub-b");
  k->Start();
  ASSERT_TRUE(ws_.WaitReceived(2));
  ws_.Push(R"({"boom":1})");
  ASSERT_TRUE(ws_.WaitAccepted(2));
  ASSERT_TRUE(ws_.WaitReceived(4));
  auto got = ws_.Received();
  std::sort(got.begin(), got.begin() + 2);
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"sub-b", R"({"sub":"a"})", "sub-b", R"({"sub":"a"})"}));
  EXPECT_TRUE(log_.Wait(R"(ws runner is stopped by bad message {"boom":1})"));
  EXPECT_TRUE(log_.Wait("WARN WsKeepper(ba-sp,3,7) ws runner is stopped by unusual, will restart"));
}

TEST_F(WsKeeperTest, BadInputEndsTheCycleAndTheKeeperReconnects) {
  struct Case {
    const char* name;
    std::function<void(testkit::WsEndpoint&)> fault;
    bool gzip;
    std::string error;  // expected in the "stopped by" line, when stable
  };
  std::string gz = testkit::Gzip(R"({"a":1})");
  const Case cases[] = {
      {"not json", [](auto& ws) { ws.Push("hello, not json"); }, false, "parse error"},
      {"garbage bytes", [](auto& ws) { ws.SendGarbage(); }, false, ""},
      {"close mid-frame", [](auto& ws) { ws.CloseMidFrame(); }, false, ""},
      {"oversized frame", [](auto& ws) { ws.Push(std::string(kWsMaxFrame + 1, ' ')); }, false,
       "exceeded the locally configured limit"},
      {"truncated gzip", [&](auto& ws) { ws.PushBinary(gz.substr(0, gz.size() - 6)); }, true,
       "gzip: unexpected EOF"},
      {"plain text to a gzip keeper", [](auto& ws) { ws.Push(R"({"a":1})"); }, true,
       "gzip: invalid header"},
      {"dropped", [](auto& ws) { ws.Drop(); }, false, ""},
      {"closed", [](auto& ws) { ws.Close(); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer ex;
    auto& ws = ex.Ws("/s");
    auto k = Keeper(ex.WsUrl("/s"), inbox_.Handler(), c.gzip);
    log_.Clear();
    k->Start();
    ASSERT_TRUE(ws.WaitOpen(1));
    c.fault(ws);
    ASSERT_TRUE(ws.WaitAccepted(2));
    ASSERT_TRUE(log_.Wait("ws runner is stopped by "));
    if (!c.error.empty()) {
      EXPECT_EQ(log_.Count(c.error), 1) << log_.Lines().back();
    }
    // The new connection works.
    ASSERT_TRUE(ws.WaitOpen(1));
    size_t before = inbox_.Got().size();
    if (c.gzip) {
      ws.PushGzip(R"({"ok":true})");
    } else {
      ws.Push(R"({"ok":true})");
    }
    ASSERT_TRUE(inbox_.Wait(before + 1));
    k->Stop();
  }
}

TEST_F(WsKeeperTest, GZipFramesAreInflatedBeforeDecoding) {
  ws_.CompressFrames(true);
  auto k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler(), true);
  k->Start();
  ASSERT_TRUE(ws_.WaitOpen(1));
  ws_.Push(R"({"ch":"market.btcusdt.depth.step0","tick":{"bids":[["1.5","2"]]}})");
  ASSERT_TRUE(inbox_.Wait(1));
  EXPECT_EQ(inbox_.Got()[0]["tick"]["bids"][0][0], "1.5");
}

// The pause before reconnecting: what is left of ConnDelay after a short
// cycle, a full ConnDelay after a long one.
TEST_F(WsKeeperTest, PauseDependsOnTheCycleLength) {
  const auto delay = 300ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;              // how long the server keeps the connection
    std::chrono::milliseconds min_gap, max_gap;  // from one accept to the next
  } cases[] = {
      {"fails at once", 0ms, 280ms, 900ms},
      {"short cycle", 100ms, 280ms, 900ms},
      {"long cycle", 500ms, 780ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer ex;
    auto& ws = ex.Ws("/s");
    auto k = Keeper(ex.WsUrl("/s"), inbox_.Handler());
    k->ConnDelay = delay;
    if (c.hold == 0ms) ex.Refuse(true);
    auto begin = Clock::now();
    k->Start();
    // A cycle shorter than the delay is measured from the start: the next
    // dial comes ConnDelay after the first began, whenever this thread gets
    // to see the first connection. A longer one is measured from its drop on.
    if (c.hold == 0ms) {
      ASSERT_TRUE(testkit::WaitFor([&] { return ex.Connections() >= 2; }));
    } else {
      ASSERT_TRUE(ws.WaitOpen(1));
      if (c.hold >= delay) begin = Clock::now();
      std::this_thread::sleep_for(c.hold);  // the length of the cycle under test
      ws.Drop();
      ASSERT_TRUE(ws.WaitAccepted(2));
    }
    auto gap = Clock::now() - begin;
    EXPECT_GE(gap, c.min_gap);
    EXPECT_LE(gap, c.max_gap);
    k->Stop();
  }
}

TEST_F(WsKeeperTest, SilentConnectionIsClosedOnlyWithPingData) {
  testkit::FakeServer quiet;
  auto& quiet_ws = quiet.Ws("/s");
  auto pinging = Keeper(ex_.WsUrl("/stream"), inbox_.Handler());
  pinging->PingDelay = 20ms;
  pinging->PingData = json{{"op", "ping"}};
  pinging->Timeout = 300ms;
  auto plain = Keeper(quiet.WsUrl("/s"), inbox_.Handler());
  plain->PingDelay = 20ms;  // no PingData: no ping task
  plain->Timeout = 100ms;
  pinging->Start();
  plain->Start();
  ASSERT_TRUE(ws_.WaitOpen(1));
  ASSERT_TRUE(quiet_ws.WaitOpen(1));
  ASSERT_TRUE(ws_.WaitReceived(3));
  EXPECT_EQ(ws_.Received()[0], R"({"op":"ping"})");
  EXPECT_TRUE(log_.Wait("INFO WsKeepper(ba-sp,3,7) send ping done with <nil>"));

  ws_.GoSilent();
  quiet_ws.GoSilent();
  ASSERT_TRUE(ws_.WaitAccepted(2));
  EXPECT_TRUE(log_.Wait("WARN WsKeepper(ba-sp,3,7) close timeout connect by last recv "));
  EXPECT_EQ(quiet_ws.Accepted(), 1);
  EXPECT_EQ(quiet_ws.Open(), 1);
}

// A stream that pings hears the peer's pongs: a quiet connection and one
// whose handler is busy stay up, a black-holed one is dropped within the
// bound and its end is told once.
TEST_F(WsKeeperTest, PongsKeepAQuietStreamAndABlackHoleIsDroppedWithinTheBound) {
  // Long beside the 30 ms pings, so a loaded machine (sanitizer builds run
  // the tests two at a time) does not starve a live stream past it.
  constexpr auto kTimeout = 600ms;
  std::atomic<bool> release{false};
  auto k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler([&](const json& m) {
    if (m == "block") testkit::WaitFor([&] { return release.load(); }, 10s);
    return Error();
  }));
  k->PingDelay = 30ms;
  k->PingData = WsCommand("PING");
  k->Timeout = kTimeout;
  std::atomic<int> closed{0}, readies{0};
  k->Closed = [&] { ++closed; };
  k->Connected = std::make_shared<WsConnectedF>([&] { return ++readies, Error(); });
  k->Start();
  ASSERT_TRUE(testkit::WaitFor([&] { return readies == 1; }));
  EXPECT_FALSE(log_.Wait("close timeout connect", 1, 3 * kTimeout));

  ws_.Push(R"("block")");
  ASSERT_TRUE(inbox_.Wait(1));
  EXPECT_FALSE(log_.Wait("close timeout connect", 1, 3 * kTimeout));
  release = true;
  EXPECT_EQ(ws_.Accepted(), 1);
  EXPECT_EQ(closed, 0);

  auto silent = Clock::now();
  ws_.GoSilent();
  ASSERT_TRUE(ws_.WaitAccepted(2));
  EXPECT_LT(Clock::now() - silent, kTimeout + 2s);
  EXPECT_EQ(log_.Count("close timeout connect"), 1);
  EXPECT_TRUE(testkit::WaitFor([&] { return closed == 1 && readies == 2; }));
  k->Stop();
  EXPECT_EQ(closed, 2);
}

TEST_F(WsKeeperTest, ReconnectAsksForTheAddressAgain) {
  std::atomic<int> loads{0};
  auto uri = std::make_shared<WsURIF>([&] {
    ++loads;
    return std::pair<WsHeader, std::string>{{}, ex_.WsUrl("/stream")};
  });
  std::atomic<int> closed{0}, readies{0};
  auto k = NewWsKeeper(
      uri, JsonType(), std::make_shared<WsConnectedF>([&] { return ++readies, Error(); }),
      inbox_.Handler());
  k->ConnDelay = 10ms;
  k->Closed = [&] { ++closed; };
  k->Start();
  ASSERT_TRUE(testkit::WaitFor([&] { return readies == 1; }));
  k->Reconnect();
  ASSERT_TRUE(ws_.WaitAccepted(2));
  EXPECT_TRUE(testkit::WaitFor([&] { return closed == 1 && readies == 2 && ws_.Open() == 1; }));
  EXPECT_EQ(loads, 2);
  k->Stop();
  EXPECT_EQ(closed, 2);
}

TEST_F(WsKeeperTest, SendFromHandlerAndFromOtherThreadsWhileHandlerBlocks) {
  std::atomic<bool> release{false};
  std::shared_ptr<WsKeepper> k;
  k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler([&](const json& m) {
    if (m == "echo") return k->Send("from handler");
    if (m == "block") testkit::WaitFor([&] { return release.load(); }, 10s);
    return Error();
  }));
  k->Start();
  ASSERT_TRUE(ws_.WaitOpen(1));
  ws_.Push(R"("echo")");
  ASSERT_TRUE(ws_.WaitReceived(1));
  ws_.Push(R"("block")");
  ASSERT_TRUE(inbox_.Wait(2));
  // The read thread is inside the handler; another thread's send still goes out.
  std::thread other([&] { k->Subscribe("x", "from other thread"); });
  EXPECT_TRUE(ws_.WaitReceived(2));
  other.join();
  release = true;
  EXPECT_EQ(ws_.Received(), (std::vector<std::string>{"from handler", "from other thread"}));
}

// Beast allows one write in flight per stream: frames sent from several
// threads, the keeper's pings and pongs sent alongside must each go out whole.
TEST_F(WsKeeperTest, ConcurrentSendsAndPingsArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 20;
  auto k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler());
  k->PingDelay = 1ms;
  k->PingData = "PING";
  k->Timeout = 60s;  // the server pushes nothing; the connection must stay up
  k->Start();
  ASSERT_TRUE(ws_.WaitOpen(1));
  ASSERT_TRUE(log_.Wait("send ping done with <nil>"));
  // Frames this large take several socket writes, so an overlap would interleave them.
  auto frame = [](int t, int i) {
    return std::to_string(t) + "-" + std::to_string(i) + ":" +
           std::string(64 * 1024 + 997 * i, static_cast<char>('a' + t));
  };
  // Overlapping writes lose a sender's completion and leave it blocked for
  // good: such senders are left behind (holding what they use), not joined.
  struct Count {
    std::atomic<int> failed{0};
    std::atomic<int> finished{0};
  };
  auto count = std::make_shared<Count>();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([k, count, frame, t] {
      for (int i = 0; i < kFrames; ++i) {
        if (!k->Send(frame(t, i)).ok()) ++count->failed;
        if (t == 0 && !k->Send("PONG").ok()) ++count->failed;
      }
      ++count->finished;
    });
  }
  bool finished = testkit::WaitFor([&] { return count->finished == kThreads; }, 30s);
  if (!finished) k->Stop();
  for (auto& sender : senders) finished ? sender.join() : sender.detach();
  ASSERT_TRUE(finished) << "sends never completed";
  EXPECT_EQ(count->failed, 0);
  ASSERT_TRUE(ws_.WaitReceived(kThreads * kFrames));
  auto got = ws_.Received();
  ASSERT_EQ(got.size(), size_t{kThreads * kFrames});
  // Each sender's frames arrive in its own order.
  std::vector<int> next(kThreads, 0);
  for (const auto& f : got) {
    int t = f[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << f.substr(0, 16);
    ASSERT_TRUE(f == frame(t, next[t])) << "got " << f.substr(0, 16) << "... of " << f.size()
                                        << " bytes, want frame " << t << "-" << next[t];
    ++next[t];
  }
  EXPECT_EQ(ws_.Accepted(), 1);
}

TEST_F(WsKeeperTest, StopIsPromptAndTheKeeperRestarts) {
  auto idle = Keeper(ex_.WsUrl("/stream"), inbox_.Handler());
  auto t0 = Clock::now();
  idle->Stop();
  EXPECT_LT(Clock::now() - t0, 50ms);

  // A dial that never completes: the server accepts TCP and never answers.
  testkit::FakeServer hang;
  hang.Hang(true);
  auto dialing = Keeper(hang.WsUrl("/s"), inbox_.Handler());
  dialing->Start();
  ASSERT_TRUE(testkit::WaitFor([&] { return hang.Connections() == 1; }));
  t0 = Clock::now();
  dialing->Stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
  // Unstopped, such a dial gives up after the handshake limit and retries.
  dialing->HandshakeTimeout = 100ms;
  dialing->Start();
  EXPECT_TRUE(log_.Wait("ws runner is stopped by timeout"));
  ASSERT_TRUE(testkit::WaitFor([&] { return hang.Connections() >= 3; }));
  dialing->Stop();

  // Connected and reading; then pausing between attempts (long ConnDelay).
  auto k = Keeper(ex_.WsUrl("/stream"), inbox_.Handler());
  k->ConnDelay = 10s;
  k->Start();
  ASSERT_TRUE(ws_.WaitOpen(1));
  t0 = Clock::now();
  k->Stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
  ASSERT_TRUE(ws_.WaitOpen(0));
  k->Start();
  ASSERT_TRUE(ws_.WaitAccepted(2));
  ws_.Drop();
  ASSERT_TRUE(log_.Wait("will restart after"));
  t0 = Clock::now();
  k->Stop();
  EXPECT_LT(Clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace exchange
