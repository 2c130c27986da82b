// The process-wide logger: plain-text lines on standard output.
//
// A line is "<local time with ms> <LEVEL> <dir/file:line> <message>\n", written
// with one write so that lines of concurrent tasks never mix. The threshold is
// an atomic value starting at info; a line below it is neither formatted nor
// written. Any thread may log at any time.
#pragma once

#include <atomic>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "log/format.h"

namespace logging {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kPanic, kFatal };

// "DEBUG", "INFO", ...
std::string_view LevelName(Level level);

void SetLevel(Level level);
Level GetLevel();
inline bool Enabled(Level level);

// Where a line goes: writes one complete entry. Tests replace it.
using Sink = void (*)(Level level, const std::source_location& where, std::string_view message);

// Builds the line of an entry (without writing it).
std::string FormatLine(Level level, const std::source_location& where, std::string_view message);

// The default sink: writes the formatted line to standard output in one write.
void WriteLine(Level level, const std::source_location& where, std::string_view message);

// Raised by Panicf after its line is written.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A format text together with the source location of the call that passed it.
struct FormatWithLocation {
  std::string_view format;
  std::source_location where;

  template <class S>
  requires std::convertible_to<const S&, std::string_view> FormatWithLocation(
      const S& text, std::source_location loc = std::source_location::current())
      : format(text), where(loc) {}
};

// One printf-style logging function of a fixed level, writing through a
// replaceable sink. Panic and fatal levels unwind or end the process after the
// line is written.
class LevelLogger {
 public:
  constexpr explicit LevelLogger(Level level, Sink sink = &WriteLine)
      : level_(level), sink_(sink) {}

  template <class... Args>
  void operator()(FormatWithLocation format, const Args&... args) const {
    if (!Enabled(level_)) return;
    Emit(format.where, Sprintf(format.format, args...));
  }

  // Tests swap the sink while other threads may be logging.
  void SetSink(Sink sink) { sink_.store(sink, std::memory_order_release); }
  Level level() const { return level_; }

 private:
  void Emit(const std::source_location& where, const std::string& message) const;

  Level level_;
  std::atomic<Sink> sink_;
};

extern LevelLogger Debugf;
extern LevelLogger Infof;
extern LevelLogger Warnf;
extern LevelLogger Errorf;
extern LevelLogger Panicf;
extern LevelLogger Fatalf;

namespace detail {
extern std::atomic<int> threshold;
}

inline bool Enabled(Level level) {
  return static_cast<int>(level) >= detail::threshold.load(std::memory_order_relaxed);
}

}  // namespace logging
