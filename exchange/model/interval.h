// Duration: a candlestick interval, a signed count of nanoseconds, with the
// named interval texts ("1min" .. "1mon") and the standard time-span text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/model/db_value.h"
#include "exchange/model/error.h"
#include "exchange/model/json.h"

namespace exchange {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: a time span is a duration
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr std::chrono::nanoseconds AsTime() const { return std::chrono::nanoseconds(ns_); }
  // The interval text (see IntervalString).
  std::string String() const;

  // Reads the JSON text: quotes and white space are stripped and the rest
  // goes through StringInterval; an error leaves the value unchanged.
  Error UnmarshalJSON(std::string_view raw);

  DBValue ToDB() const { return String(); }
  // Nothing is "value is nil"; a text goes through StringInterval; any other
  // kind is "the %v,%v is not string".
  Error FromDB(const DBValue& v);

  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Duration1MIN{std::chrono::minutes(1)};
inline constexpr Duration Duration3MIN{std::chrono::minutes(3)};
inline constexpr Duration Duration5MIN{std::chrono::minutes(5)};
inline constexpr Duration Duration15MIN{std::chrono::minutes(15)};
inline constexpr Duration Duration30MIN{std::chrono::minutes(30)};
inline constexpr Duration Duration1Hour{std::chrono::hours(1)};
inline constexpr Duration Duration4Hour{std::chrono::hours(4)};
inline constexpr Duration Duration1Day{std::chrono::hours(24)};
inline constexpr Duration Duration1Week{std::chrono::hours(24 * 7)};
inline constexpr Duration Duration1Mon{std::chrono::hours(24 * 30)};

// "1min" .. "1mon" for the named lengths, else the time-span text ("2h0m0s",
// "1.5s", "300ms", "0s", "-1m0s").
std::string IntervalString(Duration d);

// The named texts (exact and case-sensitive), else a time span: an optional
// sign and decimal numbers with units ns, us, µs, ms, s, m, h ("90s",
// "1h30m", "1.5h"). The error names the bad text.
Result<Duration> StringInterval(std::string_view text);

void to_json(Json& j, Duration d);
// Throws std::invalid_argument with the parser's message on a bad text.
void from_json(const Json& j, Duration& d);

}  // namespace exchange
