// Gate's version-4 signatures. A REST request is signed with the lower-case
// hex HMAC-SHA512, under the API secret, of five lines: method, path, query
// (empty when none), the hex SHA-512 of the body (of nothing when empty) and
// the Unix time in whole seconds; the API key, the signature and the time go
// in the KEY, SIGN and Timestamp headers. A private-channel subscription is
// signed over "channel=<channel>&event=<event>&time=<seconds>".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/credentials.h"
#include "exchange/base/rest_call.h"
#include "exchange/model/json.h"

namespace exchange::gate {

std::string Sha512Hex(std::string_view data);
std::string HmacSha512Hex(std::string_view key, std::string_view data);

// The text a REST signature covers.
std::string SignText(std::string_view method, std::string_view path, std::string_view query,
                     std::string_view body, int64_t seconds);

// The KEY, SIGN and Timestamp headers of one request.
std::map<std::string, std::string> SignHeaders(const base::Keys& keys, Time now,
                                               std::string_view method, std::string_view path,
                                               std::string_view query, std::string_view body);

// A signed subscription of a private channel:
// {"time", "channel", "event", "auth": {"method", "KEY", "SIGN"}, "payload"}.
nlohmann::json SignChannel(const base::Keys& keys, Time now, const std::string& channel,
                           const std::string& event, const std::vector<std::string>& payload);

class Signer : public base::Signer {
 public:
  Signer(const base::Credentials& keys, const std::function<Time()>& now)
      : keys_(keys), now_(now) {}
  // Signs the path, the query and the body exactly as they are sent.
  Error Sign(base::RestRequest& request) override;
  std::vector<std::string> SecretHeaders() const override { return {"KEY", "SIGN"}; }
  std::vector<std::string> SecretParams() const override { return {"KEY", "SIGN"}; }

 private:
  const base::Credentials& keys_;
  const std::function<Time()>& now_;
};

}  // namespace exchange::gate
