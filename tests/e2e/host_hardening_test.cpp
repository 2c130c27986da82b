// End-to-end tests of the host against what an operator meets: strangers on
// the push endpoint, stop signals and restarts, second bootstraps under a slow
// stream reader, secrets in the print-out and bad configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "exchange/proto/exchange.grpc.pb.h"
#include "runner/proto/runner.grpc.pb.h"
#include "tests/e2e/process.h"

namespace {

using namespace std::chrono_literals;
namespace pb = exchange::pb;

template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms)) {
    if (condition()) return true;
  }
  return condition();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A free loopback port, or whether a port is free: bound once and released.
int BindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int bound = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    bound = ntohs(addr.sin_port);
  }
  close(fd);
  return bound;
}

// A process is gone once it is reaped or only a zombie is left of it.
bool ProcessGone(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

// Descriptors a process holds, by number.
std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string DescriptorTarget(pid_t pid, int fd) {
  char target[256] = "";
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return std::to_string(fd) + "->" + (n > 0 ? std::string(target, size_t(n)) : "?");
}

size_t Threads(pid_t pid) {
  std::error_code ec;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

size_t ResidentKiB(pid_t pid) {
  std::istringstream status(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A raw client connection to the push endpoint.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{10, 0};  // a server that never answers fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }
  std::string ReadToClose() {
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    return reply;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string Http(int port, const std::string& request) {
  Client client(port);
  client.Send(request);
  return client.ReadToClose();
}

std::string Post(int port, const std::string& target, const std::string& body,
                 const std::string& headers = "") {
  return Http(port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string Get(int port, const std::string& target, const std::string& headers = "") {
  return Http(port,
              "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
}

// The host running a worker script. The script finds its scratch directory in
// $W; the host's output is collected as it comes.
class Host {
 public:
  Host(const std::string& binary, const std::vector<std::string>& options,
       std::vector<std::string> env, const std::string& worker_script) {
    char dir_template[] = "/tmp/tarnwell-hard-XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"exec", "sh", "-c", worker_script});
    env.insert(env.begin(), {"PATH=/usr/bin:/bin", "W=" + dir_});
    pid_ = e2e::SpawnCaptured(argv, env, &out_fd_);
  }
  ~Host() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (out_fd_ >= 0) close(out_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  pid_t pid() const { return pid_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Waits for the worker to write the file; false when the host ended or time ran out.
  bool WaitFile(const std::string& name) {
    return Eventually(
               [&] {
                 Drain();
                 return Exists(Path(name)) || Ended();
               },
               20s) &&
           Exists(Path(name));
  }

  // Waits for the host to end: its status (128 + signal), or -1 after 20 s.
  int Wait() {
    Eventually(
        [&] {
          Drain();
          return Ended();
        },
        20s);
    Drain();
    return status_;
  }

  const std::string& Output() {
    Drain();
    return out_;
  }

 private:
  bool Ended() {
    if (status_ >= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  void Drain() {
    char buf[8192];
    ssize_t n;
    while ((n = read(out_fd_, buf, sizeof buf)) > 0) out_.append(buf, size_t(n));
  }

  std::string dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string out_;
};

// A worker that writes its environment to $W/env and waits to be told to end.
const std::string kWaitingWorker =
    "env > \"$W/env.tmp\" && mv \"$W/env.tmp\" \"$W/env\"; while [ ! -e \"$W/stop\" ]; do sleep "
    "0.02; done";

std::string EnvOf(Host& host, const std::string& name) {
  std::istringstream lines(Slurp(host.Path("env")));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

void StopWorker(Host& host) { std::ofstream(host.Path("stop")) << "0"; }

std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
}

std::vector<runner::Message> PopAll(const std::string& address) {
  auto queue = runner::MessageQueue::NewStub(Channel(address));
  std::vector<runner::Message> messages;
  while (true) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    runner::Message message;
    if (!queue->Pop(&context, runner::Void(), &message).ok() || message.type() == 0) break;
    messages.push_back(message);
  }
  return messages;
}

TEST(HostHardening, ASlowlorisLeavesNotifyAndTheQueueAnswering) {
  const int port = BindLoopback(0);
  Host host(TARNWELL_BINARY, {"-listen", "127.0.0.1:" + std::to_string(port)},
            {"TARNWELL_HTTP_MAX_CONNECTIONS=20", "TARNWELL_HTTP_HEADER_TIMEOUT=60s"},
            kWaitingWorker);
  ASSERT_TRUE(host.WaitFile("env")) << host.Output();
  // Warm up both services before counting the host's threads.
  ASSERT_NE(Get(port, "/notify?key=warm").find("{\"code\":0}"), std::string::npos);
  ASSERT_EQ(PopAll(EnvOf(host, "MESSAGE_SERVER")).size(), 1u);
  const size_t threads = Threads(host.pid());

  // Three hundred connections that never finish a header, more than the
  // host would have places for.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->Send("POST /notify HTTP/1.1\r\nHost: x\r\nContent-Le");
  }
  std::string reply = Get(port, "/notify?key=still&value=here");
  EXPECT_NE(reply.find("{\"code\":0}"), std::string::npos) << reply;
  auto messages = PopAll(EnvOf(host, "MESSAGE_SERVER"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].key(), "still");

  // Bounded: at most the limit of connections is held open, and no thread
  // was started for any of them.
  size_t sockets = 0;
  for (int fd : OpenDescriptors(host.pid())) {
    if (DescriptorTarget(host.pid(), fd).find("->socket:") != std::string::npos) ++sockets;
  }
  EXPECT_LT(sockets, 20u + 40u) << "sockets held by the host";
  EXPECT_LE(Threads(host.pid()), threads + 8);
  StopWorker(host);
  EXPECT_EQ(host.Wait(), 0);
}

TEST(HostHardening, LargePostsAreBoundedByTheQueueSize) {
  const int port = BindLoopback(0);
  Host host(TARNWELL_BINARY, {"-listen", "127.0.0.1:" + std::to_string(port)},
            {"TARNWELL_QUEUE_MAX_BYTES=4100000"}, kWaitingWorker);
  ASSERT_TRUE(host.WaitFile("env")) << host.Output();
  const size_t before = ResidentKiB(host.pid());
  const std::string body(1'000'000, 'x');
  for (int i = 0; i < 40; ++i) {
    std::string reply = Post(port, "/hook/big", body);
    ASSERT_NE(reply.find("{\"code\":0}"), std::string::npos) << reply.substr(0, 200);
  }
  EXPECT_EQ(Post(port, "/hook/big", std::string((1 << 20) + 1, 'x')).rfind("HTTP/1.1 413", 0), 0u);
  // Forty megabytes were posted; four fit in the queue, the rest were dropped.
  EXPECT_LT(ResidentKiB(host.pid()), before + 32 * 1024);
  auto messages = PopAll(EnvOf(host, "MESSAGE_SERVER"));
  EXPECT_EQ(messages.size(), 4u);
  StopWorker(host);
  EXPECT_EQ(host.Wait(), 0);
}

TEST(HostHardening, TheHookTokenGuardsBothEndpoints) {
  const int port = BindLoopback(0);
  const std::string token = "hook-t0ken-xyz";
  Host host(TARNWELL_BINARY, {"-listen", "127.0.0.1:" + std::to_string(port)},
            {"TARNWELL_HOOK_TOKEN=" + token}, kWaitingWorker);
  ASSERT_TRUE(host.WaitFile("env")) << host.Output();
  struct Case {
    std::string reply;
    int status;
  } cases[] = {
      {Get(port, "/notify?key=a"), 401},
      {Get(port, "/notify?key=b&token=wrong"), 401},
      {Get(port, "/hook/x?a=1", "Authorization: Bearer " + token + "x\r\n"), 401},
      {Post(port, "/hook/x", "body"), 401},
      {Get(port, "/notify?key=c&token=" + token), 200},
      {Get(port, "/hook/x?b=2&token=" + token + "&a=1"), 200},
      {Post(port, "/notify", R"({"key": "d"})", "Authorization: Bearer " + token + "\r\n"), 200},
      {Post(port, "/hook/y", "body", "authorization: bearer " + token + "\r\n"), 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.reply;
  }
  auto messages = PopAll(EnvOf(host, "MESSAGE_SERVER"));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].key(), "c");
  EXPECT_EQ(messages[1].value(), "a=1&b=2");  // the token is not passed on
  EXPECT_EQ(messages[2].key(), "d");
  EXPECT_EQ(messages[3].value(), "body");
  StopWorker(host);
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_EQ(host.Output().find(token), std::string::npos) << host.Output();
  EXPECT_NE(host.Output().find(" TARNWELL_HOOK_TOKEN=******\n"), std::string::npos);
}

// Stop signals reach the worker, which gets a grace period, and nothing of
// the host is left behind: no worker, no held port, no inherited descriptor.
TEST(HostHardening, SigtermStopsTheWorkerAndFreesThePort) {
  // The worker notes its pid, then behaves as the case says.
  const std::string ready = "echo $$ > \"$W/pid\"; mv \"$W/pid\" \"$W/ready\"; ";
  struct Case {
    const char* name;
    std::string on_term;
    std::string grace;
    int status;
    std::string log;
  } cases[] = {
      {"ends on SIGTERM", "", "10s", 1, "tarnwell is stopped by signal: terminated"},
      {"ends well on SIGTERM", "trap 'exit 0' TERM; ", "10s", 0, "tarnwell is stopped\n"},
      {"ignores SIGTERM", "trap '' TERM; ", "300ms", 1, "tarnwell is stopped by signal: killed"},
  };
  for (const auto& c : cases) {
    const int port = BindLoopback(0);
    Host host(TARNWELL_BINARY, {"-listen", "127.0.0.1:" + std::to_string(port)},
              {"TARNWELL_STOP_GRACE=" + c.grace},
              c.on_term + ready + "while :; do sleep 0.02; done");
    ASSERT_TRUE(host.WaitFile("ready")) << c.name << host.Output();
    pid_t worker = std::stoi(Slurp(host.Path("ready")));
    // Only the standard streams crossed the exec: no listener, no pipe of the host.
    std::string held;
    for (int fd : OpenDescriptors(worker)) held += " " + DescriptorTarget(worker, fd);
    EXPECT_EQ(OpenDescriptors(worker), (std::vector<int>{0, 1, 2})) << c.name << held;

    auto start = std::chrono::steady_clock::now();
    kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.Wait(), c.status) << c.name << host.Output();
    if (c.grace == "300ms") {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    }
    EXPECT_NE(host.Output().find(c.log), std::string::npos) << c.name << host.Output();
    EXPECT_TRUE(Eventually([&] { return ProcessGone(worker); })) << c.name;
    EXPECT_EQ(BindLoopback(port), port) << c.name << ": the port is still held";
  }
}

TEST(HostHardening, AWorkerDoesNotOutliveAKilledHost) {
  const std::string socket_path = "/tmp/tarnwell-hard-" + std::to_string(getpid()) + ".sock";
  unlink(socket_path.c_str());
  pid_t worker;
  {
    Host host(TARNWELL_BINARY, {"-listen", socket_path + ",600"}, {},
              "echo $$ > \"$W/pid\"; mv \"$W/pid\" \"$W/ready\"; while :; do sleep 0.02; done");
    ASSERT_TRUE(host.WaitFile("ready")) << host.Output();
    worker = std::stoi(Slurp(host.Path("ready")));
    kill(host.pid(), SIGKILL);
    EXPECT_EQ(host.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(Eventually([&] { return ProcessGone(worker); }));
  }
  // The killed host left its socket file; the next one starts on it all the same.
  EXPECT_TRUE(Exists(socket_path));
  Host again(TARNWELL_BINARY, {"-listen", socket_path + ",600"}, {}, kWaitingWorker);
  ASSERT_TRUE(again.WaitFile("env")) << again.Output();
  StopWorker(again);
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_FALSE(Exists(socket_path)) << "a host that ends removes its socket file";
}

// Reads a ticker stream slowly, on a thread of its own, until cancelled.
class SlowReader {
 public:
  SlowReader(pb::Market::Stub& market, const std::string& symbol) {
    pb::TickerArg arg;
    arg.set_symbol(symbol);
    stream_ = market.MonitorTicker(&context_, arg);
    thread_ = std::thread([this] {
      pb::Ticker ticker;
      while (stream_->Read(&ticker)) {
        ++count_;
        latest_ = std::max(latest_.load(), ticker.createtime());
        std::this_thread::sleep_for(30ms);  // slower than the exchange pushes
      }
    });
  }
  ~SlowReader() { Finish(); }
  int count() const { return count_; }
  // The creation time of the newest ticker read, in milliseconds.
  int64_t latest() const { return latest_; }
  // Cancels the stream: its status says whether it was still open.
  grpc::Status Finish() {
    context_.TryCancel();
    if (!thread_.joinable()) return status_;
    thread_.join();
    return status_ = stream_->Finish();
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<pb::Ticker>> stream_;
  std::atomic<int> count_{0};
  std::atomic<int64_t> latest_{0};
  std::thread thread_;
  grpc::Status status_;
};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

grpc::Status Bootstrap(runner::Runner::Stub& runner, const std::string& config) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 15s);
  runner::BootstrapArg arg;
  arg.set_config(config);
  arg.add_exchanges("fk-sp");
  runner::Void reply;
  return runner.Bootstrap(&context, arg, &reply);
}

TEST(HostHardening, ASecondBootstrapUnderASlowStreamReader) {
  Host host(TARNWELL_E2E_BINARY, {"-listen="}, {}, kWaitingWorker);
  ASSERT_TRUE(host.WaitFile("env")) << host.Output();
  auto runner = runner::Runner::NewStub(Channel(EnvOf(host, "RUNNER_SERVER")));
  auto market = pb::Market::NewStub(Channel(EnvOf(host, "MARKET_SERVER")));
  ASSERT_TRUE(Bootstrap(*runner, "{}").ok());
  // Many cached symbols keep the connector's stream thread busy.
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext context;
    pb::TickerArg arg;
    arg.set_symbol("fk-sp.S" + std::to_string(i));
    pb::Bool ok;
    ASSERT_TRUE(market->StartCacheTicker(&context, arg, &ok).ok());
    ASSERT_TRUE(ok.ok());
  }
  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<SlowReader>(*market, "fk-sp.S" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] { return readers[0]->count() > 3; }));

  // A changed configuration replaces the connector; the deadline of the call
  // fails the test if the market locks up.
  grpc::Status replaced = Bootstrap(*runner, R"({"fk-sp": {"depth": {"enabled": 0}}})");
  ASSERT_TRUE(replaced.ok()) << replaced.error_message();
  // The old connector is gone: tickers made after the replacement can only
  // come from the new one, through the same open streams.
  const int64_t after = NowMillis();
  for (auto& reader : readers) {
    EXPECT_TRUE(Eventually([&] { return reader->latest() > after; }, 20s));
  }
  // The same configuration again changes nothing.
  ASSERT_TRUE(Bootstrap(*runner, R"({"fk-sp": {"depth": {"enabled": 0}}})").ok());
  {
    grpc::ClientContext context;
    pb::TickerArg arg;
    arg.set_symbol("fk-sp.S7");
    pb::Ticker ticker;
    ASSERT_TRUE(market->LoadLatestTicker(&context, arg, &ticker).ok());
    EXPECT_EQ(ticker.symbol(), "fk-sp.S7");
  }
  // Still open after the replacement: ended by this cancel, not by the host.
  EXPECT_EQ(readers[0]->Finish().error_code(), grpc::StatusCode::CANCELLED);
  readers.clear();
  StopWorker(host);
  EXPECT_EQ(host.Wait(), 0);
  const std::string& out = host.Output();
  EXPECT_NE(out.find("tarnwell stop the replaced fk-sp market"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwell keep fk-sp market, its configuration is unchanged"),
            std::string::npos);
}

TEST(HostHardening, ThePrintOutMasksSecretsByNameAndByValue) {
  char dir_template[] = "/tmp/tarnwell-conf-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::ofstream(dir + "/wallet.json") << R"({"ba-sp": {"apikey": "wallet-key-77",
                                                       "apisec": "wallet-sec-77"}})";
  const std::vector<std::string> secrets = {"binance-sec-1", "sim-sec-2",   "exchange-sec-3",
                                            "priv-key-4",    "db-pass-5",   "wallet-key-77",
                                            "wallet-sec-77", "log-token-6", "arg-secret-7"};
  auto run = e2e::RunProcess(
      {TARNWELL_BINARY, "-listen=", "-dir", dir, "-wallet-conf", "wallet.json", "-log-token",
       "log-token-6", "exec", "sh", "-c", "exit 0", "worker", "--apisec", "arg-secret-7",
       "DB_PASS=db-pass-5", "--note=wallet-sec-77"},
      {"PATH=/usr/bin:/bin", "BINANCE_APISEC=binance-sec-1", "TARNWELL_SIM_APISEC=sim-sec-2",
       "EXCHANGE_API_SEC=exchange-sec-3", "MY_PRIVKEY=priv-key-4", "DB_PASS=db-pass-5",
       "COPY_OF_IT=db-pass-5", "URL=https://user:wallet-sec-77@db", "HOME=/home/me"});
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const auto& secret : secrets) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " in\n" << run.out;
  }
  for (const char* shown :
       {" BINANCE_APISEC=******\n", " TARNWELL_SIM_APISEC=******\n", " EXCHANGE_API_SEC=******\n",
        " MY_PRIVKEY=******\n", " DB_PASS=******\n", " COPY_OF_IT=******\n",
        " URL=https://user:******@db\n", " HOME=/home/me\n",
        "-log-token ****** exec sh -c exit 0 worker --apisec ****** DB_PASS=****** "
        "--note=******]\n",
        "tarnwell is starting by sh -c exit 0 worker --apisec ****** DB_PASS=****** "
        "--note=******\n"}) {
    EXPECT_NE(run.out.find(shown), std::string::npos) << shown << " not in\n" << run.out;
  }
}

TEST(HostHardening, BadConfigurationEndsWithStatusTwoAndStartsNothing) {
  const std::string socket_path = "/tmp/tarnwell-cfg-" + std::to_string(getpid()) + ".sock";
  unlink(socket_path.c_str());
  const std::string worker = "touch /tmp/tarnwell-cfg-" + std::to_string(getpid()) + ".ran";
  const std::string ran = "/tmp/tarnwell-cfg-" + std::to_string(getpid()) + ".ran";
  struct Case {
    std::vector<std::string> options;
    std::string env;
    std::string error;  // the first line on standard error; empty: the host starts
  } cases[] = {
      {{"-listen", "127.0.0.1:99999"},
       "",
       "listen tcp 127.0.0.1:99999: invalid port \"99999\" (0 to 65535)"},
      {{"-listen=", "-runner-local", "127.0.0.1:65536"},
       "",
       "listen tcp 127.0.0.1:65536: invalid port \"65536\" (0 to 65535)"},
      {{"-listen", socket_path + ",999"},
       "",
       "listen unix " + socket_path + ": invalid mode \"999\" (octal, at most 0777)"},
      {{"-listen", socket_path + ",rw"},
       "",
       "listen unix " + socket_path + ": invalid mode \"rw\" (octal, at most 0777)"},
      {{"-listen="},
       R"(TARNWELL_ENDPOINTS={"ba-sp": {"BaseURL": "ftp://x"}})",
       "TARNWELL_ENDPOINTS: ba-sp.BaseURL must be an http(s):// or ws(s):// address, not "
       "\"ftp://x\""},
      {{"-listen="},
       R"(TARNWELL_ENDPOINTS={"ba-sp": {"MarketWs": ""}})",
       "TARNWELL_ENDPOINTS: ba-sp.MarketWs must be an http(s):// or ws(s):// address, not \"\""},
      {{"-listen="},
       R"(TARNWELL_ENDPOINTS={"ba-uc": {"Order": "file:///etc/passwd"}})",
       "TARNWELL_ENDPOINTS: ba-uc.Order must be an http(s):// or ws(s):// address, not "
       "\"file:///etc/passwd\""},
      {{"-listen="},
       R"(TARNWELL_ENDPOINTS={"ba-sp": {"BaseURL": "http://API.binance.com:80"}})",
       "TARNWELL_ENDPOINTS: ba-sp.BaseURL must use https:// or wss:// for the exchange's own "
       "host api.binance.com"},
      {{"-listen="},
       R"(TARNWELL_ENDPOINTS={"ba-sp": {"NotifyWs": "ws://fstream.binance.com/ws"}})",
       "TARNWELL_ENDPOINTS: ba-sp.NotifyWs must use https:// or wss:// for the exchange's own "
       "host fstream.binance.com"},
      {{"-listen="},
       "TARNWELL_HTTP_IDLE_TIMEOUT=never",
       "TARNWELL_HTTP_IDLE_TIMEOUT: \"never\" is not a positive time span such as \"300ms\" or "
       "\"10s\""},
      // Fakes, simulators and test networks, and paths, stay valid.
      {{"-listen="},
       R"(TARNWELL_ENDPOINTS={"ba-sp": {"BaseURL": "http://127.0.0.1:1", "Order": "/api/v3/order",)"
       R"( "MarketWs": "wss://testnet.binance.vision/stream"}})",
       ""},
  };
  for (const auto& c : cases) {
    unlink(ran.c_str());
    std::vector<std::string> argv{TARNWELL_BINARY};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"exec", "sh", "-c", worker});
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    if (!c.env.empty()) env.push_back(c.env);
    auto run = e2e::RunProcess(argv, env);
    std::string shown = testing::PrintToString(c.options) + " " + c.env;
    if (c.error.empty()) {
      EXPECT_EQ(run.status, 0) << shown << run.err;
      EXPECT_TRUE(Exists(ran)) << shown;
      continue;
    }
    EXPECT_EQ(run.status, 2) << shown << run.out;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error) << shown;
    EXPECT_FALSE(Exists(ran)) << shown << ": the worker ran";
    EXPECT_FALSE(Exists(socket_path)) << shown << ": a socket file was left";
  }
  unlink(ran.c_str());
  // A good mode after a bad one: nothing was left in the way.
  auto run = e2e::RunProcess({TARNWELL_BINARY, "-listen", socket_path + ",660", "exec", "true"},
                             {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(Exists(socket_path));
}

}  // namespace
