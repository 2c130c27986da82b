// How fast one WebSocket keeper decodes frames and hands them to its handler,
// and what one idle connected keeper costs in memory.
//
// A loopback server writes pre-encoded ~150-byte JSON text frames as fast as
// the socket takes them, so the figure is the keeper's, not the server's.
// Three message types: nlohmann::json (the default), simdjson On Demand into a
// typed record (what hot-path connectors do), and no decoding at all.
#include <simdjson.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "exchange/net/ws.h"
#include "log/logger.h"
#include "testkit/server.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kFrame =
    R"({"e":"bookTicker","u":400900217,"s":"BNBUSDT","b":"25.35190000","B":"31.21000000",)"
    R"("a":"25.36520000","A":"40.66000000","T":1568014460891,"E":1568014460893})";

// Accepts one WebSocket client and writes `count` copies of kFrame to it.
class Firehose {
 public:
  explicit Firehose(size_t count)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, count] { Serve(count); }) {}
  ~Firehose() {
    done_ = true;
    thread_.join();
  }
  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  void Serve(size_t count) {
    websocket::stream<asio::ip::tcp::socket> ws(acceptor_.accept());
    ws.accept();
    std::string batch;
    const size_t per_batch = 512;
    for (size_t i = 0; i < per_batch; ++i) testkit::AppendServerTextFrame(batch, kFrame);
    auto& socket = ws.next_layer();
    for (size_t sent = 0; sent < count; sent += per_batch) {
      asio::write(socket, asio::buffer(batch));
    }
    while (!done_) std::this_thread::sleep_for(10ms);
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct BookTicker {
  std::string_view symbol;
  std::string_view bid, ask;
  int64_t time = 0;
};

// simdjson On Demand straight from the padded payload.
class SimdValue : public exchange::WsValue {
 public:
  exchange::Error Decode(std::string_view payload) override {
    thread_local simdjson::ondemand::parser parser;
    simdjson::padded_string_view view(payload.data(), payload.size(),
                                      payload.size() + exchange::kWsPayloadPadding);
    auto doc = parser.iterate(view);
    simdjson::ondemand::object obj;
    if (doc.get_object().get(obj)) return exchange::Error::New("not an object");
    if (obj["s"].get_string().get(ticker.symbol) || obj["b"].get_string().get(ticker.bid) ||
        obj["a"].get_string().get(ticker.ask) || obj["T"].get_int64().get(ticker.time)) {
      return exchange::Error::New("bad ticker");
    }
    return {};
  }
  BookTicker ticker;
};

class RawValue : public exchange::WsValue {
 public:
  exchange::Error Decode(std::string_view) override { return {}; }
};

double FramesPerSecond(const char* name, exchange::WsType type, size_t count) {
  Firehose server(count);
  std::atomic<size_t> seen{0};
  Clock::time_point first, last;
  auto handler = std::make_shared<exchange::WsMessageF>([&](std::string_view, exchange::WsValue&) {
    size_t n = ++seen;
    if (n == 1) first = Clock::now();
    if (n == count) last = Clock::now();
    return exchange::Error();
  });
  auto keeper = exchange::NewWsKeeper(std::make_shared<exchange::StrURI>(server.Url()),
                                      std::move(type), nullptr, handler);
  keeper->Start();
  testkit::WaitFor([&] { return seen.load() >= count; }, 120s);
  keeper->Stop();
  double secs = std::chrono::duration<double>(last - first).count();
  double fps = (count - 1) / secs;
  std::printf("%-28s %9zu frames  %6.3f s  %10.0f frames/s  %7.1f MB/s\n", name, count, secs, fps,
              fps * kFrame.size() / 1e6);
  return fps;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void IdleMemory(int keepers) {
  testkit::FakeServer ex;
  auto& ws = ex.Ws("/idle");
  std::vector<std::shared_ptr<exchange::WsKeepper>> all;
  auto handler = std::make_shared<exchange::WsMessageF>(
      [](std::string_view, exchange::WsValue&) { return exchange::Error(); });
  // One first, so that one-time costs (thread pools, TLS tables) are not counted.
  all.push_back(exchange::NewWsKeeper(std::make_shared<exchange::StrURI>(ex.WsUrl("/idle")),
                                      exchange::JsonType(), nullptr, handler));
  all.back()->Start();
  ws.WaitOpen(1);
  long before = RssKiB();
  for (int i = 0; i < keepers; ++i) {
    all.push_back(exchange::NewWsKeeper(std::make_shared<exchange::StrURI>(ex.WsUrl("/idle")),
                                        exchange::JsonType(), nullptr, handler));
    all.back()->Start();
  }
  ws.WaitOpen(keepers + 1, 30s);
  long after = RssKiB();
  std::printf("idle connected keeper: %.1f KiB resident each (%d keepers, server included)\n",
              double(after - before) / keepers, keepers);
  for (auto& k : all) k->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  logging::SetLevel(logging::Level::kWarn);
  size_t count = argc > 1 ? std::stoul(argv[1]) : 2000000;
  FramesPerSecond("nlohmann::json (default)", exchange::JsonType(), count);
  FramesPerSecond("simdjson On Demand record", exchange::TypeOf<SimdValue>(), count);
  FramesPerSecond("no decoding", exchange::TypeOf<RawValue>(), count);
  IdleMemory(200);
  return 0;
}
