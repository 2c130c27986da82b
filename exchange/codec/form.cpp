// Encoding of sorted request forms.
#include "exchange/codec/form.h"

#include "exchange/codec/query.h"

namespace exchange {

std::string EncodeForm(const Form& form) {
  return EncodeQuery(QueryPairs(form.begin(), form.end()));
}

}  // namespace exchange
