// Interval texts: the named candlestick lengths and the time-span syntax.
#include "exchange/model/interval.h"

#include <array>
#include <utility>

#include "log/format.h"

namespace exchange {
namespace {

constexpr std::array<std::pair<Duration, std::string_view>, 10> kNamed = {{
    {Duration1MIN, "1min"},
    {Duration3MIN, "3min"},
    {Duration5MIN, "5min"},
    {Duration15MIN, "15min"},
    {Duration30MIN, "30min"},
    {Duration1Hour, "1hour"},
    {Duration4Hour, "4hour"},
    {Duration1Day, "1day"},
    {Duration1Week, "1week"},
    {Duration1Mon, "1mon"},
}};

constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading digits as an integer; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (v > kLimit / 10) return false;
    v = v * 10 + (s[i] - '0');
    if (v > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits; digits beyond what 64 bits hold are dropped.
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (f > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = f * 10 + (s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitLength(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

Result<Duration> ParseSpan(std::string_view orig) {
  auto invalid = [&] { return Errorf("time: invalid duration %q", orig); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Errorf("time: missing unit in duration %q", orig);
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitLength(u);
    if (unit == 0) return Errorf("time: unknown unit %q in duration %q", u, orig);
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string_view TrimJSON(std::string_view raw) {
  constexpr std::string_view kCut = "\" \t\r\n";
  size_t first = raw.find_first_not_of(kCut);
  if (first == std::string_view::npos) return {};
  return raw.substr(first, raw.find_last_not_of(kCut) - first + 1);
}

}  // namespace

std::string IntervalString(Duration d) {
  for (const auto& [length, text] : kNamed) {
    if (length == d) return std::string(text);
  }
  return logging::DurationText(d.Nanoseconds());
}

std::string Duration::String() const { return IntervalString(*this); }

Result<Duration> StringInterval(std::string_view text) {
  for (const auto& [length, name] : kNamed) {
    if (name == text) return length;
  }
  return ParseSpan(text);
}

Error Duration::UnmarshalJSON(std::string_view raw) {
  auto r = StringInterval(TrimJSON(raw));
  if (!r.ok()) return r.err();
  *this = *r;
  return {};
}

Error Duration::FromDB(const DBValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return Error::New("value is nil");
  const auto* text = std::get_if<std::string>(&v);
  if (text == nullptr) return Errorf("the %v,%v is not string", DBTypeName(v), DBValueText(v));
  auto r = StringInterval(*text);
  if (!r.ok()) return r.err();
  *this = *r;
  return {};
}

void to_json(Json& j, Duration d) { j = d.String(); }

void from_json(const Json& j, Duration& d) {
  Error err = d.UnmarshalJSON(j.dump());
  if (err) throw std::invalid_argument(err.Message());
}

}  // namespace exchange
