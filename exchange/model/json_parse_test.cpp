// Numbers keep their exact value through ParseJSON, and readers of decimals
// see the text the exchange sent.
#include "exchange/model/json_parse.h"

#include <gtest/gtest.h>

namespace exchange {
namespace {

TEST(ParseJSON, NumbersKeepTheirExactValue) {
  struct Case {
    const char* number;
    const char* decimal;   // the value a decimal reader gets
    bool stays_number;     // a double holds it exactly, so it stays a JSON number
  };
  const Case cases[] = {
      {"0.1", "0.1", true},
      {"27123.45000000", "27123.45", true},
      {"-0.00000001", "-0.00000001", true},
      {"1.5e-8", "0.000000015", true},
      {"123456789012345", "123456789012345", true},
      {"12345678901234567890", "12345678901234567890", true},  // unsigned 64-bit integer
      {"0.12345678901234567891", "0.12345678901234567891", false},
      {"12345678.901234567890123", "12345678.901234567890123", false},
      {"123456789012345678901234", "123456789012345678901234", false},  // beyond 64 bits
      {"1.23456789012345678E-30", "0.00000000000000000000000000000123456789012345678", false},
      {"9007199254740993.0", "9007199254740993", false},  // 2^53 + 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    auto doc = ParseJSON(std::string(R"({"p": )") + c.number + "}");
    ASSERT_TRUE(doc.ok()) << doc.err().Message();
    const Json& p = (*doc)["p"];
    EXPECT_EQ(p.is_number(), c.stays_number);
    Decimal value;
    if (c.stays_number) {
      ASSERT_FALSE(value.UnmarshalJSON(p.dump()));
    } else {
      ASSERT_TRUE(p.is_string());
      EXPECT_EQ(p.get<std::string>(), c.number);
      ASSERT_FALSE(value.UnmarshalJSON(p.get<std::string>()));
    }
    EXPECT_EQ(value, Decimal::MustParse(c.decimal));
  }
}

TEST(ParseJSON, KeepsMemberOrderAndReportsSyntaxErrors) {
  auto doc = ParseJSON(R"({"b": 1, "a": [true, null, "x"]})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->dump(), R"({"b":1,"a":[true,null,"x"]})");

  auto bad = ParseJSON(R"({"b": )");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.err().Message().find("parse error"), std::string::npos) << bad.err().Message();
  // Beyond a double's range the parser refuses the number rather than keep infinity.
  EXPECT_FALSE(ParseJSON(R"({"p": 1e400})").ok());

  auto plain = ParseJSON<nlohmann::json>("[0.12345678901234567891]");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)[0], "0.12345678901234567891");
}

}  // namespace
}  // namespace exchange
