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
  // Short stems on purpose: APISEC, PRIVKEY, DB_PASS and MY_SECRET_TOKEN all
  // count, and a harmless name masked by mistake costs nothing.
  static const char* const kStems[] = {"SEC", "PASS", "KEY", "TOKEN", "PRIV", "MNEMONIC"};
  for (const char* stem : kStems) {
    if (upper.find(stem) != std::string::npos) return true;
  }
  return false;
}

}  // namespace logging
