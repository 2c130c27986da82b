// What gRPC itself costs per message of a server stream on this machine: a
// server writes book tickers to one MonitorTicker client as fast as gRPC
// takes them, with none of the host's code in the way, so the figure is the
// floor under the host's own cost per delivered ticker.
//
//   grpc_write_floor [callback|async] [messages, default 500000] [batch, default 32]
//
// "callback" writes from the callback API's write-done reaction (as the
// host's streams do); "async" writes from one thread of its own that drives
// an asynchronous completion queue. Every write but each batch-th carries
// the buffer hint, as the host's streams do when messages wait. The server
// runs in a child process, so its CPU time (utime + stime) is its own.
#include <grpcpp/grpcpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/process_cpu.h"
#include "exchange/proto/exchange.grpc.pb.h"

namespace {

namespace pb = exchange::pb;
using Clock = std::chrono::steady_clock;

struct Config {
  bool async = false;
  long messages = 500000;
  long batch = 32;
};

pb::Ticker Sample() {
  pb::Ticker t;
  t.set_symbol("ba-sp.BTCUSDT");
  t.set_bidprice("43012.15");
  t.set_bidqty("1.20340000");
  t.set_askprice("43012.16");
  t.set_askqty("0.00210000");
  t.set_createtime(1702212345678);
  return t;
}

grpc::WriteOptions OptionsFor(const Config& config, long index) {
  grpc::WriteOptions options;
  // The first write carries the headers: a hinted one would wait for the next.
  if (index > 0 && (index + 1) % config.batch != 0 && index + 1 != config.messages) {
    options.set_buffer_hint();
  }
  return options;
}

class CallbackMarket final : public pb::Market::CallbackService {
 public:
  explicit CallbackMarket(const Config& config) : config_(config) {}

  grpc::ServerWriteReactor<pb::Ticker>* MonitorTicker(grpc::CallbackServerContext*,
                                                      const pb::TickerArg*) override {
    return new Writer(config_);
  }

 private:
  class Writer final : public grpc::ServerWriteReactor<pb::Ticker> {
   public:
    explicit Writer(const Config& config) : config_(config), msg_(Sample()) { Next(); }
    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::CANCELLED);
      Next();
    }
    void OnDone() override { delete this; }

   private:
    void Next() {
      if (written_ == config_.messages) return Finish(grpc::Status::OK);
      StartWrite(&msg_, OptionsFor(config_, written_++));
    }
    const Config& config_;
    pb::Ticker msg_;
    long written_ = 0;
  };

  const Config& config_;
};

// One thread requests a call and writes it out through its own queue.
void ServeAsync(const Config& config, pb::Market::AsyncService& service,
                grpc::ServerCompletionQueue& cq) {
  for (;;) {
    grpc::ServerContext context;
    pb::TickerArg request;
    grpc::ServerAsyncWriter<pb::Ticker> writer(&context);
    void* tag = nullptr;
    bool ok = false;
    service.RequestMonitorTicker(&context, &request, &writer, &cq, &cq, &context);
    if (!cq.Next(&tag, &ok) || !ok) return;
    const pb::Ticker msg = Sample();
    for (long i = 0; i < config.messages && ok; ++i) {
      writer.Write(msg, OptionsFor(config, i), &writer);
      if (!cq.Next(&tag, &ok)) return;
    }
    writer.Finish(grpc::Status::OK, &writer);
    if (!cq.Next(&tag, &ok)) return;
  }
}

[[noreturn]] void RunServer(const Config& config, int port_pipe) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  CallbackMarket callback(config);
  pb::Market::AsyncService async;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  if (config.async) {
    builder.RegisterService(&async);
    cq = builder.AddCompletionQueue();
  } else {
    builder.RegisterService(&callback);
  }
  auto server = builder.BuildAndStart();
  if (write(port_pipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  if (config.async) ServeAsync(config, async, *cq);
  server->Wait();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (argc > 1) config.async = std::string(argv[1]) == "async";
  if (argc > 2) config.messages = std::atol(argv[2]);
  if (argc > 3) config.batch = std::max(1L, std::atol(argv[3]));

  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();  // before gRPC starts any thread here
  if (child == 0) RunServer(config, fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  auto stub = pb::Market::NewStub(channel);
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));

  const double cpu_before = bench::ProcessCpu(child);
  const auto start = Clock::now();
  grpc::ClientContext context;
  pb::TickerArg arg;
  auto reader = stub->MonitorTicker(&context, arg);
  pb::Ticker ticker;
  long received = 0;
  while (reader->Read(&ticker)) ++received;
  const grpc::Status status = reader->Finish();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = bench::ProcessCpu(child) - cpu_before;

  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s batch %ld: %ld of %ld messages (%s), %.0f msgs/s, server %.2f us CPU per message; "
              "load average %.2f\n",
              config.async ? "async" : "callback", config.batch, received, config.messages,
              status.ok() ? "ok" : status.error_message().c_str(), received / seconds,
              cpu * 1e6 / static_cast<double>(received ? received : 1), load[0]);
  return received == config.messages && status.ok() ? 0 : 1;
}
