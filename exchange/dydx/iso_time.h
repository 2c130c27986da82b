// The ISO-8601 UTC times dYdX writes and reads ("2020-09-17T04:15:55.028Z"),
// converted without the machine's time zone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace exchange::dydx {

using UtcTime = std::chrono::system_clock::time_point;

// Reads year-month-day, "T", hours:minutes:seconds, an optional fraction of
// up to nine digits and "Z"; none for any other text.
std::optional<UtcTime> ParseUtcTime(std::string_view text);

// year-month-dayThours:minutes:seconds.milliseconds followed by "Z", in UTC,
// always three fraction digits (truncated).
std::string FormatUtcTime(UtcTime time);

}  // namespace exchange::dydx
