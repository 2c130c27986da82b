// The model's logging functions, bound to the logger's standard sink.
#include "exchange/model/log.h"

namespace exchange {

// constexpr construction: usable from other static initialisers.
constinit logging::LevelLogger Debugf(logging::Level::kDebug);
constinit logging::LevelLogger Infof(logging::Level::kInfo);
constinit logging::LevelLogger Warnf(logging::Level::kWarn);
constinit logging::LevelLogger ErrorLogf(logging::Level::kError);
constinit logging::LevelLogger Panicf(logging::Level::kPanic);
constinit logging::LevelLogger Fatalf(logging::Level::kFatal);

}  // namespace exchange
