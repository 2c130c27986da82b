// Tests of gzip decompression: round trips, damaged and oversized streams.
#include "exchange/net/gzip.h"

#include <gtest/gtest.h>

#include "testkit/server.h"

namespace exchange {
namespace {

TEST(GZipDecompress, RoundTripsAndLeavesParserPadding) {
  for (std::string text : {std::string("{\"ch\":\"market.btcusdt.depth\"}"),
                           std::string(1 << 20, 'x'), std::string()}) {
    auto out = GZipDecompress(testkit::Gzip(text));
    ASSERT_TRUE(out.ok()) << out.err().Message();
    EXPECT_EQ(*out, text);
    EXPECT_GE(out->capacity(), out->size() + 64);
  }
  auto two = GZipDecompress(testkit::Gzip("ab") + testkit::Gzip("cd"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, "abcd");
}

TEST(GZipDecompress, BadInputIsAnError) {
  std::string good = testkit::Gzip(std::string(1000, 'a') + "tail");
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"empty", "", "gzip: unexpected EOF"},
      {"not gzip", "{\"a\":1}", "gzip: invalid header"},
      {"truncated", good.substr(0, good.size() - 9), "gzip: unexpected EOF"},
      {"trailing garbage", good + "junk", "gzip: invalid header"},
      {"corrupt body", good.substr(0, 10) + std::string(20, '\xff') + good.substr(30), ""},
  };
  for (const auto& c : cases) {
    auto out = GZipDecompress(c.data);
    ASSERT_FALSE(out.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(out.err().Message(), c.error) << c.name;
    }
  }
}

TEST(GZipDecompress, OutputIsBounded) {
  // A small stream that inflates past the cap: refused without holding it all.
  auto out = GZipDecompress(testkit::Gzip(std::string(kGZipMaxOutput + 1, '0')));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err().Message(), "gzip: output exceeds 67108864 bytes");
  EXPECT_TRUE(GZipDecompress(testkit::Gzip(std::string(kGZipMaxOutput, '0'))).ok());
}

}  // namespace
}  // namespace exchange
