// FTX's request and stream-login signatures.
#include "exchange/ftx/sign.h"

#include "exchange/codec/hmac.h"

namespace exchange::ftx {

std::string SignedText(int64_t ts, std::string_view method, std::string_view path,
                       std::string_view body) {
  std::string text = std::to_string(ts);
  text.append(method).append(path).append(body);
  return text;
}

std::string Signature(std::string_view secret, std::string_view text) {
  return HmacSha256Hex(secret, text);
}

std::map<std::string, std::string> SignHeaders(const base::Keys& keys, int64_t ts,
                                               std::string_view method, std::string_view path,
                                               std::string_view body) {
  return {{"FTX-KEY", keys.apikey},
          {"FTX-TS", std::to_string(ts)},
          {"FTX-SIGN", Signature(keys.secret, SignedText(ts, method, path, body))}};
}

std::string LoginSignature(std::string_view secret, int64_t ts) {
  return Signature(secret, std::to_string(ts) + "websocket_login");
}

Error Signer::Sign(base::RestRequest& request) {
  base::Keys keys = keys_.Get();
  if (keys.apikey.empty() || keys.secret.empty()) return Error::New("apikey/apisec is required");
  if (request.query.empty() && !request.params.empty()) request.query = EncodeForm(request.params);
  for (auto& [name, value] :
       SignHeaders(keys, UnixMilli(now_()), request.method, request.Target(), request.body)) {
    request.header[name] = std::move(value);
  }
  return {};
}

}  // namespace exchange::ftx
