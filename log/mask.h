// Secret masking for log lines and print-outs.
//
// API secrets, passphrases, private keys, signatures, withdrawal passwords and
// codes, mnemonics and tokens never appear in the clear: every print of one
// goes through Mask, which shows neither the characters nor the length.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// "******" for any non-empty secret; the empty text stays empty so that a
// missing secret is still visible as missing.
inline std::string Mask(std::string_view secret) { return secret.empty() ? "" : "******"; }

// Whether an environment variable's name says that its value is a secret.
bool IsSecretName(std::string_view name);

}  // namespace logging
