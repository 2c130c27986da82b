// Message authentication codes with which connectors sign private requests.
#pragma once

#include <string>
#include <string_view>

namespace exchange {

// Lower-case hexadecimal HMAC-SHA256 of data under key.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// Standard Base64 (with padding) of the raw HMAC-SHA256 of data under key.
std::string HmacSha256Base64(std::string_view key, std::string_view data);

// Standard Base64 with padding.
std::string Base64(std::string_view data);

}  // namespace exchange
