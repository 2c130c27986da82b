// Huobi's request signatures, version 2: the HMAC-SHA256, under the API
// secret, of the method, the host, the path and the sorted, query-escaped
// parameters (the access key, method, version and time stamp among them),
// in standard Base64. REST calls carry it in their query as "Signature";
// the private streams send it in their "auth" request.
//
// Threads: the builders are set up by the wallet start and read by every
// signed call; `lock_` guards their fields.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/base/rest_call.h"
#include "exchange/codec/form.h"
#include "exchange/model/json.h"

namespace exchange::huobi {

// "2021-11-05T08:03:09": the time in UTC to the second.
std::string SignTime(Time t);

class Signer {
 public:
  void Init(std::string key) { key_ = std::move(key); }
  // The Base64 signature of method, host, path and the encoded parameters;
  // empty when any of them is empty.
  std::string Sign(std::string_view method, std::string_view host, std::string_view path,
                   std::string_view parameters) const;

 private:
  std::string key_;
};

class PrivateURLBuilder {
 public:
  void Init(const std::string& access_key, const std::string& secret_key, const std::string& host);
  // The signed address "https://host/path?query&Signature=...", with the
  // local clock or a given time.
  std::string Build(std::string_view method, const std::string& path, const Form& values) const;
  std::string BuildWithTime(std::string_view method, const std::string& path, Time time,
                            const Form& values) const;
  // The signed query alone (everything after "?").
  std::string SignedQuery(std::string_view method, const std::string& path, Time time,
                          const Form& values) const;
  std::string Host() const;

 private:
  mutable std::mutex lock_;  // guards every field below
  std::string host_;
  std::string akKey_, akValue_, smKey_, smValue_, svKey_, svValue_, tKey_;
  Signer signer_;
};

class WebSocketV2RequestBuilder {
 public:
  // The spot stream's names ("accessKey", "signatureVersion" "2.1", ...).
  void InitSpot(const std::string& access_key, const std::string& secret_key,
                const std::string& host, const std::string& path);
  // The contract stream's names ("AccessKeyId", "SignatureVersion" "2", ...).
  void InitSwap(const std::string& access_key, const std::string& secret_key,
                const std::string& host, const std::string& path);
  // The "auth" request as JSON text.
  std::string BuildSpot(Time time) const;
  std::string BuildSwap(Time time) const;

 private:
  // The encoded parameters and their signature.
  std::pair<std::string, std::string> Signed(const std::string& stamp) const;

  mutable std::mutex lock_;  // guards every field below
  std::string akKey_, akValue_, smKey_, smValue_, svKey_, svValue_, tKey_, host_, path_;
  Signer signer_;
};

// The signature of RestCaller's requests: the request's own parameters and
// the signing ones in the query, then "Signature".
class RestSigner : public base::Signer {
 public:
  RestSigner(const PrivateURLBuilder& builder, const std::function<Time()>& now)
      : builder_(builder), now_(now) {}
  Error Sign(base::RestRequest& request) override;
  std::vector<std::string> SecretParams() const override { return {"Signature"}; }

 private:
  const PrivateURLBuilder& builder_;
  const std::function<Time()>& now_;
};

}  // namespace exchange::huobi
