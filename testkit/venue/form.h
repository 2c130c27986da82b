// The parameters of a venue's REST request: application/x-www-form-urlencoded
// pairs of the query and of a form body, percent-decoded, in order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct Request;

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

// The query, then the body when it is a form: a declared form, or any body
// of a call other than GET that declares no type (clients that sign the body
// text often leave the type out).
Form RequestForm(const Request& request);

}  // namespace testkit
