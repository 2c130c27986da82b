// WOO's request signature: the sorted, form-encoded parameters followed by
// "|" and the timestamp in milliseconds, signed with HMAC-SHA256 under the
// API secret and sent in the "x-api-*" headers. The private stream's login
// signs "|" and its timestamp the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/base/credentials.h"
#include "exchange/base/rest_call.h"
#include "exchange/codec/form.h"

namespace exchange::woo {

// The signed text of a request: the encoded parameters, "|", the timestamp.
std::string SignedText(std::string_view encoded_params, int64_t timestamp_ms);
// Lower-case hexadecimal HMAC-SHA256 of the signed text.
std::string Signature(std::string_view secret, std::string_view encoded_params,
                      int64_t timestamp_ms);

// Signs a request's parameters: into the query of a GET, into the form body
// of every other method; the signed text is exactly what is sent.
class Signer : public base::Signer {
 public:
  explicit Signer(const base::Credentials& keys) : keys_(keys) {}
  Error Sign(base::RestRequest& request) override;
  std::vector<std::string> SecretHeaders() const override { return {"x-api-signature"}; }

 private:
  const base::Credentials& keys_;
};

}  // namespace exchange::woo
