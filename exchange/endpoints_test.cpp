// Tests of endpoint overrides.
#include "exchange/endpoints.h"

#include <gtest/gtest.h>

namespace exchange {
namespace {

struct FakeConf {
  std::string BaseURL = "https://api.example.com";
  std::string MarketWs = "wss://stream.example.com";
};

TEST(Endpoints, OverridesFieldsAndRefusesBadInput) {
  FakeConf spot, futures;
  EndpointRegistry registry;
  registry.Add("xx-sp", {{"BaseURL", &spot.BaseURL}, {"MarketWs", &spot.MarketWs}});
  registry.Add("xx-uc", {{"BaseURL", &futures.BaseURL}});

  EXPECT_FALSE(registry.Apply(R"({"xx-sp": {"BaseURL": "http://127.0.0.1:1"}})"));
  EXPECT_EQ(spot.BaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(spot.MarketWs, "wss://stream.example.com");
  EXPECT_EQ(futures.BaseURL, "https://api.example.com");

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"yy-sp": {}})", R"(TARNWELL_ENDPOINTS: unknown exchange key "yy-sp")"},
      {R"({"xx-uc": {"BaseURL": "http://a", "NotifyWs": "ws://b"}})",
       R"(TARNWELL_ENDPOINTS: unknown field "NotifyWs" of xx-uc)"},
      {R"({"xx-uc": {"BaseURL": 5}})", "TARNWELL_ENDPOINTS: the value of xx-uc.BaseURL must be text"},
      {R"({"xx-uc": "http://a"})", "TARNWELL_ENDPOINTS: the entry of xx-uc must be a JSON object"},
      {"[]", "TARNWELL_ENDPOINTS must be a JSON object"},
      {"{", "TARNWELL_ENDPOINTS is not valid JSON"},
  };
  for (const auto& c : cases) {
    Error err = registry.Apply(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.error);
  }
  // A refused override changes nothing, not even its valid entries.
  EXPECT_EQ(futures.BaseURL, "https://api.example.com");
}

}  // namespace
}  // namespace exchange
