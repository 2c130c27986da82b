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

// Whether a name (of an environment variable, an option or a configuration
// member) says that its value is a secret: it contains SEC, PASS, KEY, TOKEN,
// PRIV or MNEMONIC, in any case.
bool IsSecretName(std::string_view name);

}  // namespace logging
