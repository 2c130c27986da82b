// OKEx's request signature: Base64 of the HMAC-SHA256, under the API secret,
// of timestamp + method + request path (with its query) + body, sent with the
// API key, the passphrase and the timestamp in the four OK-ACCESS headers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/base/credentials.h"
#include "exchange/base/rest_call.h"
#include "exchange/model/json.h"

namespace exchange::okex {

// The signature of one prehash text.
std::string SignText(std::string_view secret, std::string_view prehash);

// The headers of a signed request.
std::map<std::string, std::string> SignHeaders(const base::Keys& keys, Time now,
                                               std::string_view method, std::string_view path,
                                               std::string_view body);

// The stream login's timestamp (whole seconds since the epoch) and signature
// over timestamp + "GET/users/self/verify".
std::pair<std::string, std::string> SignLogin(const base::Keys& keys, Time now);

class Signer : public base::Signer {
 public:
  Signer(const base::Credentials& keys, const std::function<Time()>& now)
      : keys_(keys), now_(now) {}
  // Signs the path with its query and the body exactly as they are sent.
  Error Sign(base::RestRequest& request) override;
  std::vector<std::string> SecretHeaders() const override {
    return {"OK-ACCESS-KEY", "OK-ACCESS-PASSPHRASE", "OK-ACCESS-SIGN"};
  }
  std::vector<std::string> SecretParams() const override {
    return {"apiKey", "passphrase", "sign"};
  }

 private:
  const base::Credentials& keys_;
  const std::function<Time()>& now_;
};

}  // namespace exchange::okex
