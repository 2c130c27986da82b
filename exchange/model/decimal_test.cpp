/*
 * Exercises decimal numbers mostly from text to text: inputs are parsed, put through an operation,
 * and the written result is compared with the exact expected string. Comparing text rather than
 * values also checks the writer and leaves no room for floating-point tolerance. Several inputs
 * are sized to push a coefficient past 128 bits or an exponent to its 32-bit limits, so that both
 * the inline and the big integer paths run. The tests share no state and can run in any order.
 */
#include "exchange/model/decimal.h"

#include <gtest/gtest.h>

#include <string>

#include "exchange/model/json.h"

namespace exchange {
namespace {

// Only for literals that must parse: bad text throws here instead of giving an error to inspect,
// so the failure cases call Parse directly.
Decimal D(std::string_view s) { return Decimal::MustParse(s); }

TEST(DecimalTest, ParseAndWrite) {
  struct Case {
    std::string in, out;
  };
  // The 39-digit value is 2^128 + 1, so keeping only 128 bits would turn it into 1. The last two
  // rows would need about two billion padding zeros and therefore stay in exponent form.
  const Case cases[] = {
      {"1.2300", "1.23"},
      {"0", "0"},
      {"-0", "0"},
      {"0.000", "0"},
      {"-0.5", "-0.5"},
      {"12e2", "1200"},
      {"1.5e2", "150"},
      {"1.5E-3", "0.0015"},
      {"+7", "7"},
      {".5", "0.5"},
      {"5.", "5"},
      {"0.05", "0.05"},
      {"27123.45000000", "27123.45"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"12345678901234567890.123", "12345678901234567890.123"},
      {"340282366920938463463374607431768211457", "340282366920938463463374607431768211457"},
      {"-0.000000000000000000000000000000000000000001234567890123456789012345678901",
       "-0.000000000000000000000000000000000000000001234567890123456789012345678901"},
      {"100000000000000000000000000000000000000000000000000",
       "100000000000000000000000000000000000000000000000000"},
      {"1e2147483647", "1e2147483647"},
      {"1e-2147483648", "1e-2147483648"},
  };
  for (const auto& c : cases) {
    auto r = Decimal::Parse(c.in);
    // Must stop the test on failure, because a failed Result still holds a default value and the
    // next check would compare a misleading "0".
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Message();
    EXPECT_EQ(r->String(), c.out) << c.in;
  }
}

TEST(DecimalTest, ParseErrors) {
  struct Case {
    std::string in, message;
  };
  // "1.2.3e" has two faults and pins that the exponent is reported first. 1099511627776 is 2^40,
  // whose low 32 bits are zero, so a narrowed exponent would pass as 0. In the last row the
  // fractional digit lowers the exponent to -2147483649, one below the limit.
  const Case cases[] = {
      {"", "can't convert  to decimal"},
      {"abc", "can't convert abc to decimal"},
      {"-", "can't convert - to decimal"},
      {".", "can't convert . to decimal"},
      {"1 ", "can't convert 1  to decimal"},
      {"1.2.3", "can't convert 1.2.3 to decimal: too many .s"},
      {"1e", "can't convert 1e to decimal: exponent is not numeric"},
      {"1e1.5", "can't convert 1e1.5 to decimal: exponent is not numeric"},
      {"1.2.3e", "can't convert 1.2.3e to decimal: exponent is not numeric"},
      {"1e2147483648", "can't convert 1e2147483648 to decimal: fractional part too long"},
      {"1e1099511627776", "can't convert 1e1099511627776 to decimal: fractional part too long"},
      {"0.1e-2147483648", "can't convert 0.1e-2147483648 to decimal: fractional part too long"},
  };
  for (const auto& c : cases) {
    auto r = Decimal::Parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err().Message(), c.message);
  }
}

TEST(DecimalTest, HostileInputIsBounded) {
  std::string digits(1 << 20, '7');
  auto r = Decimal::Parse(digits);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(), digits);
  std::string zeros = "1" + std::string(1 << 20, '0');
  // The coefficient stays inline only if the trailing zeros are carried by the exponent. Their
  // count, 2^20, equals kMaxPlainPadding, so the text is still plain.
  EXPECT_FALSE(Decimal::MustParse(zeros).IsBig());
  EXPECT_EQ(Decimal::MustParse(zeros).String(), zeros);
  // Past the padding bound the writer switches to exponent form.
  std::string tiny = "0." + std::string((1 << 20) + 1, '0') + "1";
  EXPECT_EQ(Decimal::MustParse(tiny).String(), "1e-1048578");
}

TEST(DecimalTest, Arithmetic) {
  EXPECT_EQ((D("0.1") + D("0.2")).String(), "0.3");
  EXPECT_EQ((D("1") - D("1.0001")).String(), "-0.0001");
  EXPECT_EQ((D("27123.45") * D("1.5")).String(), "40685.175");
  EXPECT_EQ((D("1") / D("3")).String(), "0.3333333333333333");
  EXPECT_EQ((D("2") / D("3")).String(), "0.6666666666666667");
  EXPECT_EQ((D("-2") / D("3")).String(), "-0.6666666666666667");
  // Here k is 2, so 100 / 8 gives 12 with remainder 4; the remainder is exactly half the divisor
  // and the quotient moves up to 13.
  EXPECT_EQ(D("1").DivRound(D("8"), 2).String(), "0.13");  // half away from zero
  EXPECT_EQ(D("-1").DivRound(D("8"), 2).String(), "-0.13");
  // With k = -30 - 30 + 2 = -58 the power is outside the inline table, and DivRound returns zero
  // without building 10^58.
  EXPECT_EQ(D("1e-30").DivRound(D("7e30"), 2).String(), "0");
  // Negative places round to hundreds: k = 0 + 3 - 2 = 1 gives the coefficient 123450 with
  // exponent 2.
  EXPECT_EQ(D("12345").DivRound(D("0.001"), -2).String(), "12345000");
  EXPECT_THROW(D("1") / D("0"), std::domain_error);
  // Beyond 128 bits and back.
  Decimal big = D("170141183460469231731687303715884105727") + N1;
  // The sum is 2^127, one past the largest inline coefficient, so the addition overflows and is
  // redone with big integers.
  EXPECT_TRUE(big.IsBig());
  EXPECT_EQ(big.String(), "170141183460469231731687303715884105728");
  // Results that fit again must return to the inline form.
  EXPECT_FALSE((big - N1).IsBig());
  EXPECT_EQ((big * big).String(),
            "28948022309329048855892746252171976963317496166410141009864396001978282409984");
  EXPECT_EQ((big * big / big).String(), big.String());
  EXPECT_EQ(D("1e40").Add(D("1e-40")).String(),
            "10000000000000000000000000000000000000000.0000000000000000000000000000000000000001");
  EXPECT_EQ(D("3").Abs(), D("-3").Abs());
  EXPECT_EQ(D("-3").Sign(), -1);
  EXPECT_EQ(D("123.999").IntPart(), 123);
  EXPECT_EQ(D("-123.999").IntPart(), -123);
  EXPECT_EQ(D("12e2").IntPart(), 1200);
  // The scaled value 10^30 exceeds 64 bits, so it saturates instead of wrapping.
  EXPECT_EQ(D("1e30").IntPart(), INT64_MAX);
  EXPECT_EQ(D("1.5").Shift(2).String(), "150");
}

TEST(DecimalTest, Compare) {
  EXPECT_EQ(D("1.50"), D("1.5"));
  EXPECT_LT(D("-2"), D("-1.5"));
  // An exponent gap this large is decided from digit counts; scaling would need a power with two
  // billion digits.
  EXPECT_GT(D("1e2147483647"), D("99999999999999999999999999999999999999999999"));
  EXPECT_LT(D("-1e2147483647"), D("-1"));
  EXPECT_LT(D("1e-2147483648"), D("1e-2147483647"));
  // The gap of 41 is within the digit estimate's margin (40 + 2), so Cmp must build 10^41 to see
  // the final 1.
  EXPECT_GT(D("100000000000000000000000000000000000000001"), D("1e41"));
  EXPECT_EQ(D("0"), D("-0.00"));
}

TEST(DecimalTest, Rounding) {
  struct Case {
    std::string value;
    int places;
    std::string ceil, floor, round;
  };
  // With "0.0001" and -40 the shift is 44, beyond the power table: the quotient is 0 with a
  // nonzero rest, so only the ceiling moves, to 1 × 10^40. "-1e-60" does the same for the floor.
  // The last row has 43 digits and takes the big integer path.
  const Case cases[] = {
      {"1.2399", 2, "1.24", "1.23", "1.24"},
      {"1.2301", 2, "1.24", "1.23", "1.23"},
      {"1.235", 2, "1.24", "1.23", "1.24"},
      {"-1.235", 2, "-1.23", "-1.24", "-1.24"},
      {"1234", -2, "1300", "1200", "1200"},
      {"1250", -2, "1300", "1200", "1300"},
      {"-1234", -2, "-1200", "-1300", "-1200"},
      {"0.5", 0, "1", "0", "1"},
      {"-0.5", 0, "0", "-1", "-1"},
      {"7", 3, "7", "7", "7"},
      {"0.0001", 50, "0.0001", "0.0001", "0.0001"},
      {"0.0001", -40, "1" + std::string(40, '0'), "0", "0"},
      {"-1e-60", 2, "0", "-0.01", "0"},
      {"123456789012345678901234567890123456789012.5", 0,
       "123456789012345678901234567890123456789013", "123456789012345678901234567890123456789012",
       "123456789012345678901234567890123456789013"},
  };
  for (const auto& c : cases) {
    Decimal v = D(c.value);
    EXPECT_EQ(RoundCeil(v, c.places).String(), c.ceil) << c.value << " " << c.places;
    EXPECT_EQ(RoundFloor(v, c.places).String(), c.floor) << c.value << " " << c.places;
    EXPECT_EQ(v.Round(c.places).String(), c.round) << c.value << " " << c.places;
  }
  // Checked through the exponent because 1.2 and 1.20 are equal and print alike; rounding rescales
  // to 120 × 10^-2.
  EXPECT_EQ(RoundCeil(D("1.2"), 2).Exponent(), -2);
}

TEST(DecimalTest, Precision) {
  const std::pair<std::string, int> cases[] = {{"0.01", 2}, {"0.00010000", 4}, {"0.5", 1}, {"1", 1},
                                               {"10", 1},   {"1.5", 3},        {"0.", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(DecimalPrecision(text), want) << text;
}

TEST(DecimalTest, JSON) {
  Decimal d = D("7");
  for (std::string_view raw : {"null", "", "\"\"", "  "}) {
    // An Error converts to true when it holds a failure, so false here means success. Starting
    // from 7 shows that the old value is kept, not reset to zero.
    EXPECT_FALSE(d.UnmarshalJSON(raw)) << raw;
    EXPECT_EQ(d.String(), "7");
  }
  ASSERT_FALSE(d.UnmarshalJSON("12345678901234567890.123 "));
  EXPECT_EQ(d.String(), "12345678901234567890.123");
  ASSERT_FALSE(d.UnmarshalJSON("\"0.1\""));
  EXPECT_EQ(d.String(), "0.1");
  EXPECT_EQ(d.UnmarshalJSON("\"x\"").Message(), "can't convert x to decimal");
  // Values far beyond any price or balance are refused before arithmetic
  // could raise ten to their exponent.
  Decimal extreme;
  EXPECT_EQ(extreme.UnmarshalJSON("1e100000000").Message(),
            "can't convert 1e100000000 to decimal: exponent out of range");
  EXPECT_EQ(extreme.UnmarshalJSON("\"-2.5e-1001\"").Message(),
            "can't convert -2.5e-1001 to decimal: exponent out of range");
  EXPECT_FALSE(extreme.UnmarshalJSON("1e-30"));
  // The last read into d failed on "x", so this shows that a refused input leaves the earlier
  // value in place.
  EXPECT_EQ(d.String(), "0.1");

  EXPECT_EQ(Json(D("1.50")).dump(), "\"1.5\"");
  Json doc = Json::parse(R"({"a": 0.1, "b": "2.50", "c": null, "d": 12})");
  Decimal a, b = D("9"), c = D("9"), e;
  doc["a"].get_to(a);
  doc["b"].get_to(b);
  doc["c"].get_to(c);
  doc["d"].get_to(e);
  EXPECT_EQ(a.String(), "0.1");
  EXPECT_EQ(b.String(), "2.5");
  // A null member keeps the 9 set beforehand, so callers can preset defaults.
  EXPECT_EQ(c.String(), "9");
  EXPECT_EQ(e.String(), "12");
  EXPECT_EQ(Decimal::FromFloat(0.1).String(), "0.1");
}

}  // namespace
}  // namespace exchange
