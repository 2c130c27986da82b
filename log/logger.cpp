// The process-wide logger.
#include "log/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace logging {

namespace detail {
// Set to a constant at load time, as are the loggers below, so code that logs during static
// initialization in another file finds them ready.
std::atomic<int> threshold{static_cast<int>(Level::kInfo)};
}

LevelLogger Debugf{Level::kDebug};
LevelLogger Infof{Level::kInfo};
LevelLogger Warnf{Level::kWarn};
LevelLogger Errorf{Level::kError};
LevelLogger Panicf{Level::kPanic};
LevelLogger Fatalf{Level::kFatal};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only by a value cast from outside the enumerators.
  return "UNKNOWN";
}

// Relaxed order is enough because the threshold guards no other data; other threads may use the
// old level briefly. At kFatal, Panicf returns early and so neither writes nor throws.
void SetLevel(Level level) {
  detail::threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() { return static_cast<Level>(detail::threshold.load(std::memory_order_relaxed)); }

namespace {

// "runner/main.cpp" from "/work/main/runner/main.cpp".
std::string_view CallerPath(std::string_view file) {
  size_t last = file.rfind('/');
  // A path with one slash, such as "log/logger.cpp", comes back whole. The test for 0 keeps last -
  // 1 from wrapping round.
  if (last == std::string_view::npos || last == 0) return file;
  size_t before = file.rfind('/', last - 1);
  return before == std::string_view::npos ? file : file.substr(before + 1);
}

}  // namespace

std::string FormatLine(Level level, const std::source_location& where, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts belong together.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // Fills the caller's own struct, where localtime would share one buffer between threads.
  localtime_r(&seconds, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {} {}:{} {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis, LevelName(level),
                     CallerPath(where.file_name()), where.line(), message);
}

void WriteLine(Level level, const std::source_location& where, std::string_view message) {
  std::string line = FormatLine(level, where, message);
  // One write per line keeps concurrent lines whole; retry only on a short write.
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    // A failed write drops the rest of the line, and the caller is not told.
    if (n <= 0) return;
    data += n;
    left -= size_t(n);
  }
}

void LevelLogger::Emit(const std::source_location& where, const std::string& message) const {
  // The sink comes first so that the line is out before a throw or exit. The message view lasts
  // only for this call, so a sink that keeps the text must copy it. The acquire load pairs with
  // the release store in SetSink.
  sink_.load(std::memory_order_acquire)(level_, where, message);
  if (level_ == Level::kPanic) throw Panic(message);
  if (level_ == Level::kFatal) std::exit(1);
}

}  // namespace logging
