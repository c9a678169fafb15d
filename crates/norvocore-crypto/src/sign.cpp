#include "norvocore/crypto/sign.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/hex.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvocore {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

[[noreturn]] void signing_failed() {
  std::fputs("signature operation failed\n", stderr);
  std::exit(1);
}

Bn bn_new() {
  Bn b(BN_new());
  if (!b) std::abort();
  return b;
}

// Reads a little-endian byte string as a number.
Bn bn_from_le(std::span<const std::uint8_t> bytes) {
  Bn b(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) std::abort();
  return b;
}

// Whether the 32 bytes are the compressed encoding of a point of edwards25519: y is read
// modulo p from the low 255 bits, and the point exists when (y^2 - 1) / (d y^2 + 1) is a
// square modulo p (zero included). The sign bit of x is not checked against anything.
bool decompresses(std::span<const std::uint8_t, 32> encoded) {
  std::array<std::uint8_t, 32> y_bytes{};
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  y_bytes[31] &= 0x7F;

  BnCtx ctx(BN_CTX_new());
  if (!ctx) std::abort();
  // p = 2^255 - 19.
  Bn p = bn_new();
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // d = -121665 / 121666 mod p.
  Bn num = bn_new();
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  Bn den = bn_new();
  BN_set_word(den.get(), 121666);
  Bn den_inv(BN_mod_inverse(nullptr, den.get(), p.get(), ctx.get()));
  if (!den_inv) std::abort();
  Bn d = bn_new();
  BN_mod_mul(d.get(), num.get(), den_inv.get(), p.get(), ctx.get());

  Bn y = bn_from_le(y_bytes);
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  Bn y2 = bn_new();
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  Bn one = bn_new();
  BN_one(one.get());
  Bn u = bn_new();
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  Bn v = bn_new();
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // u/v is a square exactly when u*v is (v is never zero: -1/d is not a square).
  Bn uv = bn_new();
  BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(uv.get())) return true;
  // Euler's criterion: (u*v)^((p-1)/2) == 1.
  Bn e = bn_new();
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  Bn r = bn_new();
  BN_mod_exp(r.get(), uv.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(r.get()) != 0;
}

// Whether the scalar S (little-endian, bytes 32..63 of a signature) lies below the group
// order l = 2^252 + 27742317777372353535851937790883648493.
bool scalar_is_reduced(std::span<const std::uint8_t> s) {
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;  // equal to the order
}

Pkey private_key(std::span<const std::uint8_t, 32> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) signing_failed();
  return key;
}

}  // namespace

norvo::Result<Signature, CoreError> Signature::from_hex(std::string_view text) {
  if (text.size() != 2 * kBytes) {
    return norvo::fail(CoreError::validation("ed25519 signature must be 128 hex characters, got " +
                                             std::to_string(text.size())));
  }
  Bytes bytes{};
  NORVO_TRY(internal::read_hex_pairs(text, bytes, "signature is not ASCII",
                                     "invalid hex in signature: "));
  return Signature(bytes);
}

std::string Signature::to_hex() const {
  std::string out;
  out.reserve(2 * kBytes);
  internal::append_hex(out, bytes_);
  return out;
}

norvo::Result<Signature, std::string> Signature::from_json_text(std::string_view text) {
  auto s = from_hex(text);
  if (!s) return norvo::fail(s.error().message());
  return *s;
}

void Signature::append_json_text(std::string& out) const { internal::append_hex(out, bytes_); }

norvo::Result<VerifyingKey, CoreError> VerifyingKey::from_bytes(
    std::span<const std::uint8_t, kBytes> bytes) {
  if (!decompresses(bytes)) {
    return norvo::fail(CoreError::validation(
        "invalid ed25519 public key: signature error: Cannot decompress Edwards point"));
  }
  Bytes b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return VerifyingKey(b);
}

norvo::Result<void, CoreError> VerifyingKey::verify_bytes(std::span<const std::uint8_t> message,
                                                          const Signature& signature) const {
  const auto& sig = signature.bytes();
  if (!scalar_is_reduced(std::span(sig).subspan(32))) {
    return norvo::fail(CoreError::signature_verification());
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) != 1) {
    return norvo::fail(CoreError::signature_verification());
  }
  return {};
}

SigningKey SigningKey::from_bytes(std::span<const std::uint8_t, kSeedBytes> seed) {
  Pkey key = private_key(seed);
  VerifyingKey::Bytes pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    signing_failed();
  }
  return SigningKey(norvo::SecretArray<kSeedBytes>(seed), VerifyingKey(pub));
}

SigningKey SigningKey::generate() {
  norvo::SecretArray<kSeedBytes> seed;
  fill_random_or_exit(seed.expose_mut(), kKeyRandomFailure);
  return from_bytes(seed.expose());
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Pkey key = private_key(seed_.expose());
  MdCtx ctx(EVP_MD_CTX_new());
  Signature::Bytes sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    signing_failed();
  }
  return Signature(sig);
}

}  // namespace norvocore
