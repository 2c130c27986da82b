// Exact decimal numbers for prices, quantities, amounts and fees.
//
// A Decimal is a coefficient times a power of ten. Coefficients that fit a
// signed 128-bit integer (at least 38 significant digits) live inline without
// touching the heap; larger ones move to an out-of-line big integer, so values
// of any size stay exact. The exponent is a signed 32-bit integer.
//
// The text form is plain notation without trailing fractional zeros ("0.05",
// "2000", "-1.5", "0"). A value that would need more than kMaxPlainPadding
// padding zeros (possible only with exponents near the 32-bit limits, such as
// 1e2147483647) is written as "<coefficient>e<exponent>" instead, which the
// parser reads back exactly; plain notation would need gigabytes.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/model/error.h"

namespace exchange {

struct BigCoefficient;

class Decimal {
 public:
  static constexpr int64_t kMaxPlainPadding = int64_t{1} << 20;

  constexpr Decimal() = default;
  // The integer value.
  constexpr explicit Decimal(int64_t value) : coef_(value) {}
  // coefficient × 10^exponent.
  constexpr Decimal(int64_t coefficient, int32_t exponent) : coef_(coefficient), exp_(exponent) {}

  Decimal(const Decimal& other) : coef_(other.coef_), exp_(other.exp_) {
    if (other.big_ != nullptr) CopyBig(other);
  }
  Decimal(Decimal&& other) noexcept : coef_(other.coef_), exp_(other.exp_), big_(other.big_) {
    other.big_ = nullptr;
  }
  Decimal& operator=(const Decimal& other);
  Decimal& operator=(Decimal&& other) noexcept;
  ~Decimal() {
    if (big_ != nullptr) FreeBig();
  }

  // Reads "[+-]digits[.digits][(e|E)[+-]digits]". Errors:
  //   "can't convert %s to decimal: exponent is not numeric"
  //   "can't convert %s to decimal: too many .s"
  //   "can't convert %s to decimal"
  //   "can't convert %s to decimal: fractional part too long"
  static Result<Decimal> Parse(std::string_view text);
  // For constants in code: a text that does not parse is a programming fault
  // (throws std::invalid_argument).
  static Decimal MustParse(std::string_view text);
  // The shortest text that reads back as the same double.
  static Decimal FromFloat(double value);

  std::string String() const;
  void AppendTo(std::string& out) const;

  // Reads a JSON value from its exact text: a string or a number. null, an
  // empty input and the empty string "" leave the value unchanged. A value
  // whose exponent lies beyond kJSONExponentLimit either way is refused.
  Error UnmarshalJSON(std::string_view raw);
  static constexpr int64_t kJSONExponentLimit = 1000;

  int Sign() const;
  bool IsZero() const { return Sign() == 0; }
  bool IsNegative() const { return Sign() < 0; }
  bool IsPositive() const { return Sign() > 0; }
  int32_t Exponent() const { return exp_; }
  // Whether the coefficient lives out of line (for tests and benchmarks).
  bool IsBig() const { return big_ != nullptr; }

  Decimal Neg() const;
  Decimal Abs() const;
  Decimal Add(const Decimal& d) const;
  Decimal Sub(const Decimal& d) const;
  Decimal Mul(const Decimal& d) const;
  // The quotient rounded half away from zero to 16 decimal places. A zero
  // divisor is a programming fault (throws std::domain_error).
  Decimal Div(const Decimal& d) const { return DivRound(d, 16); }
  // The quotient rounded half away from zero to `places` decimal places.
  Decimal DivRound(const Decimal& d, int32_t places) const;
  // value × 10^n.
  Decimal Shift(int32_t n) const;

  // Each keeps at most `places` decimal places; a negative count rounds to
  // tens, hundreds and so on.
  Decimal Round(int32_t places) const;  // half away from zero
  Decimal RoundCeil(int32_t places) const;
  Decimal RoundFloor(int32_t places) const;
  Decimal Truncate(int32_t places) const;  // toward zero

  // The integer part, toward zero, saturated to the 64-bit range.
  int64_t IntPart() const;
  double Float64() const;

  int Cmp(const Decimal& d) const;
  bool Equal(const Decimal& d) const { return Cmp(d) == 0; }

  friend bool operator==(const Decimal& a, const Decimal& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
    return a.Cmp(b) <=> 0;
  }
  friend Decimal operator+(const Decimal& a, const Decimal& b) { return a.Add(b); }
  friend Decimal operator-(const Decimal& a, const Decimal& b) { return a.Sub(b); }
  friend Decimal operator*(const Decimal& a, const Decimal& b) { return a.Mul(b); }
  friend Decimal operator/(const Decimal& a, const Decimal& b) { return a.Div(b); }
  Decimal operator-() const { return Neg(); }
  Decimal& operator+=(const Decimal& d) { return *this = Add(d); }
  Decimal& operator-=(const Decimal& d) { return *this = Sub(d); }
  Decimal& operator*=(const Decimal& d) { return *this = Mul(d); }

 private:
  friend struct DecimalAccess;

  void CopyBig(const Decimal& other);
  void FreeBig();

  __int128 coef_ = 0;  // the coefficient when big_ is null
  int32_t exp_ = 0;
  BigCoefficient* big_ = nullptr;  // owned; set only when the coefficient is beyond 128 bits
};

// The shared constant one.
inline const Decimal N1{1};

inline Decimal RoundCeil(const Decimal& value, int32_t precision) {
  return value.RoundCeil(precision);
}
inline Decimal RoundFloor(const Decimal& value, int32_t precision) {
  return value.RoundFloor(precision);
}

// The number of decimal places of a step or tick size written as text:
// "0.01" gives 2, "0.00010000" 4, "1" 1, "10" 1, "1.5" 3 (counted on the text).
int DecimalPrecision(std::string_view text);

}  // namespace exchange
