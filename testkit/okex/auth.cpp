// The fake OKEx's checks of signed requests and of the private stream's
// login, with OKEx's codes.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "exchange/codec/hmac.h"
#include "testkit/okex/fake.h"

namespace testkit {

using OJson = nlohmann::ordered_json;

namespace {

constexpr int64_t kWindowMs = 30000;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2020-12-08T09:08:57.715Z" as Unix milliseconds.
std::optional<int64_t> ParseIso(const std::string& text) {
  int y, mo, d, h, mi, s, ms;
  char z = 0;
  if (text.size() != 24 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &z) != 8 ||
      z != 'Z') {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

bool Stale(int64_t ms) { return std::llabs(WallMs() - ms) > kWindowMs; }

}  // namespace

std::optional<Reply> FakeOKEx::Authenticate(const Request& request, std::string& account) const {
  const std::string key = request.Header("OK-ACCESS-KEY");
  const std::string passphrase = request.Header("OK-ACCESS-PASSPHRASE");
  const std::string sign = request.Header("OK-ACCESS-SIGN");
  const std::string timestamp = request.Header("OK-ACCESS-TIMESTAMP");
  if (key.empty()) return Error(401, "50103", "Request header \"OK-ACCESS-KEY\" cannot be empty.");
  if (passphrase.empty()) {
    return Error(401, "50104", "Request header \"OK-ACCESS-PASSPHRASE\" cannot be empty.");
  }
  if (sign.empty())
    return Error(401, "50106", "Request header \"OK-ACCESS-SIGN\" cannot be empty.");
  if (timestamp.empty()) {
    return Error(401, "50107", "Request header \"OK-ACCESS-TIMESTAMP\" cannot be empty.");
  }
  std::optional<std::string> secret = venue_.Secret(key);
  if (!secret) return Error(401, "50111", "Invalid OK-ACCESS-KEY");
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = passphrases_.find(key);
    if (it == passphrases_.end() || it->second != passphrase) {
      return Error(401, "50105", "Request header \"OK-ACCESS-PASSPHRASE\" incorrect.");
    }
  }
  auto ms = ParseIso(timestamp);
  if (!ms) return Error(401, "50112", "Invalid OK-ACCESS-TIMESTAMP");
  if (Stale(*ms)) return Error(401, "50102", "Timestamp request expired");
  std::string prehash = timestamp + request.method + request.target + request.body;
  if (exchange::HmacSha256Base64(*secret, prehash) != sign) {
    return Error(401, "50113", "Invalid Sign");
  }
  account = key;
  return std::nullopt;
}

void FakeOKEx::Private(const std::string& method, const std::string& path, Venue::Route route) {
  venue_.Serve(
      method, path,
      [this](const Request& request, const Form&, std::string& account) {
        return Authenticate(request, account);
      },
      std::move(route));
}

void FakeOKEx::OnPrivateFrame(WsPeer& peer, const std::string& frame) {
  if (frame == "ping") {
    peer.Send("pong");
    return;
  }
  const std::string conn_id = "p" + std::to_string(peer.Id());
  auto error = [&](const std::string& code, const std::string& msg) {
    peer.Send(OJson{{"event", "error"}, {"code", code}, {"msg", msg}, {"connId", conn_id}}.dump());
  };
  OJson command = OJson::parse(frame, nullptr, false);
  if (command.is_discarded() || !command.is_object())
    return error("60012", "Invalid request: " + frame);
  std::string op = command.value("op", "");
  OJson args = command.value("args", OJson::array());
  if (op == "login") {
    if (!args.is_array() || args.size() != 1 || !args[0].is_object()) {
      return error("60013", "Invalid args");
    }
    const OJson& a = args[0];
    std::string key = a.value("apiKey", ""), passphrase = a.value("passphrase", "");
    std::string timestamp = a.value("timestamp", ""), sign = a.value("sign", "");
    std::optional<std::string> secret = venue_.Secret(key);
    if (!secret) return error("60005", "Invalid apiKey");
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = passphrases_.find(key);
      if (it == passphrases_.end() || it->second != passphrase) {
        return error("60024", "Wrong passphrase");
      }
    }
    int64_t secs = 0;
    try {
      secs = std::stoll(timestamp);
    } catch (const std::exception&) {
      return error("60004", "Invalid timestamp");
    }
    if (Stale(secs * 1000)) return error("60006", "Timestamp request expired");
    if (exchange::HmacSha256Base64(*secret, timestamp + "GET/users/self/verify") != sign) {
      return error("60007", "Invalid sign");
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      logins_[peer.Id()] = Login{key, {}};
      if (!answer_commands_) return;
    }
    peer.Send(OJson{{"event", "login"}, {"code", "0"}, {"msg", ""}, {"connId", conn_id}}.dump());
    return;
  }
  if (op != "subscribe" && op != "unsubscribe") return error("60019", "Invalid op: " + op);
  for (const OJson& arg : args) {
    std::string channel = arg.value("channel", "");
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = logins_.find(peer.Id());
      if (it == logins_.end()) {
        peer.Send(OJson{
            {"event", "error"}, {"code", "60011"}, {"msg", "Please log in"}, {"connId", conn_id}}
                      .dump());
        continue;
      }
      if (channel != "account" && channel != "positions" && channel != "orders") {
        peer.Send(OJson{
            {"event", "error"},
            {"code", "60018"},
            {"msg", "Wrong URL or channel:" + channel + " doesn't exist."},
            {"connId",
             conn_id}}.dump());
        continue;
      }
      if (op == "subscribe") {
        it->second.channels.insert(channel);
      } else {
        it->second.channels.erase(channel);
      }
      if (!answer_commands_) continue;
    }
    peer.Send(OJson{{"event", op}, {"arg", arg}, {"connId", conn_id}}.dump());
  }
}

}  // namespace testkit
