// Form decoding shared by every fake venue.
#include "testkit/venue/form.h"

#include "testkit/server.h"

namespace testkit {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void Form::Append(std::string_view text) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string value = eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1));
    pairs_.emplace_back(PercentDecode(pair.substr(0, eq)), std::move(value));
  }
}

bool Form::Has(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return true;
  }
  return false;
}

std::string Form::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return "";
}

Form RequestForm(const Request& request) {
  Form params(request.query);
  std::string type = request.Header("Content-Type");
  if (type.find("x-www-form-urlencoded") != std::string::npos ||
      (request.method != "GET" && type.empty())) {
    params.Append(request.body);
  }
  return params;
}

}  // namespace testkit
