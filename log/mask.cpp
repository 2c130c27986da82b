// Secret masking for log lines and print-outs.
#include "log/mask.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace logging {

bool IsSecretName(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static const char* const kWords[] = {"TOKEN",      "SECRET",   "PASSWORD",    "PASSWD",
                                       "PASSPHRASE", "MNEMONIC", "PRIVATE_KEY", "PRIKEY"};
  for (const char* word : kWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace logging
