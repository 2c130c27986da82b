// dYdX's request and account-stream signatures.
#include "exchange/dydx/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "exchange/dydx/dydx.h"
#include "exchange/codec/iso_time.h"

namespace exchange::dydx {

std::string SignMessage(std::string_view secret, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  return EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::map<std::string, std::string> SignHeaders(const base::Keys& keys, Time now,
                                               std::string_view method, std::string_view path,
                                               std::string_view body) {
  std::string timestamp = FormatIsoTime(now);
  std::string message = timestamp;
  message.append(method).append(path).append(body);
  return {{"DYDX-SIGNATURE", SignMessage(keys.secret, message)},
          {"DYDX-API-KEY", keys.apikey},
          {"DYDX-TIMESTAMP", timestamp},
          {"DYDX-PASSPHRASE", keys.passphrase}};
}

Error Signer::Sign(base::RestRequest& request) {
  base::Keys keys = keys_.Get();
  if (keys.apikey.empty()) return Error::New("apikey/apipass/apisec is required");
  if (request.query.empty() && !request.params.empty()) request.query = EncodeForm(request.params);
  for (auto& [name, value] :
       SignHeaders(keys, now_(), request.method, request.Target(), request.body)) {
    request.header[name] = std::move(value);
  }
  return {};
}

std::map<std::string, std::string> DYDX::SignRequest(const std::string& method,
                                                     const std::string& path,
                                                     const std::string& body) const {
  return SignHeaders(keys_.Get(), Now(), method, path, body);
}

Json DYDX::SignWS() const {
  base::Keys keys = keys_.Get();
  std::string timestamp = FormatIsoTime(Now());
  return Json{{"signature", SignMessage(keys.secret, timestamp + "GET" + Conf.NotifyQuery)},
              {"apiKey", keys.apikey},
              {"timestamp", timestamp},
              {"passphrase", keys.passphrase}};
}

}  // namespace exchange::dydx
