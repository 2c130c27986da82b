// Query and form encoding.
#include "exchange/codec/query.h"

#include <algorithm>
#include <cctype>

#include "log/mask.h"

namespace exchange {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendQueryEscaped(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendQueryEscaped(text, out);
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryPairs ParseQuery(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::string EncodeQuery(QueryPairs pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    AppendQueryEscaped(key, out);
    out += '=';
    AppendQueryEscaped(value, out);
  }
  return out;
}

std::string MaskQueryValues(std::string text,
                            const std::function<bool(std::string_view name)>& secret) {
  size_t start = text.find('?');
  start = start == std::string::npos ? 0 : start + 1;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    size_t eq = text.find('=', start);
    if (eq != std::string::npos && eq < end &&
        secret(std::string_view(text).substr(start, eq - start))) {
      std::string masked = logging::Mask(std::string_view(text).substr(eq + 1, end - eq - 1));
      text.replace(eq + 1, end - eq - 1, masked);
      end = eq + 1 + masked.size();
    }
    start = end + 1;
  }
  return text;
}

}  // namespace exchange
