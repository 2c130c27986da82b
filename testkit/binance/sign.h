// How the fake Binance checks signatures: the HMAC-SHA256 of the query text
// followed by the body text, with the "signature" pair taken out wherever it
// stands, in lower-case hex.
#pragma once

#include <string>
#include <string_view>

#include "exchange/codec/hmac.h"
#include "testkit/venue/form.h"

namespace testkit {

using exchange::HmacSha256Hex;

// The text a client signs: the query and then the body, each without its
// "signature" pair.
std::string SignedText(std::string_view query, std::string_view body);

}  // namespace testkit
