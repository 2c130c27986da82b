// Encoding and signing of Binance's request forms.
#include "exchange/binance/form.h"

#include "exchange/hmac.h"
#include "exchange/query.h"

namespace exchange::binance {

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) out += '&';
    AppendQueryEscaped(name, out);
    out += '=';
    AppendQueryEscaped(value, out);
  }
  return out;
}

std::string SignForm(Form form, std::string_view secret) {
  form["signature"] = HmacSha256Hex(secret, EncodeForm(form));
  return EncodeForm(form);
}

}  // namespace exchange::binance
