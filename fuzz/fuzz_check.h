// What every fuzz target asserts beyond "no crash": a fault names what did
// not hold and aborts, so libFuzzer keeps the input; records a decoder
// accepted must print as JSON and read back to the same text; log lines are
// formatted in full but not written.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exchange/model/error.h"
#include "exchange/model/json.h"
#include "exchange/model/log.h"
#include "log/logger.h"

namespace fuzzing {

[[noreturn]] inline void Fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz fault: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) Fault(what, detail);
}

// Every level is formatted (the texts quote outside input) and dropped.
inline void QuietLogs() {
  static const auto drop = [](logging::Level, const std::source_location&, std::string_view) {};
  for (logging::LevelLogger* l : {&logging::Debugf, &logging::Infof, &logging::Warnf,
                                  &logging::Errorf, &exchange::Debugf, &exchange::Infof,
                                  &exchange::Warnf, &exchange::ErrorLogf}) {
    l->SetSink(drop);
  }
  logging::SetLevel(logging::Level::kDebug);
}

// The record's JSON text, which must read back into the same text.
template <class T>
std::string RoundTrip(const T& record) {
  std::string text = exchange::ToJSON(record);
  T again;
  if (exchange::Error err = FromJSON(text, again)) {
    Fault("record does not read back", text + ": " + err.Message());
  }
  std::string second = exchange::ToJSON(again);
  Check(second == text, "record reads back changed", text + " => " + second);
  return text;
}

}  // namespace fuzzing
