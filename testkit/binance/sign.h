// How the fake Binance reads request forms and checks their signatures: the
// HMAC-SHA256 of the query text followed by the body text, with the
// "signature" pair taken out wherever it stands, in lower-case hex.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/codec/hmac.h"

namespace testkit {

// The pairs of an application/x-www-form-urlencoded text, percent-decoded, in order.
class Form {
 public:
  Form() = default;
  explicit Form(std::string_view text) { Append(text); }
  void Append(std::string_view text);

  bool Has(std::string_view name) const;
  // The first value of `name`; empty if absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

std::string PercentDecode(std::string_view text);

using exchange::HmacSha256Hex;

// The text a client signs: the query and then the body, each without its
// "signature" pair.
std::string SignedText(std::string_view query, std::string_view body);

}  // namespace testkit
