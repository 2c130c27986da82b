// The scrape: samples of the live sources grouped into metric families, the
// process metrics, and prometheus-cpp's text serializer.
#include "runner/metrics.h"

#include <dirent.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "exchange/net/metrics.h"

namespace runner {
namespace {

namespace metrics = exchange::metrics;

prometheus::MetricType TypeOf(metrics::Type type) {
  switch (type) {
    case metrics::Type::kCounter:
      return prometheus::MetricType::Counter;
    case metrics::Type::kHistogram:
      return prometheus::MetricType::Histogram;
    case metrics::Type::kGauge:
      break;
  }
  return prometheus::MetricType::Gauge;
}

// Samples of one name and label set are merged (sum, or the largest value);
// families keep the order in which their names first came, metrics the
// order of their label sets.
class Families {
 public:
  void Add(const metrics::Sample& sample) {
    auto [it, fresh] = index_.try_emplace(sample.name, families_.size());
    if (fresh) families_.push_back({sample, {}});
    auto& [first, by_labels] = families_[it->second];
    auto [entry, added] = by_labels.try_emplace(sample.labels, sample);
    if (added) return;
    metrics::Sample& into = entry->second;
    if (sample.merge == metrics::Merge::kMax) {
      into.value = std::max(into.value, sample.value);
      return;
    }
    into.value += sample.value;
    into.count += sample.count;
    into.sum += sample.sum;
    for (size_t i = 0; i < into.cumulative.size() && i < sample.cumulative.size(); ++i) {
      into.cumulative[i] += sample.cumulative[i];
    }
  }

  std::vector<prometheus::MetricFamily> Build() const {
    std::vector<prometheus::MetricFamily> out;
    for (const auto& [first, by_labels] : families_) {
      prometheus::MetricFamily family{first.name, first.help, TypeOf(first.type), {}};
      for (const auto& [labels, sample] : by_labels) family.metric.push_back(Metric(sample));
      out.push_back(std::move(family));
    }
    return out;
  }

 private:
  static prometheus::ClientMetric Metric(const metrics::Sample& sample) {
    prometheus::ClientMetric m;
    for (const auto& [name, value] : sample.labels) m.label.push_back({name, value});
    switch (sample.type) {
      case metrics::Type::kCounter:
        m.counter.value = sample.value;
        break;
      case metrics::Type::kGauge:
        m.gauge.value = sample.value;
        break;
      case metrics::Type::kHistogram:
        m.histogram.sample_count = sample.count;
        m.histogram.sample_sum = sample.sum;
        for (size_t i = 0; i < sample.bounds.size(); ++i) {
          m.histogram.bucket.push_back({sample.cumulative[i], sample.bounds[i]});
        }
        m.histogram.bucket.push_back({sample.count, std::numeric_limits<double>::infinity()});
        break;
    }
    return m;
  }

  std::map<std::string, size_t> index_;
  std::vector<std::pair<metrics::Sample, std::map<metrics::Labels, metrics::Sample>>> families_;
};

// The fields of /proc/self/stat after the command name, from the state on
// (field 3 of the manual is element 0).
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

double Field(const std::vector<std::string>& fields, size_t number) {
  size_t i = number - 3;
  if (i >= fields.size()) return 0;
  try {
    return std::stod(fields[i]);
  } catch (const std::exception&) {
    return 0;
  }
}

double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  double n = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

void ProcessSamples(metrics::Samples& out) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  std::vector<std::string> stat = StatFields();
  auto add = [&](const char* name, const char* help, metrics::Type type, double value) {
    out.push_back({.name = name, .help = help, .type = type, .value = value});
  };
  add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      metrics::Type::kCounter, (Field(stat, 14) + Field(stat, 15)) / ticks);
  add("process_resident_memory_bytes", "Resident memory size in bytes.", metrics::Type::kGauge,
      Field(stat, 24) * page);
  add("process_virtual_memory_bytes", "Virtual memory size in bytes.", metrics::Type::kGauge,
      Field(stat, 23));
  static const double start = BootTime() + Field(stat, 22) / ticks;
  add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      metrics::Type::kGauge, start);
  add("process_open_fds", "Number of open file descriptors.", metrics::Type::kGauge, OpenFds());
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  add("process_max_fds", "Maximum number of open file descriptors.", metrics::Type::kGauge,
      static_cast<double>(limit.rlim_cur));
  add("process_threads", "Number of OS threads in the process.", metrics::Type::kGauge,
      Field(stat, 20));
}

}  // namespace

std::string MetricsText() {
  Families families;
  for (const metrics::Sample& sample : metrics::Collect()) families.Add(sample);
  metrics::Samples process;
  ProcessSamples(process);
  for (const metrics::Sample& sample : process) families.Add(sample);
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families.Build());
  return out.str();
}

exchange::HttpAnswer MetricsAnswer(const exchange::HttpCall&) {
  return {.status = 200,
          .content_type = "text/plain; version=0.0.4; charset=utf-8",
          .body = MetricsText()};
}

}  // namespace runner
