// dYdX's API-key signature: URL-safe Base64 (with padding) of the
// HMAC-SHA256, keyed with the decoded API secret, of timestamp + method +
// request path (with its query) + body, sent with the key, the timestamp and
// the passphrase in the four DYDX-* headers. The account stream's
// subscription signs timestamp + "GET" + "/ws/accounts" the same way.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/credentials.h"
#include "exchange/base/rest_call.h"
#include "exchange/model/json.h"

namespace exchange::dydx {

// The signature of one message under the decoded secret.
std::string SignMessage(std::string_view secret, std::string_view message);

// The headers of a signed request at `now`.
std::map<std::string, std::string> SignHeaders(const base::Keys& keys, Time now,
                                               std::string_view method, std::string_view path,
                                               std::string_view body);

class Signer : public base::Signer {
 public:
  Signer(const base::Credentials& keys, const std::function<Time()>& now)
      : keys_(keys), now_(now) {}
  // Signs the path with its query and the body exactly as they are sent.
  Error Sign(base::RestRequest& request) override;
  std::vector<std::string> SecretHeaders() const override {
    return {"DYDX-PASSPHRASE", "DYDX-SIGNATURE"};
  }
  // The order body's StarkEx signature.
  std::vector<std::string> SecretParams() const override { return {"signature", "passphrase"}; }

 private:
  const base::Credentials& keys_;
  const std::function<Time()>& now_;
};

}  // namespace exchange::dydx
