// The text the fake Binance checks signatures against.
#include "testkit/binance/sign.h"

namespace testkit {

namespace {

// Splits at '&' and drops the pairs named "signature", keeping the rest as sent.
std::string WithoutSignature(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.substr(0, pair.find('=')) == "signature") continue;
    if (!out.empty()) out += '&';
    out += pair;
  }
  return out;
}

}  // namespace

std::string SignedText(std::string_view query, std::string_view body) {
  return WithoutSignature(query) + WithoutSignature(body);
}

}  // namespace testkit
