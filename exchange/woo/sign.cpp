// WOO's request signature.
#include "exchange/woo/sign.h"

#include <chrono>

#include "exchange/codec/hmac.h"
#include "exchange/model/json.h"

namespace exchange::woo {

std::string SignedText(std::string_view encoded_params, int64_t timestamp_ms) {
  std::string text(encoded_params);
  text += '|';
  text += std::to_string(timestamp_ms);
  return text;
}

std::string Signature(std::string_view secret, std::string_view encoded_params,
                      int64_t timestamp_ms) {
  return HmacSha256Hex(secret, SignedText(encoded_params, timestamp_ms));
}

Error Signer::Sign(base::RestRequest& request) {
  base::Keys keys = keys_.Get();
  if (keys.apikey.empty() || keys.secret.empty()) {
    return Error::New("appid/apikey/apisec is required");
  }
  int64_t ts = UnixMilli(std::chrono::system_clock::now());
  std::string form = request.params.empty() ? std::string() : EncodeForm(request.params);
  request.header["x-api-key"] = keys.apikey;
  request.header["x-api-timestamp"] = std::to_string(ts);
  request.header["x-api-signature"] = Signature(keys.secret, form, ts);
  if (request.method == "GET") {
    request.query = std::move(form);
  } else {
    request.body = std::move(form);
    request.content_type = "application/x-www-form-urlencoded";
  }
  return {};
}

}  // namespace exchange::woo
