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

}  // namespace
}  // namespace runner
