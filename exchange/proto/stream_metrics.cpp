// The table of monitor-stream counters and its samples.
#include "exchange/proto/stream_metrics.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "exchange/net/metrics.h"

namespace exchange::proto {
namespace {

class StreamTable : public metrics::Source {
 public:
  static constexpr size_t kMaxSeries = 256;

  StreamTable() { metrics::Add(this); }

  StreamCounters* For(const std::string& kind, const std::string& exchange) {
    std::lock_guard<std::mutex> guard(table_lock_);
    std::pair<std::string, std::string> key{kind, exchange};
    // The exchange key comes from the worker's request: past a bound, new
    // keys share one series instead of growing the table without end.
    if (table_.size() >= kMaxSeries && !table_.contains(key)) key.second = "other";
    auto& entry = table_[key];
    if (!entry) entry = std::make_unique<StreamCounters>();
    return entry.get();
  }

  void Collect(metrics::Samples& out) const override {
    using metrics::Type;
    std::lock_guard<std::mutex> guard(table_lock_);
    for (const auto& [key, counters] : table_) {
      metrics::Labels labels{{"exchange", key.second}, {"kind", key.first}};
      auto add = [&](const char* name, const char* help, Type type, double value) {
        out.push_back({.name = name, .help = help, .type = type, .labels = labels, .value = value});
      };
      constexpr auto relaxed = std::memory_order_relaxed;
      add("tarnwell_monitor_streams_open", "Monitor streams to workers open now.", Type::kGauge,
          static_cast<double>(counters->open.load(relaxed)));
      add("tarnwell_monitor_records_sent_total", "Records written to workers' monitor streams.",
          Type::kCounter, static_cast<double>(counters->sent.load(relaxed)));
      add("tarnwell_monitor_records_conflated_total",
          "Records of a slow market stream replaced by a newer one of their key.", Type::kCounter,
          static_cast<double>(counters->conflated.load(relaxed)));
      add("tarnwell_monitor_records_dropped_total",
          "Records of a slow market stream dropped at its queue's hard cap.", Type::kCounter,
          static_cast<double>(counters->dropped.load(relaxed)));
      add("tarnwell_monitor_streams_overflowed_total",
          "Wallet streams ended because their client fell too far behind.", Type::kCounter,
          static_cast<double>(counters->overflowed.load(relaxed)));
    }
  }

 private:
  mutable std::mutex table_lock_;
  // guarded by table_lock_; the entries never move
  std::map<std::pair<std::string, std::string>, std::unique_ptr<StreamCounters>> table_;
};

}  // namespace

StreamCounters* StreamCountersFor(const std::string& kind, const std::string& exchange) {
  if (!metrics::Enabled()) return nullptr;
  static StreamTable* table = new StreamTable;  // never destroyed, never removed
  return table->For(kind, exchange);
}

}  // namespace exchange::proto
