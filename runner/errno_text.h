// The platform's text of an errno value, in the lower-case form the host's
// messages use ("address already in use").
#pragma once

#include <cctype>
#include <cstring>
#include <string>

namespace runner {

inline std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace runner
