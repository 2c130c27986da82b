// Binance's request signature: the sorted form, with the receive window and
// the timestamp, signed with HMAC-SHA256 under the API secret; the API key
// goes in the "X-MBX-APIKEY" header.
#pragma once

#include <string>
#include <string_view>

#include "exchange/base/credentials.h"
#include "exchange/base/rest_call.h"
#include "exchange/codec/form.h"

namespace exchange::binance {

// The form with "signature" added (the HMAC of its encoding), encoded again,
// so the signature stands in its sorted place.
std::string SignForm(Form form, std::string_view secret);

// Signs a request's parameters: into the query of a GET, into the form body
// of every other method.
class Signer : public base::Signer {
 public:
  explicit Signer(const base::Credentials& keys) : keys_(keys) {}
  Error Sign(base::RestRequest& request) override;
  std::vector<std::string> SecretHeaders() const override { return {"X-MBX-APIKEY"}; }
  std::vector<std::string> SecretParams() const override { return {"signature"}; }

 private:
  const base::Credentials& keys_;
};

}  // namespace exchange::binance
