// What the host's components count for the operator, and where the scrape
// finds it.
//
// Counting costs the hot path a relaxed atomic increment on a field that the
// counting object owns (a keeper, a stream, the message queue); nothing is
// locked or allocated per frame or record. At scrape time the host walks the
// live sources registered here and each one turns its fields into samples.
// A source is added when its object starts and removed when it stops, never
// per frame.
//
// Threads: Add, Remove and Collect from any thread; `sources_lock_` guards the
// list, and Collect holds it while sources are read, so a source's Remove
// waits for a scrape in progress and the object may then go away. A source's
// Collect must therefore not take a lock that is held around Remove.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace exchange::metrics {

enum class Type { kCounter, kGauge, kHistogram };

// How two samples of one name and label set (two keepers of one exchange and
// stream kind, say) become one.
enum class Merge { kSum, kMax };

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  const char* name = "";  // static text, "tarnwell_..."
  const char* help = "";
  Type type = Type::kGauge;
  Labels labels{};
  double value = 0;
  Merge merge = Merge::kSum;
  // Histograms only: upper bounds and the cumulative count at each.
  std::vector<double> bounds{};
  std::vector<uint64_t> cumulative{};
  uint64_t count = 0;
  double sum = 0;
};

using Samples = std::vector<Sample>;

class Source {
 public:
  virtual ~Source() = default;
  virtual void Collect(Samples& out) const = 0;
};

// False when the environment variable TARNWELL_METRICS is "off": streams then
// count nothing per frame or record (to measure what counting costs); read
// once.
bool Enabled();

void Add(const Source* source);
void Remove(const Source* source);
// Every sample of every live source.
Samples Collect();

// Adds the source for its own lifetime.
class Registration {
 public:
  explicit Registration(const Source* source) : source_(source) { Add(source_); }
  ~Registration() { Remove(source_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  const Source* source_;
};

// A fixed-bucket histogram that many threads observe without a lock.
// Bounds in seconds, ascending.
class Histogram {
 public:
  static constexpr double kLatencyBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
  static constexpr size_t kBuckets = std::size(kLatencyBounds);

  void Observe(double seconds) {
    size_t i = 0;
    while (i < kBuckets && seconds > kLatencyBounds[i]) ++i;
    if (i < kBuckets) buckets_[i].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    sum_micros_.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
  }
  // The sample of this histogram (bounds, cumulative counts, count, sum).
  Sample Read(const char* name, const char* help, Labels labels) const;

 private:
  std::atomic<uint64_t> buckets_[kBuckets] = {};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_micros_{0};
};

inline void Bump(std::atomic<uint64_t>& counter, uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

}  // namespace exchange::metrics
