// OKEx's request and stream-login signatures.
#include "exchange/okex/sign.h"

#include "exchange/codec/hmac.h"
#include "exchange/codec/iso_time.h"
#include "log/logger.h"

namespace exchange::okex {

std::string SignText(std::string_view secret, std::string_view prehash) {
  return HmacSha256Base64(secret, prehash);
}

std::map<std::string, std::string> SignHeaders(const base::Keys& keys, Time now,
                                               std::string_view method, std::string_view path,
                                               std::string_view body) {
  std::string timestamp = FormatIsoTime(now);  // UTC with milliseconds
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
