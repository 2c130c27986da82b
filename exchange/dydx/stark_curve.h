// The STARK curve of StarkEx: the Pedersen hash over its published constant
// points and ECDSA with StarkWare's variant (r is the x coordinate itself, a
// deterministic RFC 6979 nonce, 251-bit bounds). dYdX signs every order with
// it; the fake exchange of the test kit verifies those signatures with the
// same code.
//
// Arithmetic runs on OpenSSL's prime-curve EC_GROUP. The five points every
// signature multiplies (four Pedersen points and the generator) are expanded
// once into tables of 4-bit windows, so a scalar costs 63 point additions
// and no doublings.
//
// Threads: every function may be called from any thread; the curve and its
// tables are built once, on first use, and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "exchange/model/error.h"

namespace exchange::dydx::stark {

// A number below 2^256 as 32 big-endian bytes: field elements, scalars, keys.
struct Felt {
  std::array<uint8_t, 32> bytes{};

  // One to 64 hexadecimal digits, with or without "0x".
  static Result<Felt> FromHex(std::string_view hex);
  static Felt FromU64(uint64_t value);
  // 64 lowercase digits, zero-padded, without prefix.
  std::string Hex() const;

  friend bool operator==(const Felt&, const Felt&) = default;
};

struct Signature {
  Felt r;
  Felt s;
  // r then s, 64 lowercase digits each: the text dYdX takes.
  std::string Hex() const { return r.Hex() + s.Hex(); }
};

// The Pedersen hash of two field elements; fails for an input not below the
// field's prime.
Result<Felt> PedersenHash(const Felt& a, const Felt& b);

// The STARK public key (the x coordinate of key × G) of a private key.
Result<Felt> PublicKey(const Felt& private_key);

// Signs a message below 2^251 with a private key in [1, curve order).
Result<Signature> Sign(const Felt& private_key, const Felt& message);

// Whether the signature is valid for the message under a public key given
// by its x coordinate (either point with that x, as StarkEx accepts).
bool Verify(const Felt& public_key, const Felt& message, const Signature& signature);

}  // namespace exchange::dydx::stark
