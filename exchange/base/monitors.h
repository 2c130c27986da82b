// Monitor registries of the base and the once-a-minute progress counters.
//
// A registry entry is an immutable list replaced on every add or remove, so a
// receiver takes the whole list by copying one pointer under its cache lock
// and calls the monitors after releasing it; a monitor may therefore call
// back into the base, even remove itself. The owner of a registry guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/model/json.h"

namespace exchange::base {

template <class M>
using MonitorList = std::shared_ptr<const std::vector<std::shared_ptr<M>>>;

// Monitor lists by cache key; the key's order allows lookups by string_view.
template <class M>
using MonitorMap = std::map<std::string, MonitorList<M>, std::less<>>;

// Files the monitor under the key, once per monitor object.
template <class M>
void AddMonitor(MonitorMap<M>& registry, const std::string& key, const std::shared_ptr<M>& m) {
  auto& list = registry[key];
  auto next = list ? std::make_shared<std::vector<std::shared_ptr<M>>>(*list)
                   : std::make_shared<std::vector<std::shared_ptr<M>>>();
  auto same = std::find(next->begin(), next->end(), m);
  if (same != next->end()) {
    *same = m;
  } else {
    next->push_back(m);
  }
  list = std::move(next);
}

template <class M>
void RemoveMonitor(MonitorMap<M>& registry, const std::string& key, const std::shared_ptr<M>& m) {
  auto it = registry.find(key);
  if (it == registry.end()) return;
  const auto& list = *it->second;
  if (std::find(list.begin(), list.end(), m) == list.end()) return;
  auto next = std::make_shared<std::vector<std::shared_ptr<M>>>();
  for (const auto& each : list) {
    if (each != m) next->push_back(each);
  }
  if (next->empty()) {
    registry.erase(it);
  } else {
    it->second = std::move(next);
  }
}

template <class M>
MonitorList<M> FindMonitors(const MonitorMap<M>& registry, std::string_view key) {
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second;
}

// Calls every monitor of the list. A monitor that unwinds is reported through
// `fault` and the others are still called; monitor errors are dropped.
template <class M, class Call, class Fault>
void CallEach(const MonitorList<M>& list, const Call& call, const Fault& fault) {
  if (!list) return;
  for (const auto& m : *list) {
    try {
      call(*m);
    } catch (const std::exception& e) {
      fault(e.what());
    } catch (...) {
      fault("unknown exception");
    }
  }
}

// Counts received records; Count answers the line to log when more than a
// minute has passed since the last one.
struct Progress {
  struct Line {
    int64_t count;
    std::chrono::nanoseconds elapsed;
  };

  int64_t recv = 0;
  Time show;

  std::optional<Line> Count(Time now) {
    ++recv;
    auto elapsed = now - show;
    if (elapsed <= std::chrono::seconds(60)) return std::nullopt;
    Line line{recv, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
    show = now;
    recv = 0;
    return line;
  }
};

}  // namespace exchange::base
