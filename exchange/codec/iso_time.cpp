// ISO-8601 times by calendar arithmetic on days since the epoch.
#include "exchange/codec/iso_time.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace exchange {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads `count` digits at `at`; false when they are not all there.
bool Digits(std::string_view text, size_t at, size_t count, int64_t& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

bool Is(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<TimePoint> ParseIsoTime(std::string_view text) {
  int64_t y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, y) || !Is(text, 4, '-') || !Digits(text, 5, 2, mo) ||
      !Is(text, 7, '-') || !Digits(text, 8, 2, d) || !Is(text, 10, 'T') ||
      !Digits(text, 11, 2, h) || !Is(text, 13, ':') || !Digits(text, 14, 2, mi) ||
      !Is(text, 16, ':') || !Digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 ||
      d > static_cast<int64_t>(DaysInMonth(y, static_cast<unsigned>(mo))) || h > 23 || mi > 59 ||
      s > 59) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (Is(text, at, '.')) {
    ++at;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits == 9) return std::nullopt;
      nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (Is(text, at, 'Z')) {
    ++at;
  } else if (Is(text, at, '+') || Is(text, at, '-')) {
    int64_t oh, om;
    if (!Digits(text, at + 1, 2, oh) || !Is(text, at + 3, ':') || !Digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  // Four-digit years keep these seconds far inside 64 bits, but their
  // nanoseconds may not fit: the range is checked before scaling, with both
  // parts turned toward zero so the product cannot overshoot.
  int64_t seconds = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                    h * 3600 + mi * 60 + s - offset;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kNano = 1'000'000'000;
  if (seconds < 0 && nanos > 0) {
    ++seconds;
    nanos -= kNano;
  }
  if (seconds > kMax / kNano || seconds < kMin / kNano) return std::nullopt;
  int64_t scaled = seconds * kNano;
  if (nanos > 0 ? scaled > kMax - nanos : scaled < kMin - nanos) return std::nullopt;
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(scaled + nanos)));
}

std::string FormatIsoTime(TimePoint time) {
  int64_t ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t in_day = ms - days * 86400000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char out[64];
  std::snprintf(out, sizeof(out), "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(in_day / 3600000),
                static_cast<long long>(in_day / 60000 % 60),
                static_cast<long long>(in_day / 1000 % 60), static_cast<long long>(in_day % 1000));
  return out;
}

}  // namespace exchange
