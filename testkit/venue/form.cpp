// Form decoding shared by every fake venue.
#include "testkit/venue/form.h"

#include "exchange/codec/query.h"
#include "testkit/server.h"

namespace testkit {

// A malformed escape is kept as it was sent: the fake reads what a client
// meant, the signature check works on the raw text anyway.
std::string PercentDecode(std::string_view text) {
  return exchange::QueryUnescape(text).value_or(std::string(text));
}

void Form::Append(std::string_view text) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    pairs_.emplace_back(PercentDecode(pair.substr(0, eq)), std::move(value));
  }
}

bool Form::Has(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return true;
  }
  return false;
}

std::string Form::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return "";
}

Form RequestForm(const Request& request) {
  Form params(request.query);
  std::string type = request.Header("Content-Type");
  if (type.find("x-www-form-urlencoded") != std::string::npos ||
      (request.method != "GET" && type.empty())) {
    params.Append(request.body);
  }
  return params;
}

}  // namespace testkit
