// HTTP handlers that turn outside requests into queued messages for the worker.
#include "runner/proto/notify.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <array>
#include <nlohmann/json.hpp>
#include <sstream>

namespace runner {
namespace {

using nlohmann::json;

void ReplyJSON(HttpResponse& response, const json& body) {
  response.status = 200;
  response.SetHeader("Content-Type", "application/json;charset=UTF-8");
  // Decoder messages may quote the bad input, which need not be valid UTF-8.
  response.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string QueryValue(const std::string& query, const std::string& name) {
  for (const auto& [key, value] : ParseQuery(query)) {
    if (key == name) return value;
  }
  return "";
}

// Reads {"type": number, "key": text, "value": text} (all optional, others
// ignored) from the first JSON value of the body.
std::string DecodeNotifyBody(const std::string& body, Message& message) {
  json value;
  try {
    std::istringstream in(body);
    in >> value;
  } catch (const json::exception& e) {
    return e.what();
  }
  if (value.is_null()) return "";
  if (!value.is_object())
    return "json: cannot unmarshal " + std::string(value.type_name()) + " into a notify message";
  auto text_member = [&](const char* name, std::string& out) -> std::string {
    auto found = value.find(name);
    if (found == value.end() || found->is_null()) return "";
    if (!found->is_string()) {
      return std::string("json: cannot unmarshal ") + found->type_name() + " into field " + name +
             " of type string";
    }
    out = found->get<std::string>();
    return "";
  };
  if (auto found = value.find("type");
      found != value.end() && !found->is_null() && !found->is_number()) {
    return std::string("json: cannot unmarshal ") + found->type_name() +
           " into field type of type int32";
  }
  std::string key, text;
  if (std::string err = text_member("key", key); !err.empty()) return err;
  if (std::string err = text_member("value", text); !err.empty()) return err;
  message.set_key(key);
  message.set_value(text);
  return "";
}

// Protocol-buffer texts must be UTF-8: a message that is not would break the
// stream of whichever worker receives it, so it is refused at the door.
bool ValidUTF8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = c < 0x80           ? 0
                   : (c >> 5) == 0x6  ? 1
                   : (c >> 4) == 0xe  ? 2
                   : (c >> 3) == 0x1e ? 3
                                      : 9;
    if (extra == 9 || i + extra >= text.size()) return false;
    uint32_t code = extra == 0 ? c : c & (0x3f >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Queues the message and replies, or refuses a message that cannot travel.
void Deliver(MessageImpl& queue, Message message, HttpResponse& response) {
  if (!ValidUTF8(message.key()) || !ValidUTF8(message.value())) {
    ReplyJSON(response, {{"code", kBadRequestCode}, {"message", "message is not valid UTF-8"}});
    return;
  }
  queue.Notify(std::move(message));
  ReplyJSON(response, {{"code", 0}});
}

using Digest = std::array<unsigned char, 32>;

Digest Sha256(std::string_view text) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Digests of equal length compared in constant time: neither the token's
// characters nor its length show in the answer's timing.
bool SameToken(const Digest& want, std::string_view given) {
  Digest got = Sha256(given);
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

std::string BearerToken(const HttpRequest& request) {
  static const std::string kScheme = "Bearer ";
  std::string value = request.Header("Authorization");
  if (value.size() <= kScheme.size() ||
      strncasecmp(value.c_str(), kScheme.c_str(), kScheme.size()) != 0) {
    return "";
  }
  return value.substr(kScheme.size());
}

}  // namespace

HttpHandler RequireToken(std::string token, HttpHandler handler) {
  if (token.empty()) return handler;
  return [want = Sha256(token), handler = std::move(handler)](const HttpRequest& request,
                                                              HttpResponse& response) {
    bool admitted = false;
    exchange::QueryPairs kept;
    for (auto& [name, value] : ParseQuery(request.query)) {
      if (name == "token") {
        admitted = admitted || SameToken(want, value);
      } else {
        kept.emplace_back(std::move(name), std::move(value));
      }
    }
    if (std::string bearer = BearerToken(request); !bearer.empty()) {
      admitted = admitted || SameToken(want, bearer);
    }
    if (!admitted) {
      ReplyJSON(response, {{"code", 401}, {"message", "missing or wrong token"}});
      response.status = 401;
      response.SetHeader("WWW-Authenticate", "Bearer");
      return;
    }
    HttpRequest admitted_request = request;
    admitted_request.query = EncodeQuery(std::move(kept));
    handler(admitted_request, response);
  };
}

HttpHandler NotifyH(MessageImpl& queue) {
  return [&queue](const HttpRequest& request, HttpResponse& response) {
    Message message;
    if (request.method == "GET") {
      message.set_key(QueryValue(request.query, "key"));
      message.set_value(QueryValue(request.query, "value"));
    } else if (std::string err = DecodeNotifyBody(request.body, message); !err.empty()) {
      ReplyJSON(response, {{"code", kBadRequestCode}, {"message", err}});
      return;
    }
    // Whatever the body said, a notification has its own type.
    message.set_type(kNotifyMessageType);
    Deliver(queue, std::move(message), response);
  };
}

HttpHandler HookH(MessageImpl& queue) {
  return [&queue](const HttpRequest& request, HttpResponse& response) {
    Message message;
    message.set_type(kHookMessageType);
    message.set_key(request.path);
    message.set_value(request.method == "GET" ? EncodeQuery(ParseQuery(request.query))
                                              : request.body);
    Deliver(queue, std::move(message), response);
  };
}

}  // namespace runner
