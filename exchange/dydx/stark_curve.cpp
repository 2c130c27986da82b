// The STARK curve on OpenSSL: constants, window tables, the Pedersen hash
// and StarkWare's ECDSA.
#include "exchange/dydx/stark_curve.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace exchange::dydx::stark {
namespace {

// The curve y² = x³ + αx + β over the prime field of p, α = 1.
constexpr const char* kPrime = "0800000000000011000000000000000000000000000000000000000000000001";
constexpr const char* kAlpha = "1";
constexpr const char* kBeta = "06f21413efbe40de150e596d72f7a8c5609ad26c15c915c1f4cdfcb99cee9e89";
constexpr const char* kOrder = "0800000000000010ffffffffffffffffb781126dcae7b2321e66a241adc64d2f";
constexpr const char* kGenX = "01ef15c18599971b7beced415a40f0c7deacfd9b0d1819e03d723d8bc943cfca";
constexpr const char* kGenY = "005668060aa49730b7be4801df46ec62de53ecd11abe43a32873000c36e8dc1f";

// The Pedersen hash's shift point and its four constant points: P1 and P2
// take the low 248 and the high 4 bits of the first input, P3 and P4 those
// of the second.
constexpr const char* kPedersen[5][2] = {
    {"049ee3eba8c1600700ee1b87eb599f16716b0b1022947733551fde4050ca6804",
     "03ca0cfe4b3bc6ddf346d49d06ea0ed34e621062c0e056c1d0405d266e10268a"},
    {"0234287dcbaffe7f969c748655fca9e58fa8120b6d56eb0c1080d17957ebe47b",
     "03b056f100f96fb21e889527d41f4e39940135dd7a6c94cc6ed0268ee89e5615"},
    {"04fa56f376c83db33f9dab2656558f3399099ec1de5e3018b7a6932dba8aa378",
     "03fa0984c931c9e38113e0c0e47e4401562761f92a7a23b45168f4e80ff5b54d"},
    {"04ba4cc166be8dec764910f75b45f74b40c690c74709e90f3aa372f0bd2d6997",
     "0040301cf5c1751f4b971e46c4ede85fcac5c59a5ce5ae7c48151f27b24b219c"},
    {"054302dcb0e6cc1c6e44cca8f61a63bb2ca65048d53fb325d36ff12c49a58202",
     "01b77b3e37d13504b348046268d8ae25ce98ad783c25561a879dcc77e99c2426"},
};

constexpr int kWindowBits = 4;
constexpr int kWindowDigits = (1 << kWindowBits) - 1;  // digits 1..15 of a window
constexpr int kWindows = 63;                           // 252 bits
constexpr int kLowBits = 248;                          // the Pedersen split of an input
constexpr int kEcdsaBits = 251;                        // bound of r, w and messages

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// OpenSSL fails here only when memory runs out, which the process cannot
// handle anywhere else either.
void Check(int ok) {
  if (ok != 1) throw std::runtime_error("stark curve: OpenSSL arithmetic failed");
}

Bn NewBn() {
  BIGNUM* b = BN_new();
  if (!b) throw std::bad_alloc();
  return Bn(b);
}

Bn HexBn(const char* hex) {
  BIGNUM* b = nullptr;
  if (BN_hex2bn(&b, hex) == 0) throw std::invalid_argument("stark curve: bad constant");
  return Bn(b);
}

Bn FeltBn(const Felt& f) {
  Bn b = NewBn();
  if (!BN_bin2bn(f.bytes.data(), static_cast<int>(f.bytes.size()), b.get())) {
    throw std::bad_alloc();
  }
  return b;
}

Felt BnFelt(const BIGNUM* b) {
  Felt f;
  Check(BN_bn2binpad(b, f.bytes.data(), static_cast<int>(f.bytes.size())) ==
                static_cast<int>(f.bytes.size())
            ? 1
            : 0);
  return f;
}

Ctx NewCtx() {
  BN_CTX* c = BN_CTX_new();
  if (!c) throw std::bad_alloc();
  return Ctx(c);
}

enum Base { kP1 = 0, kP2, kP3, kP4, kGen, kBases };

class Curve {
 public:
  static const Curve& Get() {
    static const Curve curve;
    return curve;
  }

  const EC_GROUP* group() const { return group_.get(); }
  const BIGNUM* prime() const { return prime_.get(); }
  const BIGNUM* order() const { return order_.get(); }
  const EC_POINT* shift() const { return shift_.get(); }

  Point NewPoint() const {
    EC_POINT* p = EC_POINT_new(group_.get());
    if (!p) throw std::bad_alloc();
    return Point(p);
  }

  // acc += k × base, for 0 <= k < 2^252, by the base's window table.
  void MulAdd(EC_POINT* acc, Base base, const BIGNUM* k, BN_CTX* ctx) const {
    const std::vector<Point>& table = tables_[base];
    int bits = BN_num_bits(k);
    for (int w = 0; w * kWindowBits < bits; ++w) {
      int digit = 0;
      for (int i = kWindowBits - 1; i >= 0; --i) {
        digit = (digit << 1) | BN_is_bit_set(k, w * kWindowBits + i);
      }
      if (digit != 0) {
        Check(EC_POINT_add(group_.get(), acc, acc, table[w * kWindowDigits + digit - 1].get(), ctx));
      }
    }
  }

  // The affine x coordinate; none for the point at infinity.
  std::optional<Felt> X(const EC_POINT* point, BN_CTX* ctx) const {
    if (EC_POINT_is_at_infinity(group_.get(), point)) return std::nullopt;
    Bn x = NewBn();
    Check(EC_POINT_get_affine_coordinates(group_.get(), point, x.get(), nullptr, ctx));
    return BnFelt(x.get());
  }

 private:
  Curve() {
    Ctx ctx = NewCtx();
    prime_ = HexBn(kPrime);
    order_ = HexBn(kOrder);
    Bn alpha = HexBn(kAlpha), beta = HexBn(kBeta);
    EC_GROUP* g = EC_GROUP_new_curve_GFp(prime_.get(), alpha.get(), beta.get(), ctx.get());
    if (!g) throw std::runtime_error("stark curve: group");
    group_.reset(g);
    Point gen = Affine(kGenX, kGenY, ctx.get());
    Bn cofactor = NewBn();
    Check(BN_one(cofactor.get()));
    Check(EC_GROUP_set_generator(group_.get(), gen.get(), order_.get(), cofactor.get()));
    shift_ = Affine(kPedersen[0][0], kPedersen[0][1], ctx.get());
    for (int b = kP1; b <= kP4; ++b) {
      tables_[b] = Table(Affine(kPedersen[b + 1][0], kPedersen[b + 1][1], ctx.get()), ctx.get());
    }
    tables_[kGen] = Table(std::move(gen), ctx.get());
  }

  Point Affine(const char* x_hex, const char* y_hex, BN_CTX* ctx) const {
    Bn x = HexBn(x_hex), y = HexBn(y_hex);
    Point p = NewPoint();
    // Fails for a point off the curve, which would be a wrong constant.
    Check(EC_POINT_set_affine_coordinates(group_.get(), p.get(), x.get(), y.get(), ctx));
    return p;
  }

  // d × 16^w × base for every window w and digit d, stored affine so that
  // each addition is the cheaper mixed one.
  std::vector<Point> Table(Point base, BN_CTX* ctx) const {
    std::vector<Point> table;
    table.reserve(kWindows * kWindowDigits);
    Point step = std::move(base);
    for (int w = 0; w < kWindows; ++w) {
      Point sum = NewPoint();
      Check(EC_POINT_copy(sum.get(), step.get()));
      for (int d = 1; d <= kWindowDigits; ++d) {
        if (d > 1) Check(EC_POINT_add(group_.get(), sum.get(), sum.get(), step.get(), ctx));
        table.push_back(MadeAffine(sum.get(), ctx));
      }
      Check(EC_POINT_add(group_.get(), step.get(), sum.get(), step.get(), ctx));  // 16 × step
      step = MadeAffine(step.get(), ctx);
    }
    return table;
  }

  Point MadeAffine(const EC_POINT* p, BN_CTX* ctx) const {
    Bn x = NewBn(), y = NewBn();
    Check(EC_POINT_get_affine_coordinates(group_.get(), p, x.get(), y.get(), ctx));
    Point out = NewPoint();
    Check(EC_POINT_set_affine_coordinates(group_.get(), out.get(), x.get(), y.get(), ctx));
    return out;
  }

  std::unique_ptr<EC_GROUP, GroupFree> group_;
  Bn prime_;
  Bn order_;
  Point shift_;
  std::vector<Point> tables_[kBases];
};

// Whether 1 <= v < 2^bits.
bool InBits(const BIGNUM* v, int bits) { return !BN_is_zero(v) && BN_num_bits(v) <= bits; }

// ---- RFC 6979 nonces, as StarkWare's reference derives them ----

using Digest = std::array<uint8_t, 32>;

Digest Hmac(const Digest& key, std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> data;
  for (auto part : parts) data.insert(data.end(), part.begin(), part.end());
  Digest out{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &size)) {
    throw std::runtime_error("stark curve: HMAC failed");
  }
  return out;
}

std::span<const uint8_t> View(const Digest& d) { return {d.data(), d.size()}; }
std::span<const uint8_t> View(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// The big-endian bytes of v without leading zeros (none for zero).
std::vector<uint8_t> MinimalBytes(const BIGNUM* v) {
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(v)));
  if (!out.empty()) BN_bn2bin(v, out.data());
  return out;
}

// The leftmost qlen bits of the bytes as an integer (qlen = 252, the
// order's length).
Bn Bits2Int(const std::vector<uint8_t>& bytes, int qlen) {
  Bn x = NewBn();
  if (!BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), x.get())) throw std::bad_alloc();
  int length = static_cast<int>(bytes.size()) * 8;
  if (length > qlen) Check(BN_rshift(x.get(), x.get(), length - qlen));
  return x;
}

// k for the message under the private key; seed adds entropy on retries.
Bn NonceK(const BIGNUM* message, const BIGNUM* private_key, std::optional<uint64_t> seed,
          BN_CTX* ctx) {
  const Curve& curve = Curve::Get();
  const BIGNUM* n = curve.order();
  const int qlen = BN_num_bits(n);
  // StarkWare pads a message one nibble short of whole bytes, as elliptic.js does.
  Bn m = NewBn();
  Check(BN_copy(m.get(), message) ? 1 : 0);
  int bits = BN_num_bits(m.get());
  if (bits >= 248 && bits % 8 >= 1 && bits % 8 <= 4) Check(BN_lshift(m.get(), m.get(), 4));
  std::vector<uint8_t> data = MinimalBytes(m.get());

  std::vector<uint8_t> x(32);
  BN_bn2binpad(private_key, x.data(), 32);
  Bn z1 = Bits2Int(data, qlen);
  Bn z2 = NewBn();
  Check(BN_sub(z2.get(), z1.get(), n));
  if (BN_is_negative(z2.get())) Check(BN_copy(z2.get(), z1.get()) ? 1 : 0);
  std::vector<uint8_t> h1(32);
  BN_bn2binpad(z2.get(), h1.data(), 32);
  std::vector<uint8_t> extra;
  if (seed) {
    Bn s = NewBn();
    Check(BN_set_word(s.get(), *seed));
    extra = MinimalBytes(s.get());
  }
  static const uint8_t kZero[1] = {0}, kOne[1] = {1};
  const std::span<const uint8_t> zero(kZero, 1), one(kOne, 1);

  Digest v, k;
  v.fill(1);
  k.fill(0);
  k = Hmac(k, {View(v), zero, View(x), View(h1), View(extra)});
  v = Hmac(k, {View(v)});
  k = Hmac(k, {View(v), one, View(x), View(h1), View(extra)});
  v = Hmac(k, {View(v)});
  (void)ctx;
  for (;;) {
    v = Hmac(k, {View(v)});  // 32 bytes are enough for the 252-bit order
    Bn candidate = Bits2Int(std::vector<uint8_t>(v.begin(), v.end()), qlen);
    if (!BN_is_zero(candidate.get()) && BN_cmp(candidate.get(), n) < 0) return candidate;
    k = Hmac(k, {View(v), zero});
    v = Hmac(k, {View(v)});
  }
}

uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0xff;
}

}  // namespace

Result<Felt> Felt::FromHex(std::string_view hex) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.empty() || hex.size() > 64) return Error::New("stark: not a 256-bit hexadecimal number");
  Felt f;
  size_t pos = f.bytes.size() * 2 - hex.size();  // nibble index of the first digit
  for (char c : hex) {
    uint8_t v = HexValue(c);
    if (v == 0xff) return Error::New("stark: not a 256-bit hexadecimal number");
    f.bytes[pos / 2] |= static_cast<uint8_t>(pos % 2 == 0 ? v << 4 : v);
    ++pos;
  }
  return f;
}

Felt Felt::FromU64(uint64_t value) {
  Felt f;
  for (int i = 0; i < 8; ++i) f.bytes[31 - i] = static_cast<uint8_t>(value >> (8 * i));
  return f;
}

std::string Felt::Hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Result<Felt> PedersenHash(const Felt& a, const Felt& b) {
  const Curve& curve = Curve::Get();
  Ctx ctx = NewCtx();
  Point acc = curve.NewPoint();
  Check(EC_POINT_copy(acc.get(), curve.shift()));
  const Felt* inputs[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    Bn v = FeltBn(*inputs[i]);
    if (BN_cmp(v.get(), curve.prime()) >= 0) return Error::New("stark: hash input out of range");
    Bn high = NewBn();
    Check(BN_rshift(high.get(), v.get(), kLowBits));
    (void)BN_mask_bits(v.get(), kLowBits);  // "fails" only when v is already shorter
    curve.MulAdd(acc.get(), i == 0 ? kP1 : kP3, v.get(), ctx.get());
    curve.MulAdd(acc.get(), i == 0 ? kP2 : kP4, high.get(), ctx.get());
  }
  auto x = curve.X(acc.get(), ctx.get());
  if (!x) return Error::New("stark: hash reached the point at infinity");
  return *x;
}

Result<Felt> PublicKey(const Felt& private_key) {
  const Curve& curve = Curve::Get();
  Bn key = FeltBn(private_key);
  if (BN_is_zero(key.get()) || BN_cmp(key.get(), curve.order()) >= 0) {
    return Error::New("stark: private key out of range");
  }
  Ctx ctx = NewCtx();
  Point q = curve.NewPoint();
  Check(EC_POINT_set_to_infinity(curve.group(), q.get()));
  curve.MulAdd(q.get(), kGen, key.get(), ctx.get());
  return *curve.X(q.get(), ctx.get());
}

Result<Signature> Sign(const Felt& private_key, const Felt& message) {
  const Curve& curve = Curve::Get();
  const BIGNUM* n = curve.order();
  Bn key = FeltBn(private_key);
  if (BN_is_zero(key.get()) || BN_cmp(key.get(), n) >= 0) {
    return Error::New("stark: private key out of range");
  }
  Bn msg = FeltBn(message);
  if (BN_num_bits(msg.get()) > kEcdsaBits) return Error::New("stark: message is not signable");
  Ctx ctx = NewCtx();
  std::optional<uint64_t> seed;
  // A k that gives an unusable r or s is replaced, with a growing seed; that
  // happens with negligible probability.
  for (;;) {
    Bn k = NonceK(msg.get(), key.get(), seed, ctx.get());
    seed = seed ? *seed + 1 : 1;
    Point big_r = curve.NewPoint();
    Check(EC_POINT_set_to_infinity(curve.group(), big_r.get()));
    curve.MulAdd(big_r.get(), kGen, k.get(), ctx.get());
    auto rx = curve.X(big_r.get(), ctx.get());
    if (!rx) continue;
    Bn r = FeltBn(*rx);
    if (!InBits(r.get(), kEcdsaBits)) continue;
    Bn t = NewBn();  // message + r × key
    Check(BN_mod_mul(t.get(), r.get(), key.get(), n, ctx.get()));
    Check(BN_mod_add(t.get(), t.get(), msg.get(), n, ctx.get()));
    if (BN_is_zero(t.get())) continue;
    Bn w = NewBn();  // k / t
    if (!BN_mod_inverse(w.get(), t.get(), n, ctx.get())) continue;
    Check(BN_mod_mul(w.get(), w.get(), k.get(), n, ctx.get()));
    if (!InBits(w.get(), kEcdsaBits)) continue;
    Bn s = NewBn();
    if (!BN_mod_inverse(s.get(), w.get(), n, ctx.get())) continue;
    return Signature{BnFelt(r.get()), BnFelt(s.get())};
  }
}

bool Verify(const Felt& public_key, const Felt& message, const Signature& signature) {
  const Curve& curve = Curve::Get();
  const BIGNUM* n = curve.order();
  Ctx ctx = NewCtx();
  Bn r = FeltBn(signature.r), s = FeltBn(signature.s), msg = FeltBn(message);
  if (BN_is_zero(s.get()) || BN_cmp(s.get(), n) >= 0) return false;
  if (!InBits(r.get(), kEcdsaBits) || BN_num_bits(msg.get()) > kEcdsaBits) return false;
  Bn w = NewBn();
  if (!BN_mod_inverse(w.get(), s.get(), n, ctx.get())) return false;
  if (!InBits(w.get(), kEcdsaBits)) return false;
  Bn x = FeltBn(public_key);
  if (BN_cmp(x.get(), curve.prime()) >= 0) return false;
  Point q = curve.NewPoint();
  // Fails when no point of the curve has this x.
  if (EC_POINT_set_compressed_coordinates(curve.group(), q.get(), x.get(), 0, ctx.get()) != 1) {
    return false;
  }
  Bn u1 = NewBn(), u2 = NewBn();
  Check(BN_mod_mul(u1.get(), msg.get(), w.get(), n, ctx.get()));
  Check(BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()));
  for (int flip = 0; flip < 2; ++flip) {
    if (flip) Check(EC_POINT_invert(curve.group(), q.get(), ctx.get()));
    Point sum = curve.NewPoint();
    Check(EC_POINT_set_to_infinity(curve.group(), sum.get()));
    curve.MulAdd(sum.get(), kGen, u1.get(), ctx.get());
    Point rq = curve.NewPoint();
    Check(EC_POINT_mul(curve.group(), rq.get(), nullptr, q.get(), u2.get(), ctx.get()));
    Check(EC_POINT_add(curve.group(), sum.get(), sum.get(), rq.get(), ctx.get()));
    auto sx = curve.X(sum.get(), ctx.get());
    if (sx && *sx == signature.r) return true;
  }
  return false;
}

}  // namespace exchange::dydx::stark
