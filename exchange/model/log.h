// The exchange model's logging functions: the logger's six levels under the
// model's namespace, so connector code writes Infof("Binance(%v) ...", ...).
//
// The error level is ErrorLogf because Errorf in this namespace makes error
// values (exchange/error.h).
#pragma once

#include "log/logger.h"

namespace exchange {

extern logging::LevelLogger Debugf;
extern logging::LevelLogger Infof;
extern logging::LevelLogger Warnf;
extern logging::LevelLogger ErrorLogf;
extern logging::LevelLogger Panicf;
extern logging::LevelLogger Fatalf;

}  // namespace exchange
