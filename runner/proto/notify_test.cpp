// Tests of the notify and hook handlers and of query encoding.
#include "runner/proto/notify.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace runner {
namespace {

struct Queued {
  int code;  // the reply's "code"
  int type;  // type of the queued message, 0 when nothing was queued
  std::string key;
  std::string value;
};

Queued Call(const HttpHandler& handler, MessageImpl& queue, HttpRequest request) {
  HttpResponse response;
  handler(request, response);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.at(0).second, "application/json;charset=UTF-8");
  auto reply = nlohmann::json::parse(response.body);
  Queued queued{reply.at("code").get<int>(), 0, "", ""};
  if (queued.code != 0) {
    EXPECT_TRUE(reply.at("message").is_string());
  }
  if (queue.Size() > 0) {
    Message message;
    queue.TryPop(message);
    queued.type = message.type();
    queued.key = message.key();
    queued.value = message.value();
  }
  return queued;
}

TEST(Notify, RequestsBecomeMessages) {
  struct Case {
    const char* name;
    HttpRequest request;
    Queued want;
  } cases[] = {
      {"get", {"GET", "/notify", "key=a&value=b", {}, ""}, {0, 100, "a", "b"}},
      {"get without parameters", {"GET", "/notify", "", {}, ""}, {0, 100, "", ""}},
      {"get with escapes",
       {"GET", "/notify", "key=a+b&value=%E2%82%AC", {}, ""},
       {0, 100, "a b", "€"}},
      {"post forces type",
       {"POST", "/notify", "", {}, R"({"type": 5, "key": "k", "value": "v", "x": 1})"},
       {0, 100, "k", "v"}},
      {"post empty body", {"POST", "/notify", "", {}, ""}, {1100, 0, "", ""}},
      {"post bad json", {"POST", "/notify", "", {}, "{"}, {1100, 0, "", ""}},
      {"post wrong member type", {"POST", "/notify", "", {}, R"({"key": 1})"}, {1100, 0, "", ""}},
      {"post array", {"PUT", "/notify", "", {}, "[]"}, {1100, 0, "", ""}},
      {"post not utf-8", {"POST", "/notify", "", {}, "{\"key\": \"\xff\"}"}, {1100, 0, "", ""}},
  };
  for (auto& c : cases) {
    MessageImpl queue;
    Queued got = Call(NotifyH(queue), queue, c.request);
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.type, c.want.type) << c.name;
    EXPECT_EQ(got.key, c.want.key) << c.name;
    EXPECT_EQ(got.value, c.want.value) << c.name;
  }
}

TEST(Hook, RequestsBecomeMessages) {
  struct Case {
    const char* name;
    HttpRequest request;
    Queued want;
  } cases[] = {
      {"get sorts the query",
       {"GET", "/hook/x", "b=2&a=1", {}, ""},
       {0, 200, "/hook/x", "a=1&b=2"}},
      {"get re-encodes",
       {"GET", "/hook", "z=a b&a=%2F&a=1;x=2&bad=%zz", {}, ""},
       {0, 200, "/hook", "a=%2F&z=a+b"}},
      {"post keeps the body", {"POST", "/hook/x", "", {}, "hello"}, {0, 200, "/hook/x", "hello"}},
      {"binary body refused",
       {"POST", "/hook/x", "", {}, std::string("\x00\xfe", 2)},
       {1100, 0, "", ""}},
  };
  for (auto& c : cases) {
    MessageImpl queue;
    Queued got = Call(HookH(queue), queue, c.request);
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.type, c.want.type) << c.name;
    EXPECT_EQ(got.key, c.want.key) << c.name;
    EXPECT_EQ(got.value, c.want.value) << c.name;
  }
}

TEST(RequireToken, OnlyRequestsWithTheTokenGetThrough) {
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    std::string query_seen;  // what the handler got as query; "-" when not called
  } cases[] = {
      {"bearer header",
       {"GET", "/hook", "b=2", {{"authorization", "Bearer s3cret"}}, ""},
       200,
       "b=2"},
      {"query parameter, taken out", {"GET", "/hook", "token=s3cret&b=2", {}, ""}, 200, "b=2"},
      {"escaped query parameter", {"GET", "/hook", "token=s3%63ret", {}, ""}, 200, ""},
      {"no token", {"GET", "/hook", "b=2", {}, ""}, 401, "-"},
      {"wrong token", {"GET", "/hook", "token=s3cre", {}, ""}, 401, "-"},
      {"longer token", {"GET", "/hook", "token=s3cretx", {}, ""}, 401, "-"},
      {"other scheme", {"GET", "/hook", "", {{"Authorization", "Basic s3cret"}}, ""}, 401, "-"},
      {"empty bearer", {"GET", "/hook", "", {{"Authorization", "Bearer "}}, ""}, 401, "-"},
  };
  for (const auto& c : cases) {
    std::string seen = "-";
    HttpHandler guarded = RequireToken("s3cret", [&](const HttpRequest& r, HttpResponse& w) {
      seen = r.query;
      w.body = "ok";
    });
    HttpResponse response;
    guarded(c.request, response);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(seen, c.query_seen) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(nlohmann::json::parse(response.body).at("code"), 401) << c.name;
      EXPECT_EQ(response.body.find("s3cret"), std::string::npos);
    }
  }
  // Without a token every request gets through unchanged.
  std::string seen;
  RequireToken("", [&](const HttpRequest& r, HttpResponse&) { seen = r.query; })(
      {"GET", "/hook", "token=x&b=2", {}, ""}, *std::make_unique<HttpResponse>());
  EXPECT_EQ(seen, "token=x&b=2");
}

}  // namespace
}  // namespace runner
