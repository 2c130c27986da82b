// Symbol texts, JSON and database forms.
#include "exchange/model/symbol.h"

namespace exchange {
namespace {

// Splits "ex.name" at the first "."; false when there is no ".".
bool SplitSymbol(std::string_view text, Symbol& out) {
  // Later dots belong to the name: "a.b.c" gives "a" and "b.c". Without a dot, out is not touched,
  // which ParseSymbol relies on.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  out.Ex = std::string(text.substr(0, dot));
  out.Name = std::string(text.substr(dot + 1));
  return true;
}

}  // namespace

std::string Symbol::String() const {
  // Only this form drops the dot: a symbol with no exchange key and the name BTCUSDT gives
  // "BTCUSDT" here but ".BTCUSDT" in JSON and in the database.
  if (Ex.empty()) return Name;
  return Ex + "." + Name;
}

Symbol ParseSymbol(std::string_view text) {
  Symbol s;
  if (!SplitSymbol(text, s)) s.Name = std::string(text);
  return s;
}

Error Symbol::UnmarshalJSON(std::string_view raw) {
  constexpr std::string_view kCut = "\" \t\r\n";
  std::string_view text = raw;
  size_t first = text.find_first_not_of(kCut);
  // Input made up only of cut characters needs its own branch, as substr throws when it starts at
  // npos. The empty text then fails the split.
  text = first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(kCut) - first + 1);
  // Splitting into a local symbol leaves *this unchanged on error.
  Symbol s;
  if (!SplitSymbol(text, s)) return Errorf("invalid symbol %v", raw);
  *this = std::move(s);
  return {};
}

Error Symbol::FromDB(const DBValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  const auto* text = std::get_if<std::string>(&v);
  if (text == nullptr) return Errorf("the %v,%v is not string", DBTypeName(v), DBValueText(v));
  Symbol s;
  if (!SplitSymbol(*text, s)) return Errorf("invalid symbol %v", *text);
  *this = std::move(s);
  return {};
}

void to_json(Json& j, const Symbol& s) { j = s.Ex + "." + s.Name; }

void from_json(const Json& j, Symbol& s) {
  Error err = s.UnmarshalJSON(j.dump());
  if (err) throw std::invalid_argument(err.Message());
}

}  // namespace exchange
