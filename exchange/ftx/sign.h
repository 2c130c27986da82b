// FTX's request signature: the lower-case hexadecimal HMAC-SHA256, under the
// API secret, of timestamp (milliseconds) + method + request path (with its
// query) + body, sent with the API key and the timestamp in the FTX-KEY,
// FTX-TS and FTX-SIGN headers. The stream login signs the timestamp followed
// by "websocket_login" the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/credentials.h"
#include "exchange/base/rest_call.h"
#include "exchange/model/json.h"

namespace exchange::ftx {

// The signed text of a request.
std::string SignedText(int64_t ts, std::string_view method, std::string_view path,
                       std::string_view body);
std::string Signature(std::string_view secret, std::string_view text);

// The headers of a signed request.
std::map<std::string, std::string> SignHeaders(const base::Keys& keys, int64_t ts,
                                               std::string_view method, std::string_view path,
                                               std::string_view body);

// The stream login's signature of a timestamp.
std::string LoginSignature(std::string_view secret, int64_t ts);

class Signer : public base::Signer {
 public:
  Signer(const base::Credentials& keys, const std::function<Time()>& now)
      : keys_(keys), now_(now) {}
  // Signs the path with its query and the body exactly as they are sent.
  Error Sign(base::RestRequest& request) override;
  std::vector<std::string> SecretHeaders() const override { return {"FTX-SIGN"}; }
  std::vector<std::string> SecretParams() const override { return {"password", "code"}; }

 private:
  const base::Credentials& keys_;
  const std::function<Time()>& now_;
};

}  // namespace exchange::ftx
