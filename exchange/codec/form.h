// Sorted request forms: parameters ordered by name and query-escaped, the way
// exchanges that sign a form's text want it.
#pragma once

#include <map>
#include <string>

namespace exchange {

using Form = std::map<std::string, std::string>;  // sorted by name, as the encoding wants

// "a=1&b=x+y": names and values query-escaped, pairs in name order.
std::string EncodeForm(const Form& form);

}  // namespace exchange
