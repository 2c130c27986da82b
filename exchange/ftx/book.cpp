// The FTX order book and its checksum.
#include "exchange/ftx/book.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace exchange::ftx {
namespace {

template <class Side>
void Set(Side& side, const BookLevel& level) {
  if (level.size.IsZero()) {
    side.erase(level.price);
    return;
  }
  std::string text = PythonFloatText(level.price);
  text += ':';
  text += PythonFloatText(level.size);
  side.insert_or_assign(level.price, typename Side::mapped_type{level.size, std::move(text)});
}

template <class Side>
std::vector<DepthLevel> Best(const Side& side, size_t levels) {
  std::vector<DepthLevel> out;
  out.reserve(std::min(levels, side.size()));
  for (auto it = side.begin(); it != side.end() && out.size() < levels; ++it) {
    out.push_back(DepthLevel{it->first, it->second.size});
  }
  return out;
}

}  // namespace

void OrderBook::Replace(const std::vector<BookLevel>& bids, const std::vector<BookLevel>& asks) {
  bids_.clear();
  asks_.clear();
  Apply(bids, asks);
}

void OrderBook::Apply(const std::vector<BookLevel>& bids, const std::vector<BookLevel>& asks) {
  for (const BookLevel& level : asks) Set(asks_, level);
  for (const BookLevel& level : bids) Set(bids_, level);
}

DepthPtr OrderBook::Project(const Symbol& symbol, size_t levels) const {
  auto depth = std::make_shared<Depth>();
  depth->Symbol = symbol;
  depth->Bids = Best(bids_, levels);
  depth->Asks = Best(asks_, levels);
  return depth;
}

// "<bid>:<ask>:<2nd bid>:<2nd ask>..." over the best 100 of each side, a side
// that runs out leaving its places out, fed to the CRC piece by piece.
uint32_t OrderBook::Checksum() const {
  uLong crc = crc32(0L, Z_NULL, 0);
  bool first = true;
  auto add = [&](const std::string& text) {
    if (!first) crc = crc32(crc, reinterpret_cast<const Bytef*>(":"), 1);
    first = false;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  };
  auto bid = bids_.begin();
  auto ask = asks_.begin();
  for (int i = 0; i < 100 && (bid != bids_.end() || ask != asks_.end()); ++i) {
    if (bid != bids_.end()) add((bid++)->second.text);
    if (ask != asks_.end()) add((ask++)->second.text);
  }
  return static_cast<uint32_t>(crc);
}

std::string PythonFloatText(const Decimal& value) {
  if (value.IsZero()) return "0.0";
  // The plain text ("-0.00012", "20926") as sign, significant digits and
  // the power of ten of the first of them.
  std::string plain = value.String();
  std::string sign;
  if (plain.front() == '-') {
    sign = "-";
    plain.erase(0, 1);
  }
  size_t dot = plain.find('.');
  std::string whole = plain.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : plain.substr(dot + 1);
  std::string digits = whole + fraction;
  size_t first = digits.find_first_not_of('0');
  int exponent = static_cast<int>(whole.size()) - 1 - static_cast<int>(first);
  digits = digits.substr(first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (exponent < -4 || exponent >= 16) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    int shown = std::abs(exponent);
    text += exponent < 0 ? "e-" : "e+";
    if (shown < 10) text += '0';
    return text + std::to_string(shown);
  }
  if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  std::string integral = digits.substr(0, std::min(digits.size(), size_t(exponent) + 1));
  integral.append(size_t(exponent) + 1 - integral.size(), '0');
  std::string rest = digits.size() > size_t(exponent) + 1 ? digits.substr(size_t(exponent) + 1) : "0";
  return sign + integral + "." + rest;
}

}  // namespace exchange::ftx
