// Decimal arithmetic: sums, products, quotients, rounding and comparison.
//
// Every operation first tries the inline 128-bit path and falls back to the
// big integer only when a value or an intermediate result does not fit.
#include <stdexcept>

#include "exchange/model/decimal.h"
#include "exchange/model/decimal_internal.h"

namespace exchange {
namespace {

using A = DecimalAccess;

enum class Mode { kHalfAway, kCeil, kFloor, kTrunc };

BigInt Pow10(int64_t n) { return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n)); }

// Whether a magnitude with remainder r of divisor m moves away from zero.
bool RoundsAway(Mode mode, bool neg, bool nonzero_rest, bool half_or_more) {
  switch (mode) {
    case Mode::kHalfAway:
      return half_or_more;
    case Mode::kCeil:
      return nonzero_rest && !neg;
    case Mode::kFloor:
      return nonzero_rest && neg;
    case Mode::kTrunc:
      return false;
  }
  return false;
}

// A lower bound of the number of decimal digits of a nonzero magnitude.
int64_t DigitsAtLeast(const BigInt& mag) { return static_cast<int64_t>(msb(mag)) * 30103 / 100000; }

Decimal RoundTo(const Decimal& v, int32_t places, Mode mode) {
  int64_t target = -static_cast<int64_t>(places);
  if (A::Exp(v) >= target) {
    // Carry exactly `places` places where that is cheap; the value is the same.
    int64_t up = A::Exp(v) - target;
    if (A::IsBig(v) || up > kMaxPow10 || Magnitude(A::Coef(v)) > kScaleLimit[up]) return v;
    return A::Make(A::Coef(v) * static_cast<I128>(kPow10[up]), target);
  }
  int64_t shift = target - A::Exp(v);
  bool neg = v.Sign() < 0;
  if (!A::IsBig(v)) {
    U128 mag = Magnitude(A::Coef(v));
    U128 q = 0, r = mag;
    bool half = false;
    if (shift <= kMaxPow10) {
      q = mag / kPow10[shift];
      r = mag % kPow10[shift];
      half = r * 2 >= kPow10[shift];
    }
    if (RoundsAway(mode, neg, r != 0, half)) ++q;
    I128 coef = static_cast<I128>(q);
    return A::Make(neg ? -coef : coef, target);
  }
  BigInt mag = abs(A::ToBig(v));
  BigInt q = 0, r = mag;
  bool half = false;
  if (shift <= DigitsAtLeast(mag) + 1) {
    BigInt divisor = Pow10(shift);
    divide_qr(mag, divisor, q, r);
    half = r * 2 >= divisor;
  }
  if (RoundsAway(mode, neg, !r.is_zero(), half)) ++q;
  return A::Make(neg ? BigInt(-q) : q, target);
}

// The rounded quotient num / den (den > 0 in magnitude), half away from zero.
Decimal DivideBig(BigInt num, BigInt den, int64_t exp) {
  bool neg = (num.sign() < 0) != (den.sign() < 0);
  num = abs(num);
  den = abs(den);
  BigInt q, r;
  divide_qr(num, den, q, r);
  if (r * 2 >= den) ++q;
  return A::Make(neg ? BigInt(-q) : q, exp);
}

}  // namespace

Decimal Decimal::Neg() const {
  if (big_ != nullptr) return A::Make(BigInt(-A::ToBig(*this)), exp_);
  return A::Make(-coef_, exp_);
}

Decimal Decimal::Abs() const { return Sign() < 0 ? Neg() : *this; }

Decimal Decimal::Add(const Decimal& d) const {
  if (d.IsZero()) return *this;
  if (IsZero()) return d;
  const Decimal& hi = exp_ >= d.exp_ ? *this : d;
  const Decimal& lo = exp_ >= d.exp_ ? d : *this;
  int64_t diff = static_cast<int64_t>(hi.exp_) - lo.exp_;
  if (big_ == nullptr && d.big_ == nullptr && diff <= kMaxPow10 &&
      Magnitude(hi.coef_) <= kScaleLimit[diff]) {
    I128 sum;
    if (!__builtin_add_overflow(hi.coef_ * static_cast<I128>(kPow10[diff]), lo.coef_, &sum) &&
        sum != -kI128Max - 1) {
      return A::Make(sum, lo.exp_);
    }
  }
  return A::Make(A::ToBig(hi) * Pow10(diff) + A::ToBig(lo), lo.exp_);
}

Decimal Decimal::Sub(const Decimal& d) const { return Add(d.Neg()); }

Decimal Decimal::Mul(const Decimal& d) const {
  int64_t exp = static_cast<int64_t>(exp_) + d.exp_;
  if (big_ == nullptr && d.big_ == nullptr) {
    U128 a = Magnitude(coef_), b = Magnitude(d.coef_);
    if (a == 0 || b == 0) return A::Make(I128{0}, exp);
    if ((a >> 63 == 0 && b >> 63 == 0) || a <= static_cast<U128>(kI128Max) / b) {
      return A::Make(coef_ * d.coef_, exp);
    }
  }
  return A::Make(A::ToBig(*this) * A::ToBig(d), exp);
}

Decimal Decimal::DivRound(const Decimal& d, int32_t places) const {
  if (d.IsZero()) throw std::domain_error("decimal division by zero");
  int64_t exp = -static_cast<int64_t>(places);
  CheckExponent(exp);
  if (IsZero()) return A::Make(I128{0}, exp);
  // this / d = (a / b) × 10^(ea - eb); the result's coefficient is
  // round(a × 10^k / b) with k = ea - eb + places.
  int64_t k = static_cast<int64_t>(exp_) - d.exp_ + places;
  if (big_ == nullptr && d.big_ == nullptr) {
    U128 a = Magnitude(coef_), b = Magnitude(d.coef_);
    bool fits =
        k >= 0 ? k <= kMaxPow10 && a <= kScaleLimit[k] : -k <= kMaxPow10 && b <= kScaleLimit[-k];
    if (fits) {
      if (k >= 0) a *= kPow10[k];
      if (k < 0) b *= kPow10[-k];
      U128 q = a / b, r = a % b;
      if (r >= b - r) ++q;
      I128 coef = static_cast<I128>(q);
      return A::Make((coef_ < 0) != (d.coef_ < 0) ? -coef : coef, exp);
    }
  }
  BigInt a = A::ToBig(*this), b = A::ToBig(d);
  if (k >= 0) return DivideBig(a * Pow10(k), b, exp);
  // A divisor with more digits than the dividend plus one gives a quotient
  // under 0.1, which rounds to zero without building 10^-k.
  if (-k > DigitsAtLeast(abs(a)) + 2) return A::Make(I128{0}, exp);
  return DivideBig(a, b * Pow10(-k), exp);
}

Decimal Decimal::Shift(int32_t n) const {
  Decimal r = *this;
  int64_t exp = static_cast<int64_t>(exp_) + n;
  CheckExponent(exp);
  r.exp_ = static_cast<int32_t>(exp);
  return r;
}

Decimal Decimal::Round(int32_t places) const { return RoundTo(*this, places, Mode::kHalfAway); }
Decimal Decimal::RoundCeil(int32_t places) const { return RoundTo(*this, places, Mode::kCeil); }
Decimal Decimal::RoundFloor(int32_t places) const { return RoundTo(*this, places, Mode::kFloor); }
Decimal Decimal::Truncate(int32_t places) const { return RoundTo(*this, places, Mode::kTrunc); }

int64_t Decimal::IntPart() const {
  Decimal t = Truncate(0);
  if (t.big_ != nullptr) return t.big_->Sign() < 0 ? INT64_MIN : INT64_MAX;
  // Truncate(0) leaves positive exponents alone; scale those up with saturation.
  I128 v = t.coef_;
  for (int32_t e = t.exp_; e > 0 && v != 0; --e) {
    if (v > INT64_MAX / 10 || v < INT64_MIN / 10) return v < 0 ? INT64_MIN : INT64_MAX;
    v *= 10;
  }
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int Decimal::Cmp(const Decimal& d) const {
  int sa = Sign(), sb = d.Sign();
  if (sa != sb || sa == 0) return (sa > sb) - (sa < sb);
  const bool swap = exp_ < d.exp_;
  const Decimal& hi = swap ? d : *this;
  const Decimal& lo = swap ? *this : d;
  int64_t diff = static_cast<int64_t>(hi.exp_) - lo.exp_;
  int order;  // hi compared with lo
  if (big_ == nullptr && d.big_ == nullptr && diff <= kMaxPow10 &&
      Magnitude(hi.coef_) <= kScaleLimit[diff]) {
    I128 scaled = hi.coef_ * static_cast<I128>(kPow10[diff]);
    order = (scaled > lo.coef_) - (scaled < lo.coef_);
  } else {
    // Both have the same sign; when hi's magnitude scaled by 10^diff surely
    // exceeds lo's digits, skip building the power.
    BigInt mhi = abs(A::ToBig(hi)), mlo = abs(A::ToBig(lo));
    if (diff > DigitsAtLeast(mlo) + 2) {
      order = sa;
    } else {
      BigInt scaled = mhi * Pow10(diff);
      int m = (scaled > mlo) - (scaled < mlo);
      order = sa < 0 ? -m : m;
    }
  }
  return swap ? -order : order;
}

}  // namespace exchange
