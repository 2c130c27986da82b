// Fuzzes the HTTP service's request handling without a socket: a request
// goes through the service's filters and routes to the "/notify" and
// "/hook" handlers, with and without a webhook token, as the host mounts
// them. Input: a flags byte (method, token, Origin header), then lines for
// the path, the query and the Authorization header; the rest is the body.
// What must hold: every answer is 200 or 401 with a JSON body whose code
// says what happened; exactly one message is queued for code 0 and none
// otherwise; a hook message is keyed by the path and carries a query in its
// standard form, never the token it was admitted with.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "exchange/codec/query.h"
#include "fuzz/fuzz_check.h"
#include "runner/http_service.h"
#include "runner/proto/message.h"
#include "runner/proto/notify.h"

namespace {

using fuzzing::Check;

constexpr const char* kToken = "s3cret";

struct Host {
  explicit Host(const std::string& token) {
    http.Handle("/notify", runner::RequireToken(token, runner::NotifyH(queue)));
    http.Handle("/hook", runner::RequireToken(token, runner::HookH(queue)));
  }
  runner::MessageImpl queue;
  runner::HttpService http;
};

std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

bool HasToken(const std::string& query) {
  for (const auto& [name, value] : exchange::ParseQuery(query)) {
    if (name == "token") return true;
  }
  return false;
}

void CheckQueued(const runner::HttpRequest& request, bool token_host, const runner::Message& m) {
  bool notify = request.path.find("/notify") != std::string::npos;
  Check(m.type() == (notify ? runner::kNotifyMessageType : runner::kHookMessageType),
        "message type", request.path);
  if (notify) return;
  Check(m.key() == request.path, "hook key is not the path", m.key());
  if (request.method != "GET") {
    Check(m.value() == request.body, "hook value is not the body", m.value());
    return;
  }
  Check(exchange::EncodeQuery(exchange::ParseQuery(m.value())) == m.value(),
        "hook query is not in its standard form", m.value());
  // Without a token configured, "token" is a parameter like any other.
  if (token_host) Check(!HasToken(m.value()), "hook query still holds the token", m.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (fuzzing::QuietLogs(), true);
  static Host open_host("");
  static Host token_host(kToken);
  (void)quiet;
  if (size < 1) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PUT", "OPTIONS"};
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  runner::HttpRequest request;
  request.method = kMethods[flags & 3];
  request.path = NextLine(rest);
  request.query = NextLine(rest);
  if (std::string_view auth = NextLine(rest); !auth.empty()) {
    request.headers.emplace_back("Authorization", std::string(auth));
  }
  if (flags & 8) request.headers.emplace_back("Origin", "https://example.com");
  request.body = rest;
  Host& host = flags & 4 ? token_host : open_host;

  runner::HttpResponse response = host.http.Dispatch(request);
  runner::Message queued;
  bool got = host.queue.TryPop(queued);
  runner::Message extra;
  Check(!host.queue.TryPop(extra), "more than one message queued");
  Check(response.status == 200 || response.status == 401, "status",
        std::to_string(response.status));
  if (response.body.empty()) {
    Check(!got, "message queued without an answer");
    return 0;
  }
  nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
  Check(answer.is_object() && answer["code"].is_number_integer(), "answer", response.body);
  int code = answer["code"].get<int>();
  Check(code == 0 || code == runner::kBadRequestCode || code == 401, "code", response.body);
  Check((code == 401) == (response.status == 401), "401 answer with status 200", response.body);
  Check(got == (code == 0), "queued message does not match the answer", response.body);
  if (got) CheckQueued(request, &host == &token_host, queued);
  return 0;
}
