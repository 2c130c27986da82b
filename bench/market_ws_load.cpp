// Load of the market's WebSocket push: the real host, fed by the fake
// Binance of the simulator with N symbols whose books keep moving, and M
// WebSocket clients each subscribed to every ticker and every 5-level depth.
// Prints the host's CPU and RSS over a measuring window, the frames the
// clients received, and the host's own account of its push rounds.
//
//   market_ws_load [--symbols 50] [--clients 100] [--seconds 20] [--delay 100ms]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <grpcpp/grpcpp.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/server.h"
#include "testkit/venue/fake_exchange.h"
#include "tests/e2e/host_fixture.h"
#include "tests/e2e/process.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using exchange::Decimal;
using nlohmann::json;
using namespace std::chrono_literals;

struct Options {
  int symbols = 50;
  int clients = 100;
  int seconds = 20;
  std::string delay = "100ms";
};

// utime + stime of a process, in seconds, and its RSS in KiB.
std::pair<double, long> Usage(int pid) {
  const double cpu = bench::ProcessCpu(pid);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {cpu, rss};
}

// One client on its own thread, counting the frames it reads until stopped.
class Client {
 public:
  Client(int port, const std::vector<std::string>& symbols) {
    thread_ = std::thread([this, port, symbols] { Run(port, symbols); });
  }
  ~Client() {
    stop_ = true;
    if (int fd = fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  long frames() const { return frames_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  void Run(int port, const std::vector<std::string>& symbols) {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (!ec) ws.handshake("127.0.0.1", "/market/ws", ec);
    if (ec) {
      failed_ = true;
      return;
    }
    fd_ = ws.next_layer().native_handle();
    json max = json::object();
    for (const auto& s : symbols) max[s] = 5;
    ws.write(asio::buffer(json{{"action", "sub.ticker"}, {"symbols", symbols}}.dump()), ec);
    ws.write(asio::buffer(json{{"action", "sub.depth"}, {"max", max}}.dump()), ec);
    boost::beast::flat_buffer buffer;
    while (!stop_ && !ec) {
      ws.read(buffer, ec);
      buffer.consume(buffer.size());
      if (!ec) ++frames_;
    }
    if (!stop_) failed_ = true;
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> fd_{-1};
  std::atomic<long> frames_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

int Main(const Options& options) {
  auto ex = testkit::StartFake("ba-sp");
  std::vector<std::string> names, symbols;
  for (int i = 0; i < options.symbols; ++i) {
    std::string base = "C" + std::to_string(i);
    names.push_back(ex->AddMarket({.symbol = base + "USDT", .base = base, .quote = "USDT"},
                                  Decimal(100 + i)));
    symbols.push_back("ba-sp." + base + "USDT");
  }
  // Every book moves ten times a second.
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int step = 0; feeding; ++step) {
      for (int i = 0; i < options.symbols; ++i) {
        std::vector<testkit::sim::Level> bids, asks;
        for (int l = 0; l < 10; ++l) {
          bids.push_back({Decimal(1000 - l - step % 3), Decimal(1 + l)});
          asks.push_back({Decimal(1001 + l + step % 3), Decimal(1 + l)});
        }
        ex->engine().SetBook(names[i], bids, asks);
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  int http = e2e::FreePort(), market = e2e::FreePort(), runner = e2e::FreePort();
  int out = -1;
  int pid = e2e::SpawnCaptured(
      {TARNWELL_BINARY, "-listen", "127.0.0.1:" + std::to_string(http), "-market-local",
       "127.0.0.1:" + std::to_string(market), "-runner-local", "127.0.0.1:" + std::to_string(runner),
       "exec", "/bin/sleep", "3600"},
      {"PATH=/usr/bin:/bin", "TARNWELL_ENDPOINTS=" + ex->Endpoints().dump(),
       "TARNWELL_MARKET_HTTP=/", "TARNWELL_MARKET_NOTIFY_DELAY=" + options.delay},
      &out);
  std::string log;
  auto drain = [&] {
    char buf[65536];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) log.append(buf, size_t(n));
  };
  auto runner_stub = runner::Runner::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(runner), grpc::InsecureChannelCredentials()));
  auto market_stub = exchange::pb::Market::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(market), grpc::InsecureChannelCredentials()));
  bool booted = testkit::WaitFor(
      [&] {
        drain();
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 1s);
        runner::BootstrapArg arg;
        arg.set_config(R"({"ba-sp": {"kline": {"enabled": 0}}})");
        arg.add_exchanges("ba-sp");
        runner::Void reply;
        return runner_stub->Bootstrap(&context, arg, &reply).ok();
      },
      20s);
  if (!booted) {
    std::cerr << "the host did not start:\n" << log;
    return 1;
  }
  for (const auto& s : symbols) {
    exchange::pb::Bool ok;
    grpc::ClientContext c1, c2;
    exchange::pb::TickerArg ticker;
    ticker.set_symbol(s);
    exchange::pb::DepthArg depth;
    depth.set_symbol(s);
    market_stub->StartCacheTicker(&c1, ticker, &ok);
    market_stub->StartCacheDepth(&c2, depth, &ok);
  }

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.push_back(std::make_unique<Client>(http, symbols));
  }
  std::this_thread::sleep_for(3s);  // warm-up: every stream up, every client subscribed
  drain();
  auto [cpu0, rss0] = Usage(pid);
  long frames0 = 0;
  for (const auto& c : clients) frames0 += c->frames();
  auto t0 = std::chrono::steady_clock::now();
  long rss_max = rss0;
  for (int s = 0; s < options.seconds; ++s) {
    std::this_thread::sleep_for(1s);
    rss_max = std::max(rss_max, Usage(pid).second);
    drain();
  }
  auto [cpu1, rss1] = Usage(pid);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long frames1 = 0;
  int failed = 0;
  for (const auto& c : clients) {
    frames1 += c->frames();
    failed += c->failed();
  }
  clients.clear();
  kill(pid, SIGTERM);
  testkit::WaitFor(
      [&] {
        drain();
        return waitpid(pid, nullptr, WNOHANG) == pid;
      },
      20s);
  drain();
  feeding = false;
  feeder.join();

  double cpu = (cpu1 - cpu0) / elapsed * 100;
  std::cout << "symbols " << options.symbols << ", clients " << options.clients << ", delay "
            << options.delay << ", window " << elapsed << " s\n"
            << "host CPU " << cpu << " % of one core, RSS " << rss1 / 1024.0 << " MiB (max "
            << rss_max / 1024.0 << " MiB)\n"
            << "frames received " << long(double(frames1 - frames0) / elapsed) << "/s, clients failed "
            << failed << "\n";
  for (size_t at = log.find("Market notify "); at != std::string::npos;
       at = log.find("Market notify ", at + 1)) {
    std::cout << log.substr(at, log.find('\n', at) - at) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--symbols") {
      options.symbols = std::stoi(value);
    } else if (name == "--clients") {
      options.clients = std::stoi(value);
    } else if (name == "--seconds") {
      options.seconds = std::stoi(value);
    } else if (name == "--delay") {
      options.delay = value;
    } else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  return Main(options);
}
