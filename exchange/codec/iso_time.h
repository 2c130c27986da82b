// ISO-8601 times as exchanges write them ("2020-09-17T04:15:55.028Z",
// "2019-03-05T09:56:55.728933+00:00"), converted by calendar arithmetic so the
// machine's time zone never enters.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace exchange {

// Reads year-month-day, "T", hours:minutes:seconds, an optional fraction of
// one to nine digits, then "Z" or an offset "+hh:mm" / "-hh:mm". None for
// any other text, an impossible date, or a time a 64-bit count of
// nanoseconds since 1970 cannot hold (before 1678 or after 2262).
std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view text);

// year-month-dayThours:minutes:seconds.milliseconds followed by "Z", always
// three fraction digits (the time rounded down to its millisecond).
std::string FormatIsoTime(std::chrono::system_clock::time_point time);

}  // namespace exchange
