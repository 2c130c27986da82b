// gzip decompression of exchange frames.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "exchange/model/error.h"

namespace exchange {

// The most bytes GZipDecompress gives; a stream inflating to more is refused,
// so a hostile frame cannot make us allocate without bound.
inline constexpr size_t kGZipMaxOutput = 64 << 20;

// Decompresses a complete gzip stream (members may follow one another). A
// truncated or corrupt stream, or one inflating past kGZipMaxOutput, gives an
// error. The result's capacity leaves at least 64 spare bytes after its end,
// so it can be handed to a JSON parser that reads ahead without copying.
Result<std::string> GZipDecompress(std::string_view data);

}  // namespace exchange
