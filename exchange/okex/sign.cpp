// OKEx's request and stream-login signatures.
#include "exchange/okex/sign.h"

#include <ctime>

#include "exchange/codec/hmac.h"
#include "log/logger.h"

namespace exchange::okex {

std::string IsoMilli(Time t) {
  int64_t ms = UnixMilli(t);
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  std::time_t whole = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms - secs * 1000));
  return text;
}

std::string SignText(std::string_view secret, std::string_view prehash) {
  return HmacSha256Base64(secret, prehash);
}

std::map<std::string, std::string> SignHeaders(const base::Keys& keys, Time now,
                                               std::string_view method, std::string_view path,
                                               std::string_view body) {
  std::string timestamp = IsoMilli(now);
  std::string prehash = timestamp;
  prehash.append(method).append(path).append(body);
  return {{"OK-ACCESS-KEY", keys.apikey},
          {"OK-ACCESS-PASSPHRASE", keys.passphrase},
          {"OK-ACCESS-TIMESTAMP", timestamp},
          {"OK-ACCESS-SIGN", SignText(keys.secret, prehash)}};
}

std::pair<std::string, std::string> SignLogin(const base::Keys& keys, Time now) {
  std::string timestamp = std::to_string(UnixMilli(now) / 1000);
  return {timestamp, SignText(keys.secret, timestamp + "GET/users/self/verify")};
}

Error Signer::Sign(base::RestRequest& request) {
  for (auto& [name, value] :
       SignHeaders(keys_.Get(), now_(), request.method, request.Target(), request.body)) {
    request.header[name] = std::move(value);
  }
  return {};
}

}  // namespace exchange::okex
