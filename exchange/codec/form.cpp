// Encoding of sorted request forms.
#include "exchange/codec/form.h"

#include "exchange/codec/query.h"

namespace exchange {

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

}  // namespace exchange
