// Shared helpers of the decimal implementation files (not a public header:
// it pulls in Boost.Multiprecision).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

// Boost.Multiprecision trips GCC's flow analysis in its own inline code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/multiprecision/cpp_int.hpp>
#pragma GCC diagnostic pop

#include "exchange/model/decimal.h"

namespace exchange {

using BigInt = boost::multiprecision::cpp_int;
using I128 = __int128;
using U128 = unsigned __int128;

// A coefficient beyond 128 bits. Parsed values keep their decimal digits, so
// reading and writing long texts stays linear (binary conversion of a
// million digits takes seconds); results of arithmetic are binary.
struct BigCoefficient {
  BigInt value;           // when digits is empty
  std::string digits;     // significant digits, no leading zeros
  bool negative = false;  // sign of the digit form

  int Sign() const { return digits.empty() ? value.sign() : (negative ? -1 : 1); }
  BigInt Value() const {
    if (digits.empty()) return value;
    BigInt v(digits);
    return negative ? BigInt(-v) : v;
  }
};

inline constexpr U128 kU128Max = ~U128{0};
inline constexpr I128 kI128Max = static_cast<I128>(kU128Max >> 1);

// 10^0 .. 10^38, the powers that fit 128 bits.
inline constexpr int kMaxPow10 = 38;
inline constexpr std::array<U128, kMaxPow10 + 1> kPow10 = [] {
  std::array<U128, kMaxPow10 + 1> p{};
  p[0] = 1;
  for (int i = 1; i <= kMaxPow10; ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// kI128Max / 10^k: the largest magnitude that may be scaled by 10^k inline.
inline constexpr std::array<U128, kMaxPow10 + 1> kScaleLimit = [] {
  std::array<U128, kMaxPow10 + 1> p{};
  for (int i = 0; i <= kMaxPow10; ++i) p[i] = static_cast<U128>(kI128Max) / kPow10[i];
  return p;
}();

inline U128 Magnitude(I128 v) {
  return v < 0 ? U128{0} - static_cast<U128>(v) : static_cast<U128>(v);
}

inline BigInt BigFromU128(U128 v) {
  BigInt r = static_cast<uint64_t>(v >> 64);
  r <<= 64;
  r |= static_cast<uint64_t>(v);
  return r;
}

inline BigInt BigFromI128(I128 v) {
  BigInt r = BigFromU128(Magnitude(v));
  return v < 0 ? BigInt(-r) : r;
}

inline void CheckExponent(int64_t exp) {
  if (exp < INT32_MIN || exp > INT32_MAX)
    throw std::overflow_error("decimal exponent out of range");
}

// Builds and takes apart decimals inside the implementation.
struct DecimalAccess {
  static bool IsBig(const Decimal& d) { return d.big_ != nullptr; }
  static I128 Coef(const Decimal& d) { return d.coef_; }
  static int64_t Exp(const Decimal& d) { return d.exp_; }
  // The coefficient as a big integer, whatever its representation.
  static BigInt ToBig(const Decimal& d) { return d.big_ ? d.big_->Value() : BigFromI128(d.coef_); }

  // A coefficient of more than 38 digits in decimal form.
  static Decimal MakeDigits(std::string digits, bool negative, int64_t exp) {
    CheckExponent(exp);
    Decimal d;
    d.exp_ = static_cast<int32_t>(exp);
    d.big_ = new BigCoefficient{BigInt(), std::move(digits), negative};
    return d;
  }

  static Decimal Make(I128 coef, int64_t exp) {
    CheckExponent(exp);
    Decimal d;
    d.coef_ = coef;
    d.exp_ = static_cast<int32_t>(exp);
    return d;
  }

  // Keeps the coefficient inline whenever it fits.
  static Decimal Make(BigInt coef, int64_t exp) {
    CheckExponent(exp);
    Decimal d;
    d.exp_ = static_cast<int32_t>(exp);
    BigInt mag = abs(coef);
    if (mag.is_zero() || msb(mag) < 127) {
      U128 m = static_cast<U128>(static_cast<uint64_t>(mag >> 64)) << 64 |
               static_cast<uint64_t>(mag & UINT64_MAX);
      d.coef_ = coef.sign() < 0 ? -static_cast<I128>(m) : static_cast<I128>(m);
      return d;
    }
    d.big_ = new BigCoefficient{std::move(coef), {}, false};
    return d;
  }
};

}  // namespace exchange
