// Decimal text: the parser, the writer, the JSON reader and value management.
#include "exchange/model/decimal.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "exchange/model/decimal_internal.h"

namespace exchange {
namespace {

enum class ExponentStatus { kOk, kNotNumeric, kOutOfRange };

// A signed integer that must fit 32 bits; every character is looked at so a
// stray letter is "not numeric" even after an overflow.
ExponentStatus ParseExponent(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return ExponentStatus::kNotNumeric;
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return ExponentStatus::kNotNumeric;
    if (!overflow) {
      v = v * 10 + d;
      overflow = v > int64_t{1} << 32;
    }
  }
  if (neg) v = -v;
  if (overflow || v < INT32_MIN || v > INT32_MAX) return ExponentStatus::kOutOfRange;
  out = v;
  return ExponentStatus::kOk;
}

Error ConvertError(std::string_view text) { return Errorf("can't convert %s to decimal", text); }

Error TooLongError(std::string_view text) {
  return Errorf("can't convert %s to decimal: fractional part too long", text);
}

// The significant digits of a mantissa longer than the inline fast path:
// leading and trailing zeros go, the trailing ones into the exponent (as far
// as the exponent stays in range).
Decimal ParseLong(std::string_view mantissa, bool neg, int64_t exp) {
  std::string digits;
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c < '0' || c > '9') continue;
    if (digits.empty() && c == '0') continue;
    digits += c;
  }
  size_t keep = digits.find_last_not_of('0') + 1;
  int64_t strip = std::min<int64_t>(digits.size() - keep, INT32_MAX - exp);
  digits.resize(digits.size() - strip);
  exp += strip;
  if (digits.size() <= kMaxPow10) {
    U128 v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    I128 coef = static_cast<I128>(v);
    return DecimalAccess::Make(neg ? -coef : coef, exp);
  }
  return DecimalAccess::MakeDigits(std::move(digits), neg, exp);
}

// Writes v's decimal digits ending at `end`; gives the first digit.
char* WriteU64(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

char* WriteU128(char* end, U128 v) {
  constexpr uint64_t k19 = 10000000000000000000ULL;
  if (v <= UINT64_MAX) return WriteU64(end, static_cast<uint64_t>(v));
  uint64_t low = static_cast<uint64_t>(v % k19);
  char* p = WriteU64(end, low);
  while (p > end - 19) *--p = '0';
  return WriteU64(p, static_cast<uint64_t>(v / k19));
}

// Places the point in a digit string that has no trailing zeros.
void AppendPlaced(std::string& out, bool neg, std::string_view digits, int64_t exp) {
  if (neg) out += '-';
  int64_t len = static_cast<int64_t>(digits.size());
  if (exp >= 0) {
    if (exp > Decimal::kMaxPlainPadding) {
      out.append(digits).append("e").append(std::to_string(exp));
      return;
    }
    out.append(digits).append(static_cast<size_t>(exp), '0');
    return;
  }
  int64_t frac = -exp;
  if (frac < len) {
    out.append(digits.substr(0, len - frac)).append(".").append(digits.substr(len - frac));
    return;
  }
  if (frac - len > Decimal::kMaxPlainPadding) {
    out.append(digits).append("e").append(std::to_string(exp));
    return;
  }
  out.append("0.").append(static_cast<size_t>(frac - len), '0').append(digits);
}

}  // namespace

Result<Decimal> Decimal::Parse(std::string_view text) {
  std::string_view mantissa = text;
  int64_t exp = 0;
  size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    switch (ParseExponent(text.substr(e + 1), exp)) {
      case ExponentStatus::kNotNumeric:
        return Errorf("can't convert %s to decimal: exponent is not numeric", text);
      case ExponentStatus::kOutOfRange:
        return TooLongError(text);
      case ExponentStatus::kOk:
        break;
    }
    mantissa = text.substr(0, e);
  }

  size_t i = 0;
  bool neg = false;
  if (!mantissa.empty() && (mantissa[0] == '+' || mantissa[0] == '-')) neg = mantissa[i++] == '-';
  uint64_t acc = 0;
  int significant = 0;
  int64_t frac = 0;
  bool any_digit = false, point = false, bad = false, long_form = false;
  for (; i < mantissa.size(); ++i) {
    unsigned d = static_cast<unsigned char>(mantissa[i]) - '0';
    if (d <= 9) {
      any_digit = true;
      frac += point;
      if (significant == 0 && d == 0) continue;
      if (significant < 19) {
        acc = acc * 10 + d;
        ++significant;
      } else {
        long_form = true;
      }
    } else if (mantissa[i] == '.') {
      if (point) return Errorf("can't convert %s to decimal: too many .s", text);
      point = true;
    } else {
      bad = true;
    }
  }
  if (bad || !any_digit) return ConvertError(text);
  exp -= frac;
  if (exp < INT32_MIN || exp > INT32_MAX) return TooLongError(text);
  if (long_form) return ParseLong(mantissa, neg, exp);
  I128 coef = static_cast<I128>(acc);
  return DecimalAccess::Make(neg ? -coef : coef, exp);
}

Decimal Decimal::MustParse(std::string_view text) {
  auto r = Parse(text);
  if (!r.ok()) throw std::invalid_argument(r.err().Message());
  return std::move(r).value();
}

Decimal Decimal::FromFloat(double value) {
  auto r = Parse(fmt::format("{}", value));
  return r.ok() ? std::move(r).value() : Decimal();
}

std::string Decimal::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void Decimal::AppendTo(std::string& out) const {
  int64_t exp = exp_;
  if (big_ != nullptr) {
    std::string digits = big_->digits.empty() ? BigInt(abs(big_->value)).str() : big_->digits;
    size_t keep = digits.find_last_not_of('0') + 1;
    exp += static_cast<int64_t>(digits.size() - keep);
    digits.resize(keep);
    AppendPlaced(out, big_->Sign() < 0, digits, exp);
    return;
  }
  if (coef_ == 0) {
    out += '0';
    return;
  }
  char buf[48];
  char* end = buf + sizeof(buf);
  char* begin = WriteU128(end, Magnitude(coef_));
  while (end[-1] == '0') {
    --end;
    ++exp;
  }
  AppendPlaced(out, coef_ < 0, std::string_view(begin, end - begin), exp);
}

Error Decimal::UnmarshalJSON(std::string_view raw) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = raw.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  raw = raw.substr(first, raw.find_last_not_of(kSpace) - first + 1);
  if (raw == "null") return {};
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
    raw = raw.substr(1, raw.size() - 2);
  if (raw.empty()) return {};
  auto r = Parse(raw);
  if (!r.ok()) return r.err();
  // A value from outside (an exchange's reply, a stream frame) far beyond
  // any price, size or balance would only make later arithmetic raise ten to
  // its exponent: it is refused here.
  if (std::abs(static_cast<int64_t>(r->Exponent())) > kJSONExponentLimit) {
    return Errorf("can't convert %v to decimal: exponent out of range", raw);
  }
  *this = std::move(r).value();
  return {};
}

Decimal& Decimal::operator=(const Decimal& other) {
  if (this == &other) return *this;
  if (big_ != nullptr) FreeBig();
  coef_ = other.coef_;
  exp_ = other.exp_;
  if (other.big_ != nullptr) CopyBig(other);
  return *this;
}

Decimal& Decimal::operator=(Decimal&& other) noexcept {
  if (this == &other) return *this;
  if (big_ != nullptr) FreeBig();
  coef_ = other.coef_;
  exp_ = other.exp_;
  big_ = other.big_;
  other.big_ = nullptr;
  return *this;
}

void Decimal::CopyBig(const Decimal& other) { big_ = new BigCoefficient(*other.big_); }

void Decimal::FreeBig() {
  delete big_;
  big_ = nullptr;
}

int Decimal::Sign() const {
  if (big_ != nullptr) return big_->Sign();
  return (coef_ > 0) - (coef_ < 0);
}

double Decimal::Float64() const { return std::strtod(String().c_str(), nullptr); }

int DecimalPrecision(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0.") text.remove_prefix(2);
  while (!text.empty() && text.back() == '0') text.remove_suffix(1);
  return static_cast<int>(text.size());
}

}  // namespace exchange
