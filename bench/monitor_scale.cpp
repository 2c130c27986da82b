// How the market service holds many MonitorTicker streams: threads and
// resident memory of the serving process at 0 and at N open streams, and the
// time to fan one ticker out to all of them, for the streams of MarketImpl
// (asynchronous calls completed by the service's own thread; the style is
// still called "callback", after the API they used first) and, for
// comparison, a synchronous-API stream handler.
//
//   monitor_scale [callback|sync] [streams] [pushes]
//   monitor_scale unary [calls]
//
// The unary run compares how concurrent slow exchange calls (200 ms each in
// the fake loader) are served by MarketImpl's synchronous unary rpcs and by
// the same rpc written with the callback API, whose handler then blocks one
// of gRPC's callback threads.
//
// The program re-runs itself as the server ("monitor_scale serve <style>")
// so that the figures are the server's alone; the client opens every stream
// on its own call over one channel, reads them with callback reactors, and
// drives the server through its standard input: "stats", "push <seq>".
// The server's stdin thread stands in for a connector's stream thread: it
// calls every registered monitor in turn, as the connector base does.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange/model/errors.h"
#include "exchange/proto/convert.h"
#include "exchange/proto/market_service.h"

namespace {

using exchange::ErrNotSupported;
using exchange::Error;
using Clock = std::chrono::steady_clock;
namespace pb = exchange::pb;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// "Threads" and "VmRSS" (kB) of this process.
std::pair<long, long> ThreadsAndRss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long threads = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {threads, rss};
}

// Only ticker monitors; everything else is not supported.
class FanoutLoader : public exchange::MarketLoader {
 public:
  using TickerMonitorPtr = exchange::TickerMonitorPtr;
  exchange::Result<std::vector<exchange::SymbolInfoPtr>> ListSymbol(const std::string&) override {
    return ErrNotSupported;
  }
  exchange::SymbolInfoPtr LoadSymbol(const exchange::Symbol&) override { return nullptr; }
  exchange::Result<std::vector<exchange::KLinePtr>> ListKLine(const exchange::Symbol&,
                                                              exchange::Duration, int) override {
    return ErrNotSupported;
  }
  exchange::Result<exchange::KLinePtr> LoadKLine(const exchange::Symbol&,
                                                 exchange::Duration) override {
    return ErrNotSupported;
  }
  Error StartCacheKLine(const exchange::Symbol&, exchange::Duration) override {
    return ErrNotSupported;
  }
  Error StopCacheKLine(const exchange::Symbol&, exchange::Duration) override {
    return ErrNotSupported;
  }
  Error AddKLineMonitor(const exchange::Symbol&, exchange::Duration,
                        exchange::KLineMonitorPtr) override {
    return ErrNotSupported;
  }
  Error RemoveKLineMonitor(const exchange::Symbol&, exchange::Duration,
                           exchange::KLineMonitorPtr) override {
    return ErrNotSupported;
  }
  exchange::Result<exchange::DepthPtr> LoadLatestDepth(const exchange::Symbol&) override {
    return ErrNotSupported;
  }
  Error StartCacheDepth(const exchange::Symbol&) override { return ErrNotSupported; }
  Error StopCacheDepth(const exchange::Symbol&) override { return ErrNotSupported; }
  Error AddDepthMonitor(const exchange::Symbol&, exchange::DepthMonitorPtr) override {
    return ErrNotSupported;
  }
  Error RemoveDepthMonitor(const exchange::Symbol&, exchange::DepthMonitorPtr) override {
    return ErrNotSupported;
  }
  exchange::Result<exchange::TickerMap> ListLatestTicker(
      std::span<const exchange::Symbol>) override {
    return ErrNotSupported;
  }
  // A slow exchange: a REST round trip of 200 ms.
  exchange::Result<exchange::TickerPtr> LoadLatestTicker(const exchange::Symbol&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return exchange::TickerPtr();
  }
  Error StartCacheTicker(const exchange::Symbol&) override { return ErrNotSupported; }
  Error StopCacheTicker(const exchange::Symbol&) override { return ErrNotSupported; }
  Error AddTickerMonitor(const exchange::Symbol&, TickerMonitorPtr m) override {
    std::lock_guard<std::mutex> lock(lock_);
    monitors_.push_back(std::move(m));
    return {};
  }
  Error RemoveTickerMonitor(const exchange::Symbol&, TickerMonitorPtr m) override {
    std::lock_guard<std::mutex> lock(lock_);
    monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), m), monitors_.end());
    return {};
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(lock_);
    return monitors_.size();
  }
  // Calls each monitor in turn outside the lock; returns how many failed.
  int Push(const exchange::TickerPtr& ticker) {
    std::vector<TickerMonitorPtr> list;
    {
      std::lock_guard<std::mutex> lock(lock_);
      list = monitors_;
    }
    int failed = 0;
    for (const auto& m : list)
      if (m->OnTicker(std::span(&ticker, 1))) ++failed;
    return failed;
  }

 private:
  std::mutex lock_;  // guards monitors_
  std::vector<TickerMonitorPtr> monitors_;
};

// The synchronous-API alternative: each stream holds a server thread, which
// can only poll for the client's cancel; sends happen on the pushing thread.
class SyncMarket final : public pb::Market::Service {
 public:
  explicit SyncMarket(std::shared_ptr<FanoutLoader> loader) : loader_(std::move(loader)) {}

  grpc::Status MonitorTicker(grpc::ServerContext* context, const pb::TickerArg*,
                             grpc::ServerWriter<pb::Ticker>* writer) override {
    struct Shared {
      std::mutex lock;  // guards open and writes on the writer
      bool open = true;
    };
    auto shared = std::make_shared<Shared>();
    auto monitor = std::make_shared<exchange::TickerMonitorF>(
        [shared, writer](std::span<const exchange::TickerPtr> tickers) -> Error {
          pb::Ticker message;
          exchange::proto::ToProto(*tickers.front(), &message);
          std::lock_guard<std::mutex> lock(shared->lock);
          if (!shared->open || !writer->Write(message)) return exchange::Errorf("send failed");
          return {};
        });
    if (Error err = loader_->AddTickerMonitor({}, monitor)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.Message());
    }
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)loader_->RemoveTickerMonitor({}, monitor);
    std::lock_guard<std::mutex> lock(shared->lock);
    shared->open = false;
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FanoutLoader> loader_;
};

// The callback-API alternative for unary rpcs: the handler blocks a callback
// thread for the length of the exchange call.
class CallbackUnaryMarket final
    : public pb::Market::WithCallbackMethod_LoadLatestTicker<pb::Market::Service> {
 public:
  explicit CallbackUnaryMarket(std::shared_ptr<FanoutLoader> loader) : loader_(std::move(loader)) {}
  using pb::Market::WithCallbackMethod_LoadLatestTicker<pb::Market::Service>::LoadLatestTicker;
  grpc::ServerUnaryReactor* LoadLatestTicker(grpc::CallbackServerContext* context,
                                             const pb::TickerArg*, pb::Ticker*) override {
    (void)loader_->LoadLatestTicker({});
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  std::shared_ptr<FanoutLoader> loader_;
};

int Serve(const std::string& style) {
  auto loader = std::make_shared<FanoutLoader>();
  exchange::proto::MarketImpl callback_service(loader);
  SyncMarket sync_service(loader);
  CallbackUnaryMarket callback_unary_service(loader);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  if (style == "sync") {
    builder.RegisterService(&sync_service);
  } else if (style == "callback-unary") {
    builder.RegisterService(&callback_unary_service);
  } else {
    builder.RegisterService(&callback_service);
    callback_service.AddQueue(builder);
  }
  auto server = builder.BuildAndStart();
  if (style != "sync" && style != "callback-unary") callback_service.Start();
  std::cout << "port " << port << std::endl;
  std::string command;
  while (std::cin >> command) {
    if (command == "stats") {
      auto [threads, rss] = ThreadsAndRss();
      std::cout << threads << " " << rss << " " << loader->Count() << std::endl;
    } else if (command == "push") {
      std::string seq;
      std::cin >> seq;
      auto ticker = std::make_shared<exchange::Ticker>();
      ticker->Symbol = {"ba-sp", "BTCUSDT"};
      ticker->BidPrice = exchange::Decimal::MustParse(seq);
      int64_t start = NowNs();
      int failed = loader->Push(ticker);
      std::cout << start << " " << NowNs() - start << " " << failed << std::endl;
    } else {
      break;
    }
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  callback_service.Stop();
  return 0;
}

// Received tickers of the current sequence number, across all streams.
struct Tally {
  std::mutex lock;  // guards every member
  std::condition_variable cv;
  long seq = -1;
  int got = 0;
  int64_t last_ns = 0;
  int ended = 0;
};

class Reader final : public grpc::ClientReadReactor<pb::Ticker> {
 public:
  Reader(pb::Market::Stub* stub, Tally* tally) : tally_(tally) {
    pb::TickerArg arg;
    arg.set_symbol("ba-sp.BTCUSDT");
    stub->async()->MonitorTicker(&context_, &arg, this);
    StartRead(&message_);
    StartCall();
  }
  void Cancel() { context_.TryCancel(); }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    int64_t now = NowNs();
    long seq = std::stol(message_.bidprice());
    {
      std::lock_guard<std::mutex> lock(tally_->lock);
      if (seq == tally_->seq) {
        ++tally_->got;
        tally_->last_ns = std::max(tally_->last_ns, now);
      }
    }
    tally_->cv.notify_all();
    StartRead(&message_);
  }
  void OnDone(const grpc::Status&) override {
    {
      std::lock_guard<std::mutex> lock(tally_->lock);
      ++tally_->ended;
    }
    tally_->cv.notify_all();
  }

 private:
  grpc::ClientContext context_;
  pb::Ticker message_;
  Tally* tally_;
};

// The server child: its standard input and output as streams of lines.
struct Child {
  pid_t pid;
  FILE* in;   // commands to the child
  FILE* out;  // answers of the child

  std::string Ask(const std::string& command) {
    fprintf(in, "%s\n", command.c_str());
    fflush(in);
    return Line();
  }
  std::string Line() {
    char buf[256];
    if (!fgets(buf, sizeof buf, out)) return "";
    return buf;
  }
};

Child Spawn(const std::string& style) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl("/proc/self/exe", "monitor_scale", "serve", style.c_str(), nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  return {pid, fdopen(to_child[1], "w"), fdopen(from_child[0], "r")};
}

struct Stats {
  long threads, rss_kb, monitors;
};
Stats AskStats(Child& child) {
  Stats s{};
  std::istringstream(child.Ask("stats")) >> s.threads >> s.rss_kb >> s.monitors;
  return s;
}

bool WaitMonitors(Child& child, long want, Stats& out) {
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    out = AskStats(child);
    if (out.monitors == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Drive(const std::string& style, int streams, int pushes) {
  Child child = Spawn(style);
  int port = 0;
  std::sscanf(child.Line().c_str(), "port %d", &port);
  if (port == 0) return 1;

  Stats idle{}, loaded{}, after{};
  WaitMonitors(child, 0, idle);

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = pb::Market::NewStub(channel);
  Tally tally;
  std::vector<std::unique_ptr<Reader>> readers;
  auto open_start = Clock::now();
  for (int i = 0; i < streams; ++i) readers.push_back(std::make_unique<Reader>(stub.get(), &tally));
  if (!WaitMonitors(child, streams, loaded)) {
    std::cerr << "streams did not all register\n";
    return 1;
  }
  double open_ms = std::chrono::duration<double, std::milli>(Clock::now() - open_start).count();

  std::vector<double> fanout_ms, push_ms;
  for (int seq = 1; seq <= pushes; ++seq) {
    {
      std::lock_guard<std::mutex> lock(tally.lock);
      tally.seq = seq;
      tally.got = 0;
      tally.last_ns = 0;
    }
    int64_t start = 0, loop = 0;
    int failed = 0;
    std::istringstream(child.Ask("push " + std::to_string(seq))) >> start >> loop >> failed;
    std::unique_lock<std::mutex> lock(tally.lock);
    if (!tally.cv.wait_for(lock, std::chrono::seconds(30), [&] { return tally.got == streams; })) {
      std::cerr << "push " << seq << ": only " << tally.got << " of " << streams << " arrived\n";
      return 1;
    }
    fanout_ms.push_back((tally.last_ns - start) / 1e6);
    push_ms.push_back(loop / 1e6);
  }

  for (auto& r : readers) r->Cancel();
  {
    std::unique_lock<std::mutex> lock(tally.lock);
    tally.cv.wait_for(lock, std::chrono::seconds(30), [&] { return tally.ended == streams; });
  }
  bool drained = WaitMonitors(child, 0, after);
  readers.clear();
  child.Ask("quit");
  fclose(child.in);
  waitpid(child.pid, nullptr, 0);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("style %s, %d streams, %d pushes\n", style.c_str(), streams, pushes);
  std::printf("  server at 0 streams:  %ld threads, %ld kB resident\n", idle.threads, idle.rss_kb);
  std::printf("  server at %d streams: %ld threads, %ld kB resident (%.1f kB per stream)\n",
              streams, loaded.threads, loaded.rss_kb,
              double(loaded.rss_kb - idle.rss_kb) / streams);
  std::printf("  opening all streams: %.1f ms\n", open_ms);
  std::printf("  fan-out of one ticker to all clients: median %.2f ms, worst %.2f ms\n",
              median(fanout_ms), worst(fanout_ms));
  std::printf("  time the pushing thread spends in the monitors: median %.2f ms, worst %.2f ms\n",
              median(push_ms), worst(push_ms));
  std::printf("  after cancelling every stream: %ld registrations left, %ld threads%s\n",
              after.monitors, after.threads, drained ? "" : " (timed out)");
  return drained ? 0 : 1;
}

// Fires `calls` LoadLatestTicker calls at once; the time until the last answer.
int DriveUnary(const std::string& style, const char* label, int calls) {
  Child child = Spawn(style);
  int port = 0;
  std::sscanf(child.Line().c_str(), "port %d", &port);
  if (port == 0) return 1;
  auto stub = pb::Market::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  std::mutex lock;  // guards done
  std::condition_variable cv;
  int done = 0;
  struct Call {
    grpc::ClientContext context;
    pb::TickerArg arg;
    pb::Ticker reply;
  };
  std::vector<Call> pending(calls);
  auto start = Clock::now();
  for (Call& c : pending) {
    stub->async()->LoadLatestTicker(&c.context, &c.arg, &c.reply, [&](grpc::Status) {
      std::lock_guard<std::mutex> l(lock);
      ++done;
      cv.notify_all();
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // halfway through the calls
  Stats busy = AskStats(child);
  {
    std::unique_lock<std::mutex> l(lock);
    cv.wait(l, [&] { return done == calls; });
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  child.Ask("quit");
  fclose(child.in);
  waitpid(child.pid, nullptr, 0);
  std::printf("%s: %d concurrent 200 ms calls answered in %.0f ms (%ld server threads)\n", label,
              calls, ms, busy.threads);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string first = argc > 1 ? argv[1] : "callback";
  if (first == "serve") return Serve(argc > 2 ? argv[2] : "callback");
  if (first == "unary") {
    int calls = argc > 2 ? std::atoi(argv[2]) : 64;
    return DriveUnary("callback", "MarketImpl, synchronous unary rpcs", calls) |
           DriveUnary("callback-unary", "callback-API unary rpc", calls);
  }
  int streams = argc > 2 ? std::atoi(argv[2]) : 1000;
  int pushes = argc > 3 ? std::atoi(argv[3]) : 20;
  return Drive(first, streams, pushes);
}
