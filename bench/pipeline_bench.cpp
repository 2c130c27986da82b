// Book tickers from a fake Binance through the real tarnwell host to a worker's
// MonitorTicker stream: tickers per second end to end, and the host's CPU time
// per ticker at a paced rate.
//
//   pipeline_bench [seconds per phase, default 5] [paced rate, default 1000]
//
// This process plays both the exchange (an in-process FakeBinance) and the
// worker (a gRPC client reading the stream); the host runs as a child process
// with "ba-sp" pointed at the fake, so its CPU time (utime + stime from
// /proc/<pid>/stat) is its own. Three phases:
//   - "fake engine": quotes set through the fake's order book, each of which
//     pushes a book ticker and a mini ticker, as fast as they are delivered;
//   - "raw frames": ready-made book-ticker frames pushed straight onto the
//     market stream, as fast as they are delivered, each burst encoded into
//     one buffer and written at once (so the fake costs little per frame);
//   - "paced": raw frames at a fixed rate, for the CPU time per ticker and
//     the latency from the fake's push of a frame (the frame leaving the
//     fake, give or take the fake's own hand-over to its I/O thread) to the
//     client reading its ticker: p50 and p99.
// The unpaced phases keep at most kWindow tickers in flight, so the fake's
// queue stays short and the rate is the pipeline's, not a backlog's drain.
// Every bid quantity carries the frame's sequence number, so the reader can
// tell lost or reordered tickers.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_cpu.h"
#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "testkit/binance/fake.h"
#include "tests/e2e/host_fixture.h"

namespace {

using exchange::Decimal;
using Clock = std::chrono::steady_clock;
namespace pb = exchange::pb;

constexpr const char* kSymbol = "ba-sp.BTCUSDT";
constexpr int64_t kWindow = 1000;  // tickers pushed but not yet read, in unpaced phases
constexpr int64_t kBurst = 256;    // most frames written at once, in unpaced phases
constexpr auto kDrain = std::chrono::seconds(2);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// When each sequence number was pushed; the window of tickers in flight is
// far smaller than the ring.
constexpr int64_t kRing = 1 << 20;
std::array<std::atomic<int64_t>, kRing> pushed_at;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double SelfCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// The child of this process running the tarnwell binary: the fixture forks
// and execs it directly, so its parent is this process.
pid_t HostPid() {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* entry = readdir(proc)) {
    int pid = 0;
    auto [end, ec] = std::from_chars(entry->d_name, entry->d_name + strlen(entry->d_name), pid);
    if (ec != std::errc() || *end != '\0') continue;
    std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && stat.substr(open + 1, close - open - 1) == "tarnwell") {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  std::istringstream fields(text);
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A book-ticker message of the combined stream, as Binance sends it.
std::string BookTickerFrame(int64_t seq) {
  char text[256];
  int n = snprintf(text, sizeof text,
                   R"({"stream":"btcusdt@bookTicker","data":{"u":%lld,"s":"BTCUSDT",)"
                   R"("b":"19999.50000000","B":"%lld","a":"20000.50000000","A":"1.25000000"}})",
                   static_cast<long long>(seq + 1000000), static_cast<long long>(seq));
  return std::string(text, size_t(n));
}

std::string MiniTickerFrame() {
  return R"({"stream":"btcusdt@miniTicker","data":{"e":"24hrMiniTicker","E":1658793600000,)"
         R"("s":"BTCUSDT","c":"20000.00000000","o":"19900.00000000","h":"20100.00000000",)"
         R"("l":"19800.00000000","v":"100.00000000","q":"2000000.00000000"}})";
}

// Reads the MonitorTicker stream on a thread of its own until cancelled,
// counting tickers and checking that their sequence numbers only grow.
class TickerReader {
 public:
  TickerReader(pb::Market::Stub& market, const std::string& symbol) {
    pb::TickerArg arg;
    arg.set_symbol(symbol);
    reader_ = market.MonitorTicker(&context_, arg);
    thread_ = std::thread([this] {
      pb::Ticker item;
      while (reader_->Read(&item)) {
        int64_t seq = -1;
        const std::string& qty = item.bidqty();
        std::from_chars(qty.data(), qty.data() + qty.size(), seq);
        if (seq <= last_.load(std::memory_order_relaxed)) disorder_.fetch_add(1);
        last_.store(seq, std::memory_order_relaxed);
        if (timing_.load(std::memory_order_relaxed) && seq >= 0) {
          int64_t latency = NowNs() - pushed_at[seq % kRing].load(std::memory_order_relaxed);
          std::lock_guard<std::mutex> lock(latency_lock_);
          latencies_.push_back(latency);
        }
        count_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~TickerReader() {
    context_.TryCancel();
    thread_.join();
    reader_->Finish().ok();
  }

  int64_t count() const { return count_.load(std::memory_order_acquire); }
  int64_t last() const { return last_.load(std::memory_order_relaxed); }
  int64_t disorder() const { return disorder_.load(); }

  // Latencies are taken between StartTiming and TakeLatencies.
  void StartTiming() { timing_ = true; }
  std::vector<int64_t> TakeLatencies() {
    timing_ = false;
    std::lock_guard<std::mutex> lock(latency_lock_);
    return std::move(latencies_);
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<pb::Ticker>> reader_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> last_{-1};
  std::atomic<int64_t> disorder_{0};
  std::atomic<bool> timing_{false};
  std::mutex latency_lock_;
  std::vector<int64_t> latencies_;  // ns, guarded by latency_lock_
  std::thread thread_;
};

struct Figures {
  std::string name;
  int64_t pushed = 0;
  int64_t delivered = 0;  // read by the client, drain included
  double rate = 0;        // tickers read per second during the push time
  double host_cpu = 0;    // seconds
  double bench_cpu = 0;   // seconds, this process (fake and client)
  double p50_us = -1;     // latency percentiles, when timed
  double p99_us = -1;
  double p90_us = -1, p999_us = -1, max_us = -1;  // the shape of the tail
};

double Percentile(std::vector<int64_t>& ns, double p) {
  if (ns.empty()) return -1;
  size_t at = std::min(ns.size() - 1, size_t(p * double(ns.size())));
  std::nth_element(ns.begin(), ns.begin() + long(at), ns.end());
  return double(ns[at]) / 1000.0;
}

// Pushes tickers for `duration`: at `rate` per second when rate > 0, else as
// fast as the pipeline takes them with at most kWindow in flight. Then waits
// for the stragglers, up to kDrain without progress.
Figures RunPhase(const std::string& name, pid_t host, TickerReader& reader,
                 const std::function<void(int64_t first, int64_t count)>& push, int64_t& seq,
                 int64_t rate,
                 std::chrono::milliseconds duration) {
  Figures f;
  f.name = name;
  int64_t base = reader.count();
  double host0 = bench::ProcessCpu(host), self0 = SelfCpu();
  auto start = Clock::now(), end = start + duration;
  while (true) {
    auto now = Clock::now();
    if (now >= end) break;
    int64_t in_flight = f.pushed - (reader.count() - base);
    int64_t target = rate > 0 ? int64_t(Seconds(now - start) * double(rate)) : f.pushed + kBurst;
    int64_t room = (rate > 0 ? 20 * kWindow : kWindow) - in_flight;
    int64_t burst = std::min(target - f.pushed, room);
    if (burst <= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(rate > 0 ? 200 : 20));
      continue;
    }
    push(seq, burst);
    seq += burst;
    f.pushed += burst;
  }
  auto pushed_for = Clock::now() - start;
  f.rate = double(reader.count() - base) / Seconds(pushed_for);
  int64_t seen = reader.count();
  auto progress = Clock::now();
  while (seen - base < f.pushed && Clock::now() - progress < kDrain) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (reader.count() != seen) {
      seen = reader.count();
      progress = Clock::now();
    }
  }
  f.delivered = reader.count() - base;
  f.host_cpu = bench::ProcessCpu(host) - host0;
  f.bench_cpu = SelfCpu() - self0;
  return f;
}

void Print(const Figures& f) {
  double per = f.delivered > 0 ? 1e6 / double(f.delivered) : 0;
  printf("%-22s %10lld %10lld %9.2f%% %12.0f %14.2f %15.2f", f.name.c_str(),
         static_cast<long long>(f.pushed), static_cast<long long>(f.delivered),
         f.pushed > 0 ? 100.0 * double(f.delivered) / double(f.pushed) : 0.0, f.rate,
         f.host_cpu * per, f.bench_cpu * per);
  if (f.p50_us >= 0) {
    printf("   latency p50 %.0f us, p99 %.0f us (p90 %.0f, p99.9 %.0f, max %.0f)", f.p50_us,
           f.p99_us, f.p90_us, f.p999_us, f.max_us);
  }
  printf("\n");
}

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

}  // namespace

int main(int argc, char** argv) {
  auto phase = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) * 1000 : 5000);
  int64_t paced_rate = argc > 2 ? std::atoll(argv[2]) : 1000;
  if (phase.count() <= 0 || phase > std::chrono::seconds(30) || paced_rate <= 0) {
    fprintf(stderr, "usage: %s [seconds per phase, 1..30] [paced tickers/s]\n", argv[0]);
    return 2;
  }
  printf("cpus %ld, load average %s\n", sysconf(_SC_NPROCESSORS_ONLN), LoadAverage().c_str());
  // Stage 1 (structural indexing) is chosen at run time for this CPU; On
  // Demand's value parsing is inlined into each program for its build target.
  printf("simdjson: run-time implementation %s (%s), On Demand built for %s\n",
         simdjson::get_active_implementation()->name().c_str(),
         simdjson::get_active_implementation()->description().c_str(),
         simdjson::builtin_implementation()->name().c_str());

  testkit::FakeBinance ex;
  ex.AddSymbol({.symbol = "BTCUSDT", .base = "BTC", .quote = "USDT"}, Decimal(20000));
  ex.SetQuote("BTCUSDT", Decimal(19999), Decimal(1), Decimal(20001), Decimal(1));
  ex.Trade("BTCUSDT", Decimal(20000), Decimal(1));

  std::vector<std::string> host_env{"TARNWELL_ENDPOINTS=" + ex.Endpoints("ba-sp").dump()};
  // TARNWELL_METRICS=off measures the host without its per-frame counting.
  if (const char* metrics = std::getenv("TARNWELL_METRICS")) {
    host_env.push_back(std::string("TARNWELL_METRICS=") + metrics);
  }
  e2e::RunningHost host({"-listen="}, host_env);
  if (!host.started()) {
    fprintf(stderr, "the host did not start:\n%s\n", host.out().c_str());
    return 1;
  }
  pid_t host_pid = HostPid();
  if (host_pid <= 0) {
    fprintf(stderr, "the host's process is not found\n");
    return 1;
  }
  auto runner = runner::Runner::NewStub(Channel(host.Env("RUNNER_SERVER")));
  auto market = pb::Market::NewStub(Channel(host.Env("MARKET_SERVER")));
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    runner::BootstrapArg arg;
    arg.set_config("{}");
    arg.add_exchanges("ba-sp");
    runner::Void reply;
    auto status = runner->Bootstrap(&context, arg, &reply);
    if (!status.ok()) {
      fprintf(stderr, "Bootstrap: %s\n", status.error_message().c_str());
      return 1;
    }
  }
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    pb::TickerArg arg;
    arg.set_symbol(kSymbol);
    pb::Bool ok;
    auto status = market->StartCacheTicker(&context, arg, &ok);
    if (!status.ok()) {
      fprintf(stderr, "StartCacheTicker: %s\n", status.error_message().c_str());
      return 1;
    }
  }

  testkit::WsEndpoint& stream = ex.server().Ws("/stream");
  int64_t seq = 1;
  auto push_raw = [&](int64_t first, int64_t count) {
    std::string frames;
    for (int64_t n = first; n < first + count; ++n) {
      testkit::AppendServerTextFrame(frames, BookTickerFrame(n));
    }
    const int64_t now = NowNs();
    for (int64_t n = first; n < first + count; ++n) {
      pushed_at[n % kRing].store(now, std::memory_order_relaxed);
    }
    stream.PushEncoded(std::move(frames));
  };
  auto push_engine = [&](int64_t first, int64_t count) {
    for (int64_t n = first; n < first + count; ++n) {
      ex.SetQuote("BTCUSDT", Decimal(19999), Decimal(n), Decimal(20001), Decimal(1));
    }
  };

  TickerReader reader(*market, kSymbol);
  // The monitor registers asynchronously: push until the first ticker arrives.
  stream.Push(MiniTickerFrame());
  if (!testkit::WaitFor([&] {
        push_raw(seq++, 1);
        return reader.count() > 0;
      })) {
    fprintf(stderr, "no ticker reached the MonitorTicker stream\n");
    return 1;
  }
  if (stream.Open() != 1) {
    fprintf(stderr, "warning: %d market connections; raw frames go to each\n", stream.Open());
  }
  // Let the first tickers through before measuring.
  testkit::WaitFor([&] { return reader.count() >= seq - 1; }, std::chrono::seconds(2));

  double idle0 = bench::ProcessCpu(host_pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double idle = bench::ProcessCpu(host_pid) - idle0;

  Figures engine = RunPhase("fake engine, unpaced", host_pid, reader, push_engine, seq, 0, phase);
  Figures raw = RunPhase("raw frames, unpaced", host_pid, reader, push_raw, seq, 0, phase);
  reader.StartTiming();
  Figures paced = RunPhase("raw frames, " + std::to_string(paced_rate) + "/s", host_pid, reader,
                           push_raw, seq, paced_rate, phase);
  std::vector<int64_t> latencies = reader.TakeLatencies();
  paced.p50_us = Percentile(latencies, 0.50);
  paced.p99_us = Percentile(latencies, 0.99);
  paced.p90_us = Percentile(latencies, 0.90);
  paced.p999_us = Percentile(latencies, 0.999);
  paced.max_us = Percentile(latencies, 1.0);

  printf("host idle CPU: %.1f ms per second\n", idle * 1000);
  printf("%-22s %10s %10s %10s %12s %14s %15s\n", "phase", "pushed", "delivered", "delivered",
         "tickers/s", "host us/tick", "bench us/tick");
  Print(engine);
  Print(raw);
  Print(paced);
  printf("out-of-order tickers: %lld; load average %s\n", static_cast<long long>(reader.disorder()),
         LoadAverage().c_str());
  int status = host.Stop();
  if (status != 0) fprintf(stderr, "host exit status %d:\n%s\n", status, host.out().c_str());
  return status == 0 ? 0 : 1;
}
