// The list of live metric sources and the lock-free histogram's reading.
#include "exchange/net/metrics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace exchange::metrics {
namespace {

struct List {
  std::mutex sources_lock_;
  std::vector<const Source*> sources;  // guarded by sources_lock_
};

// Never destroyed: objects that stop during the process's exit still remove
// themselves.
List& TheList() {
  static List* list = new List;
  return *list;
}

}  // namespace

bool Enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("TARNWELL_METRICS");
    return value == nullptr || std::strcmp(value, "off") != 0;
  }();
  return enabled;
}

void Add(const Source* source) {
  List& list = TheList();
  std::lock_guard<std::mutex> guard(list.sources_lock_);
  list.sources.push_back(source);
}

void Remove(const Source* source) {
  List& list = TheList();
  std::lock_guard<std::mutex> guard(list.sources_lock_);
  auto& sources = list.sources;
  sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

Samples Collect() {
  Samples out;
  List& list = TheList();
  std::lock_guard<std::mutex> guard(list.sources_lock_);
  for (const Source* source : list.sources) source->Collect(out);
  return out;
}

Sample Histogram::Read(const char* name, const char* help, Labels labels) const {
  Sample s{.name = name, .help = help, .type = Type::kHistogram, .labels = std::move(labels)};
  uint64_t running = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.bounds.push_back(kLatencyBounds[i]);
    s.cumulative.push_back(running);
  }
  s.count = count_.load(std::memory_order_relaxed);
  // Observations past the last bound are only in the count; a bucket read a
  // moment earlier never exceeds it.
  s.count = std::max(s.count, running);
  s.sum = static_cast<double>(sum_micros_.load(std::memory_order_relaxed)) / 1e6;
  return s;
}

}  // namespace exchange::metrics
