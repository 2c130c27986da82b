// The connector base's metrics: per-base orders and server-time offset, and
// the process-wide table of REST operations.
#include "exchange/base/base_metrics.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "exchange/base/base.h"

namespace exchange::base {
namespace {

std::string NextWalletNumber() {
  static std::atomic<uint64_t> next{0};
  return std::to_string(next.fetch_add(1) + 1);
}

double Read(const std::atomic<uint64_t>& counter) {
  return static_cast<double>(counter.load(std::memory_order_relaxed));
}

// Every REST operation seen, as one source that never goes away.
class RestTable : public metrics::Source {
 public:
  RestTable() { metrics::Add(this); }

  RestStats& For(const std::string& exchange, const std::string& operation) {
    std::lock_guard<std::mutex> guard(table_lock_);
    auto& entry = table_[{exchange, operation}];
    if (!entry) entry = std::make_unique<RestStats>();
    return *entry;
  }

  void Collect(metrics::Samples& out) const override {
    std::lock_guard<std::mutex> guard(table_lock_);
    for (const auto& [key, stats] : table_) {
      metrics::Labels labels{{"exchange", key.first}, {"operation", key.second}};
      out.push_back({.name = "tarnwell_rest_calls_total",
                     .help = "REST calls made to exchanges.",
                     .type = metrics::Type::kCounter,
                     .labels = labels,
                     .value = Read(stats->calls)});
      out.push_back({.name = "tarnwell_rest_failures_total",
                     .help = "REST calls that failed: no answer, an error status or an "
                             "exchange error code.",
                     .type = metrics::Type::kCounter,
                     .labels = labels,
                     .value = Read(stats->failures)});
      out.push_back(stats->latency.Read("tarnwell_rest_latency_seconds",
                                        "Time from sending a REST call to its answer.",
                                        std::move(labels)));
    }
  }

 private:
  mutable std::mutex table_lock_;
  // guarded by table_lock_; the entries never move
  std::map<std::pair<std::string, std::string>, std::unique_ptr<RestStats>> table_;
};

bool IsIdentifier(std::string_view segment) {
  if (segment.empty()) return false;
  const bool digits_only =
      std::all_of(segment.begin(), segment.end(), [](unsigned char c) { return std::isdigit(c); });
  const bool has_digit =
      std::any_of(segment.begin(), segment.end(), [](unsigned char c) { return std::isdigit(c); });
  return digits_only || (segment.size() >= 16 && has_digit);
}

}  // namespace

BaseMetrics::BaseMetrics(const Base& base)
    : base_(base), wallet_(NextWalletNumber()), registration_(this) {}

void BaseMetrics::Collect(metrics::Samples& out) const {
  const std::string exchange = base_.Owner().OwnerType;
  const OrderCounters& orders = base_.Orders();
  const struct {
    const char* name;
    const char* help;
    const std::atomic<uint64_t>& counter;
  } rows[] = {
      {"tarnwell_orders_placed_total", "Orders the exchange accepted.", orders.placed},
      {"tarnwell_orders_failed_total",
       "Order placements that failed or whose outcome stayed unknown.", orders.failed},
      {"tarnwell_orders_cancelled_total", "Order cancels the exchange accepted.", orders.cancelled},
      {"tarnwell_orders_done_total",
       "Orders the account stream told in a final state (filled or cancelled).", orders.done},
  };
  for (const auto& row : rows) {
    out.push_back({.name = row.name,
                   .help = row.help,
                   .type = metrics::Type::kCounter,
                   .labels = {{"exchange", exchange}},
                   .value = Read(row.counter)});
  }
  if (!base_.ServerTimeSynced()) return;
  out.push_back({.name = "tarnwell_server_time_offset_seconds",
                 .help = "The exchange's clock minus the local clock, as last measured.",
                 .type = metrics::Type::kGauge,
                 .labels = {{"exchange", exchange}, {"wallet", wallet_}},
                 .value = static_cast<double>(base_.SrvTimeOffset().count()) / 1e9});
}

RestStats& RestStatsFor(const std::string& exchange, const std::string& operation) {
  static RestTable* table = new RestTable;  // never destroyed, never removed
  return table->For(exchange, operation);
}

std::string RestOperation(const std::string& method, const std::string& path) {
  std::string out = method + " ";
  std::string_view rest(path);
  rest = rest.substr(0, rest.find('?'));
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view segment = rest.substr(start, slash - start);
    out += IsIdentifier(segment) ? std::string_view(":id") : segment;
    if (slash < rest.size()) out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace exchange::base
