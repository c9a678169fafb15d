#include "norvocore/crypto/sign.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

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

// OpenSSL says that memory ran out only by failing the call, as it fails it for a bad signature
// or a broken library. Its allocations go through these, which note a failed one for the thread
// that asked, so that a failed call can be told apart: memory running out is thrown as
// std::bad_alloc, as operator new throws it (the program's last-resort guard reports it), and
// never passes for a verdict on a signature or ends the process. OpenSSL takes them only before
// its first allocation: they are installed before main.
thread_local bool openssl_out_of_memory = false;

void* openssl_malloc(std::size_t size, const char* /*file*/, int /*line*/) {
  void* p = std::malloc(size);
  if (p == nullptr && size > 0) openssl_out_of_memory = true;
  return p;
}

void* openssl_realloc(void* old, std::size_t size, const char* /*file*/, int /*line*/) {
  void* p = std::realloc(old, size);
  if (p == nullptr && size > 0) openssl_out_of_memory = true;
  return p;
}

void openssl_free(void* p, const char* /*file*/, int /*line*/) { std::free(p); }

[[maybe_unused]] const bool kOpensslAllocationsWatched =
    CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1;

// Starts watching the OpenSSL calls that follow on this thread. OpenSSL 3.0 makes its library
// context once, on first use; memory running out part-way leaves it half made, and OpenSSL then
// goes on with it and crashes. Asked for the context, though, it says that it has none: so it is
// asked first, and a context that could not be made (for lack of memory, the only way it fails)
// is thrown as memory running out.
void watch_openssl_memory() {
  openssl_out_of_memory = false;
  if (OSSL_LIB_CTX_get0_global_default() == nullptr) throw std::bad_alloc();
}

// After a failed OpenSSL call: throws std::bad_alloc when memory ran out in it.
void throw_if_out_of_memory() {
  if (std::exchange(openssl_out_of_memory, false)) throw std::bad_alloc();
}

[[noreturn]] void signing_failed() {
  throw_if_out_of_memory();
  std::fputs("signature operation failed\n", stderr);
  std::exit(1);
}

// BIGNUM arithmetic on valid numbers fails only when memory runs out.
void bn_check(int ok) {
  if (ok != 1) throw std::bad_alloc();
}

Bn bn_new() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

// Reads a little-endian byte string as a number.
Bn bn_from_le(std::span<const std::uint8_t> bytes) {
  Bn b(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) throw std::bad_alloc();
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
  if (!ctx) throw std::bad_alloc();
  // p = 2^255 - 19.
  Bn p = bn_new();
  bn_check(BN_set_bit(p.get(), 255));
  bn_check(BN_sub_word(p.get(), 19));
  // d = -121665 / 121666 mod p.
  Bn num = bn_new();
  bn_check(BN_set_word(num.get(), 121665));
  bn_check(BN_sub(num.get(), p.get(), num.get()));
  Bn den = bn_new();
  bn_check(BN_set_word(den.get(), 121666));
  Bn den_inv(BN_mod_inverse(nullptr, den.get(), p.get(), ctx.get()));
  if (!den_inv) throw std::bad_alloc();
  Bn d = bn_new();
  bn_check(BN_mod_mul(d.get(), num.get(), den_inv.get(), p.get(), ctx.get()));

  Bn y = bn_from_le(y_bytes);
  bn_check(BN_nnmod(y.get(), y.get(), p.get(), ctx.get()));
  Bn y2 = bn_new();
  bn_check(BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()));
  Bn one = bn_new();
  bn_check(BN_one(one.get()));
  Bn u = bn_new();
  bn_check(BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()));
  Bn v = bn_new();
  bn_check(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()));
  bn_check(BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()));
  // u/v is a square exactly when u*v is (v is never zero: -1/d is not a square).
  Bn uv = bn_new();
  bn_check(BN_mod_mul(uv.get(), u.get(), v.get(), p.get(), ctx.get()));
  if (BN_is_zero(uv.get())) return true;
  // Euler's criterion: (u*v)^((p-1)/2) == 1.
  Bn e = bn_new();
  bn_check(BN_sub(e.get(), p.get(), one.get()));
  bn_check(BN_rshift1(e.get(), e.get()));
  Bn r = bn_new();
  bn_check(BN_mod_exp(r.get(), uv.get(), e.get(), p.get(), ctx.get()));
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
  watch_openssl_memory();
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
  watch_openssl_memory();
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) != 1) {
    // A signature is found bad only when OpenSSL could look at it.
    throw_if_out_of_memory();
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
