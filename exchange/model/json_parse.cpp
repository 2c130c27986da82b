// The check that decides whether a parsed number may stay a double.
#include "exchange/model/json_parse.h"

#include <cctype>
#include <cstdlib>

namespace exchange::json_detail {
namespace {

// Significant digits and the decimal exponent of the last one, for a JSON
// number text; false when the text is not a plain JSON number.
bool Shape(std::string_view text, int& digits, long& exponent) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int significant = 0, trailing_zeros = 0, fraction = 0;
  bool seen_nonzero = false, in_fraction = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (in_fraction) ++fraction;
    if (c != '0') seen_nonzero = true;
    if (!seen_nonzero) continue;
    ++significant;
    trailing_zeros = c == '0' ? trailing_zeros + 1 : 0;
  }
  long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::string tail(text.substr(i + 1));
    if (tail.size() > 6) return false;  // far beyond a double's range either way
    exp = std::strtol(tail.c_str(), nullptr, 10);
  }
  digits = significant - trailing_zeros;
  exponent = exp - fraction + trailing_zeros;
  return true;
}

}  // namespace

bool DoubleKeepsText(double value, std::string_view text) {
  int digits = 0;
  long exponent = 0;
  if (!Shape(text, digits, exponent)) return false;
  if (digits == 0) return true;  // zero
  // Up to 15 significant digits survive a round trip through a double, as
  // long as the value is well inside the normal range.
  if (digits <= 15 && exponent > -290 && exponent + digits < 290) return true;
  auto original = Decimal::Parse(text);
  auto shortest = Decimal::Parse(nlohmann::json(value).dump());
  return original.ok() && shortest.ok() && *original == *shortest;
}

}  // namespace exchange::json_detail
