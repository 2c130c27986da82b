// The signed request form of Binance: parameters sorted by name and
// percent-encoded, signed with HMAC-SHA256 under the API secret.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "exchange/hmac.h"

namespace exchange::binance {

using Form = std::map<std::string, std::string>;  // sorted by name, as the encoding wants

// "a=1&b=x+y": names and values query-escaped, pairs in name order.
std::string EncodeForm(const Form& form);

// The form with "signature" added (the HMAC of its encoding), encoded again,
// so the signature stands in its sorted place.
std::string SignForm(Form form, std::string_view secret);

}  // namespace exchange::binance
