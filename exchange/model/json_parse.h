// Parsing JSON text without losing a number's value.
//
// nlohmann keeps a number with a fraction or an exponent as a binary double,
// which cannot hold every decimal an exchange may send ("0.12345678901234567891",
// 1e-30, an integer beyond 64 bits). ParseJSON keeps such a number as the JSON
// string of its original text, so every reader of decimals (which accepts
// texts and numbers alike) gets the exact value; a number a double does hold
// exactly stays a number, so documents re-written to JSON look as before.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "exchange/model/error.h"
#include "exchange/model/json.h"

namespace exchange {

namespace json_detail {

// True when the double read from `text` gives back the same decimal value:
// at most 15 significant digits and a modest exponent always do; anything
// else is compared through the exact decimal reader.
bool DoubleKeepsText(double value, std::string_view text);

template <class J>
class ExactSax : public nlohmann::detail::json_sax_dom_parser<J> {
  using Dom = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  explicit ExactSax(J& root) : Dom(root, false) {}

  bool number_float(typename J::number_float_t value, const typename J::string_t& text) {
    if (DoubleKeepsText(value, text)) return Dom::number_float(value, text);
    typename J::string_t copy = text;
    return Dom::string(copy);
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    message = error.what();
    return Dom::parse_error(position, token, error);
  }

  std::string message;
};

}  // namespace json_detail

// The document of a JSON text, numbers exact as above; a text that is not
// JSON gives nlohmann's parse error.
template <class J = Json>
Result<J> ParseJSON(std::string_view text) {
  J doc;
  json_detail::ExactSax<J> sax(doc);
  if (!J::sax_parse(text, &sax) || sax.is_errored()) return Error::New(sax.message);
  return doc;
}

}  // namespace exchange
