// Binance's request signature.
#include "exchange/binance/sign.h"

#include <chrono>

#include "exchange/codec/hmac.h"
#include "exchange/model/json.h"

namespace exchange::binance {

std::string SignForm(Form form, std::string_view secret) {
  form["signature"] = HmacSha256Hex(secret, EncodeForm(form));
  return EncodeForm(form);
}

Error Signer::Sign(base::RestRequest& request) {
  base::Keys keys = keys_.Get();
  request.params["recvWindow"] = "10000";
  request.params["timestamp"] = std::to_string(UnixMilli(std::chrono::system_clock::now()));
  std::string form = SignForm(request.params, keys.secret);
  request.header["X-MBX-APIKEY"] = keys.apikey;
  if (request.method == "GET") {
    request.query = std::move(form);
  } else {
    request.body = std::move(form);
    request.content_type = "application/x-www-form-urlencoded";
  }
  return {};
}

}  // namespace exchange::binance
