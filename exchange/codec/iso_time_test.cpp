// The ISO-8601 reader and writer the connectors share.
#include "exchange/codec/iso_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace exchange {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TimePoint AtNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// A zone far from UTC for the whole test: it must change nothing.
class IsoTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

constexpr int64_t kMs = 1'000'000;

TEST_F(IsoTime, ReadsUtcAndOffsetsAndRefusesTheRest) {
  struct {
    const char* text;
    std::optional<int64_t> ns;  // none: refused
  } cases[] = {
      {"2020-09-17T04:15:55.028Z", 1600316155028 * kMs},
      {"2021-03-01T00:00:00Z", 1614556800000 * kMs},
      {"2024-02-29T23:59:59.123456789Z", 1709251199123456789},
      {"2019-06-24T17:15:00+00:00", 1561396500000 * kMs},
      {"2019-03-05T09:56:55.728933+00:00", 1551779815728933000},
      {"2019-03-05T09:56:55.728Z", 1551779815728 * kMs},
      {"2019-03-05T04:56:55-05:00", 1551779815000 * kMs},
      {"2019-03-05T15:26:55.5+05:30", 1551779815500 * kMs},
      {"1969-12-31T23:59:59.999Z", -1 * kMs},
      // Not a time.
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2019-06-24 17:15", std::nullopt},
      {"2021-01-01 00:00:00Z", std::nullopt},
      {"2021-01-01T00:00:00", std::nullopt},    // no zone
      {"2021-01-01T00:00:00.Z", std::nullopt},  // an empty fraction
      {"2024-02-29T23:59:59.1234567891Z", std::nullopt},  // ten fraction digits
      {"2019-03-05T04:56:55+0500", std::nullopt},
      {"2019-03-05T04:56:55+05:60", std::nullopt},
      {"2019-03-05T04:56:55Zx", std::nullopt},
      {"2019-03-05T04:56:55z", std::nullopt},
      // Not a date or hour of the calendar.
      {"2021-02-29T00:00:00Z", std::nullopt},
      {"2021-01-01T24:00:00Z", std::nullopt},
      {"2016-12-31T23:59:60Z", std::nullopt},
      // The ends of what 64-bit nanoseconds hold, and beyond.
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-12T00:47:16.854775807+01:00", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1011-11-14T22:13:00+00:00", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"0000-01-01T00:00:00-23:59", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseIsoTime(c.text);
    if (!c.ns) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(Nanos(*t), *c.ns) << c.text;
  }
}

TEST_F(IsoTime, WritesUtcMillisecondsRoundedDown) {
  struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1600316155028 * kMs, "2020-09-17T04:15:55.028Z"},
      {1658800000007 * kMs, "2022-07-26T01:46:40.007Z"},
      {1607418537999 * kMs, "2020-12-08T09:08:57.999Z"},
      {1551779815728933000, "2019-03-05T09:56:55.728Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {INT64_MAX, "2262-04-11T23:47:16.854Z"},
      {INT64_MIN, "1677-09-21T00:12:43.145Z"},
  };
  for (const auto& c : cases) {
    std::string text = FormatIsoTime(AtNanos(c.ns));
    EXPECT_EQ(text, c.text) << c.ns;
    // What it writes it reads back, to the millisecond (but for the
    // earliest time, whose millisecond begins before it).
    if (c.ns == INT64_MIN) continue;
    auto back = ParseIsoTime(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(FormatIsoTime(*back), text);
  }
}

}  // namespace
}  // namespace exchange
