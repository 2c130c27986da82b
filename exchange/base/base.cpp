// The connector base object: owner, fees, limiters, HTTP client, clock and
// the server-time offset.
#include "exchange/base/base.h"

#include "exchange/base/base_metrics.h"

#include <thread>

#include "exchange/model/errors.h"
#include "exchange/net/http.h"
#include "exchange/model/log.h"

namespace exchange::base {
namespace {

class WallClock : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// A round trip longer than this says too little about the exchange's clock.
constexpr std::chrono::milliseconds kMaxServerTimeTrip(800);

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<WallClock>();
  return clock;
}

Base::Base(const exchange::Owner& owner, std::shared_ptr<base::Clock> clock)
    : MarketCaller(std::make_shared<LimitCaller>()),
      WalletCaller(std::make_shared<LimitCaller>()),
      Client(std::make_shared<HttpClient>()),
      owner_(owner),
      setting_{Decimal::MustParse("0.002"), Decimal::MustParse("0.002")},
      clock_(clock ? std::move(clock) : SystemClock()) {
  Time now = clock_->Now();
  tickerProgress_.show = now;
  klineProgress_.show = now;
  depthProgress_.show = now;
  metrics_ = std::make_unique<BaseMetrics>(*this);
}

Base::~Base() = default;

std::unique_ptr<Base> NewBase(const exchange::Owner& owner, std::shared_ptr<base::Clock> clock) {
  return std::make_unique<Base>(owner, std::move(clock));
}

std::string Base::String() const { return Owner().String(); }

exchange::Owner Base::Owner() const {
  std::lock_guard<std::mutex> guard(ownerLock_);
  return owner_;
}

void Base::SetOwner(const exchange::Owner& owner) {
  std::lock_guard<std::mutex> guard(ownerLock_);
  owner_ = owner;
}

WalletInfo Base::Info() const {
  WalletLoader* hooks = WalletHooks();
  return hooks ? hooks->Info() : WalletInfo{};
}

// The offset is the exchange's time at the middle of the round trip minus the
// local time then; slow answers are retried after a pause, failures at once.
Error Base::SyncServerTime(int attempts) {
  if (attempts <= 0) return {};
  WalletLoader* hooks = WalletHooks();
  if (!hooks) return ErrNotSupported;
  Error last;
  for (int i = 0; i < attempts; ++i) {
    Time start = clock_->Now();
    Result<Time> server = hooks->LoadServerTime();
    if (!server.ok()) {
      last = server.err();
      continue;
    }
    auto used = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - start);
    if (used <= kMaxServerTimeTrip) {
      auto ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(*server - start);
      srvTimeOffset_.store((ahead - used / 2).count());
      srvTimeSynced_.store(true, std::memory_order_relaxed);
      return {};
    }
    Warnf("Base(%v) load server time %v is too slow, will try it", String(), used);
    last = Error::New("load server time is too slow");
    clock_->Sleep(std::chrono::seconds(1));
  }
  return last;
}

Time Base::ServerNow() const {
  return clock_->Now() + std::chrono::duration_cast<Time::duration>(SrvTimeOffset());
}

void Base::LabelKeeper(WsKeepper* keeper, const char* kind) const {
  if (!keeper || keeper->Running()) return;
  keeper->Stats.exchange = Owner().OwnerType;
  keeper->Stats.kind = kind;
}

WalletLoader* Base::WalletHooks() const {
  std::shared_lock<std::shared_mutex> guard(walletLock_);
  return walletLoader_;
}

void Base::MonitorFault(const char* what) const {
  ErrorLogf("Base(%v) monitor is panic by %v", String(), what);
}

}  // namespace exchange::base
