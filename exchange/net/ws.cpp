// The WebSocket keeper: connect task, connection cycle, ping task and the
// subscription set that is replayed on every connect.
#include "exchange/net/ws.h"

#include <execinfo.h>

#include <ctime>
#include <exception>

#include "exchange/model/log.h"
#include "exchange/net/dialer.h"
#include "exchange/net/gzip.h"
#include "exchange/net/metrics.h"
#include "exchange/net/ws_loop.h"

namespace exchange {

namespace {

constexpr auto kPingShowEvery = std::chrono::seconds(180);
constexpr size_t kMaxStack = 100 << 10;

// The standard text of a point in time: "2006-01-02 15:04:05.123 +0800 CST",
// in local time, fractional seconds without trailing zeros.
std::string TimeText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), ".%09ld", frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[32];
  std::strftime(zone, sizeof(zone), " %z %Z", &tm);
  return out + zone;
}

// The call stack at the point of the catch, as text.
std::string CallStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n && out.size() < kMaxStack; ++i) {
    out += names[i];
    out += '\n';
  }
  free(names);
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return out;
}

// The keeper's own SubscribeAll as its default Connected hook.
class SubscribeAllHook : public WsConnected {
 public:
  explicit SubscribeAllHook(WsKeepper* keeper) : keeper_(keeper) {}
  Error OnConnected() override { return keeper_->SubscribeAll(); }

 private:
  WsKeepper* keeper_;
};

}  // namespace

// The keeper's samples, labelled by exchange and stream kind.
class WsKeepper::Metrics : public metrics::Source {
 public:
  explicit Metrics(const WsStats& stats) : stats_(stats), registration_(this) {}

  void Collect(metrics::Samples& out) const override {
    using metrics::Type;
    metrics::Labels labels{{"exchange", stats_.exchange}, {"kind", stats_.kind}};
    auto add = [&](const char* name, const char* help, Type type, double value,
                   metrics::Merge merge = metrics::Merge::kSum) {
      out.push_back({.name = name,
                     .help = help,
                     .type = type,
                     .labels = labels,
                     .value = value,
                     .merge = merge});
    };
    constexpr auto relaxed = std::memory_order_relaxed;
    add("tarnwell_ws_connected", "WebSocket streams connected and subscribed.", Type::kGauge,
        stats_.connected.load(relaxed) ? 1 : 0);
    add("tarnwell_ws_reconnects_total", "WebSocket connection attempts after an earlier one ended.",
        Type::kCounter, static_cast<double>(stats_.reconnects.load(relaxed)));
    add("tarnwell_ws_frames_received_total", "WebSocket data frames received.", Type::kCounter,
        static_cast<double>(stats_.frames.load(relaxed)));
    add("tarnwell_ws_decode_failures_total",
        "WebSocket frames that did not decode (the connection is renewed).", Type::kCounter,
        static_cast<double>(stats_.decode_failures.load(relaxed)));
    const int64_t now = std::chrono::system_clock::now().time_since_epoch() /
                        std::chrono::nanoseconds(1);
    const double age = static_cast<double>(now - stats_.last_frame_ns.load(relaxed)) / 1e9;
    add("tarnwell_ws_last_frame_age_seconds",
        "Seconds since the stream's last data frame (since its start before the first).",
        Type::kGauge, age < 0 ? 0 : age, metrics::Merge::kMax);
    add("tarnwell_ws_subscriptions", "Subscriptions the stream holds and renews on reconnect.",
        Type::kGauge, static_cast<double>(stats_.subscriptions.load(relaxed)));
  }

 private:
  const WsStats& stats_;
  metrics::Registration registration_;
};

WsKeepper::WsKeepper(std::shared_ptr<WsURI> uri, WsType type,
                     std::shared_ptr<WsConnected> connected, std::shared_ptr<WsMessage> message)
    : Dialer(&SharedDialer),
      URI(std::move(uri)),
      Type(std::move(type)),
      Connected(std::move(connected)),
      Message(std::move(message)),
      loop_(std::make_unique<Loop>(&cancel_)) {
  if (!Connected) Connected = std::make_shared<SubscribeAllHook>(this);
}

WsKeepper::~WsKeepper() { Stop(); }

void WsKeepper::Start() {
  std::lock_guard<std::mutex> life(life_lock_);
  if (running_) return;
  {
    std::lock_guard<std::mutex> wake(wake_lock_);
    stopping_ = false;
  }
  cancel_ = false;
  running_ = true;
  if (!Stats.exchange.empty()) {
    Stats.last_frame_ns.store(
        std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
    metrics_ = std::make_unique<Metrics>(Stats);
  }
  connect_thread_ = std::thread([this] { RunConnect(); });
  if (PingDelay > Duration::zero() && PingData) ping_thread_ = std::thread([this] { RunPing(); });
}

void WsKeepper::Stop() {
  std::lock_guard<std::mutex> life(life_lock_);
  running_ = false;
  // The raised flag closes the connection on the I/O context (aborting a dial
  // or read in progress) through whichever thread drives it.
  cancel_ = true;
  loop_->WakeUp();
  if (auto conn = Current()) conn->Close();
  {
    std::lock_guard<std::mutex> wake(wake_lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (connect_thread_.joinable()) connect_thread_.join();
  if (ping_thread_.joinable()) ping_thread_.join();
  metrics_.reset();
  std::lock_guard<std::mutex> guard(conn_lock_);
  conn_.reset();
}

std::shared_ptr<WsConn> WsKeepper::Current() const {
  std::lock_guard<std::mutex> guard(conn_lock_);
  return conn_;
}

bool WsKeepper::Pause(Duration d) {
  std::unique_lock<std::mutex> wake(wake_lock_);
  return !wake_.wait_for(wake, d, [this] { return stopping_; });
}

Error WsKeepper::Send(const WsCommand& value) {
  auto conn = Current();
  if (!conn) return Error::New("send not connected");
  return conn->Send(value);
}

Error WsKeepper::Receive(WsValue& value) {
  auto conn = Current();
  if (!conn) return Error::New("recv not connected");
  return conn->Receive(value);
}

void WsKeepper::Reconnect() {
  if (auto conn = Current()) conn->Close();
}

void WsKeepper::Subscribe(const std::string& key, const WsCommand& command) {
  std::unique_lock<std::shared_mutex> guard(subs_lock_);
  subs_.insert_or_assign(key, command);
  Stats.subscriptions.store(subs_.size(), std::memory_order_relaxed);
  // A send that fails means the connection is going down; the next one replays the set.
  if (auto conn = Current()) (void)conn->Send(command);
}

void WsKeepper::UnSubscribe(const std::string& key, const WsCommand& command) {
  std::unique_lock<std::shared_mutex> guard(subs_lock_);
  subs_.erase(key);
  Stats.subscriptions.store(subs_.size(), std::memory_order_relaxed);
  // A connection that fails this send is going down, and the next one never subscribed.
  if (auto conn = Current()) (void)conn->Send(command);
}

Error WsKeepper::SubscribeAll() {
  std::unique_lock<std::shared_mutex> guard(subs_lock_);
  Debugf("WsKeepper(%v) will send %v subscribe to %v", String(), subs_.size(), URI->String());
  auto conn = Current();
  for (const auto& [key, command] : subs_) {
    // A failed send ends the connection's read too, and the next connection replays the set.
    if (conn) (void)conn->Send(command);
    if (!Pause(SubsDelay)) break;
  }
  Debugf("WsKeepper(%v) all %v subscribe is sended to %v", String(), subs_.size(), URI->String());
  return {};
}

std::map<std::string, WsCommand> WsKeepper::Subscribed() const {
  std::shared_lock<std::shared_mutex> guard(subs_lock_);
  return subs_;
}

void WsKeepper::RunConnect() {
  for (bool first = true; running_; first = false) {
    if (!first) Stats.reconnects.fetch_add(1, std::memory_order_relaxed);
    auto begin = std::chrono::steady_clock::now();
    RunCycle();
    auto elapsed = std::chrono::steady_clock::now() - begin;
    Duration pause = elapsed < ConnDelay ? ConnDelay - elapsed : ConnDelay;
    if (!running_) break;
    Warnf("WsKeepper(%v) ws runner is stopped by unusual, will restart after %v", String(), pause);
    if (!Pause(pause)) break;
  }
  Infof("WsKeepper(%v) ws runner is done", String());
}

void WsKeepper::RunCycle() {
  Infof("WsKeepper(%v) ws runner is starting", String());
  Error err;
  bool ready = false;
  try {
    err = Cycle(ready);
  } catch (const std::exception& e) {
    ErrorLogf("WsKeepper(%v) process ws is panic by %v, call stack is %v", String(), e.what(),
              CallStack());
    if (!err) err = Error::New(e.what());
  } catch (...) {
    ErrorLogf("WsKeepper(%v) process ws is panic by %v, call stack is %v", String(),
              "unknown exception", CallStack());
    if (!err) err = Error::New("unknown exception");
  }
  Stats.connected.store(false, std::memory_order_relaxed);
  Infof("WsKeepper(%v) ws runner is stopped by %v", String(), err);
  if (ready && Closed) Closed();
}

Error WsKeepper::Cycle(bool& ready) {
  auto [header, url] = URI->LoadURI();
  Infof("WsKeepper(%v) start ws dial to %v", String(), URI->Shown(url));
  auto dialed = DialWs(*loop_, *Dialer, url, header, HandshakeTimeout);
  if (!dialed.ok()) return dialed.err();
  std::shared_ptr<WsConn> conn = std::move(dialed).value();
  conn->Decompress = Decompress;
  conn->Message = Message;
  if (metrics::Enabled()) conn->Stats = &Stats;
  {
    std::lock_guard<std::mutex> guard(conn_lock_);
    conn_ = conn;
  }
  // Close on every way out, unwinding included; an ended connection is no
  // longer current, so neither sends nor the ping thread reach it.
  struct Closer {
    WsKeepper& keeper;
    std::shared_ptr<WsConn> conn;
    ~Closer() {
      conn->Close();
      std::lock_guard<std::mutex> guard(keeper.conn_lock_);
      if (keeper.conn_ == conn) keeper.conn_.reset();
    }
  } closer{*this, conn};
  if (Connected) {
    conn->Handling = true;
    Error err = Connected->OnConnected();
    conn->LastRecv = std::chrono::system_clock::now();
    conn->Handling = false;
    if (err) {
      Infof("WsKeepper(%v) call OnConnected fail with %v", String(), err);
      return err;
    }
  }
  ready = true;
  Stats.connected.store(true, std::memory_order_relaxed);
  Error err;
  while (running_) {
    std::unique_ptr<WsValue> value = Type();
    if ((err = conn->Receive(*value))) break;
  }
  return err;
}

void WsKeepper::RunPing() {
  while (Pause(PingDelay)) {
    auto conn = Current();
    if (!conn) continue;
    // Handling first: it is cleared only after LastRecv is renewed.
    bool handling = conn->Handling;
    auto last = conn->LastRecv.load();
    if (!handling && std::chrono::system_clock::now() - last > Timeout) {
      Warnf("WsKeepper(%v) close timeout connect by last recv %v", String(), TimeText(last));
      conn->Close();
      continue;
    }
    Error err = conn->Send(*PingData);
    auto now = std::chrono::steady_clock::now();
    if (now - ping_shown_ > kPingShowEvery) {
      Infof("WsKeepper(%v) send ping done with %v", String(), err);
      ping_shown_ = now;
    }
  }
}

std::shared_ptr<WsKeepper> NewWsKeeper(std::shared_ptr<WsURI> uri, WsType asType,
                                       std::shared_ptr<WsConnected> connected,
                                       std::shared_ptr<WsMessage> message) {
  return std::make_shared<WsKeepper>(std::move(uri), std::move(asType), std::move(connected),
                                     std::move(message));
}

std::shared_ptr<WsKeepper> NewGZipWsKeeper(std::shared_ptr<WsURI> uri, WsType asType,
                                           std::shared_ptr<WsConnected> connected,
                                           std::shared_ptr<WsMessage> message) {
  auto keeper =
      NewWsKeeper(std::move(uri), std::move(asType), std::move(connected), std::move(message));
  keeper->Decompress = GZipDecompress;
  return keeper;
}

}  // namespace exchange
