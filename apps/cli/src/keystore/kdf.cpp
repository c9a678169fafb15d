#include "keystore/kdf.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "norvo/base/secret.hpp"

namespace norvobackup::cli::kdf {
namespace {

// libargon2 names its failures in sentence case; the messages here are lower case.
std::string describe_argon2_error(int code) {
  switch (code) {
    case ARGON2_SALT_TOO_SHORT:
      return "salt is too short";
    case ARGON2_SALT_TOO_LONG:
      return "salt is too long";
    case ARGON2_PWD_TOO_LONG:
      return "password is too long";
    case ARGON2_MEMORY_ALLOCATION_ERROR:
      return "memory allocation error";
    default:
      break;
  }
  std::string text = argon2_error_message(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// libargon2 takes non-const pointers for inputs it only reads; an empty input is a null pointer.
std::uint8_t* input_ptr(std::span<const std::uint8_t> s) {
  return s.empty() ? nullptr : const_cast<std::uint8_t*>(s.data());
}

// HMAC-SHA-256 state, wiped when it goes: it holds the key's padded blocks. The key is never
// empty (the library takes no null pointer for it).
class Hmac {
 public:
  explicit Hmac(std::span<const std::uint8_t> key) noexcept {
    crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
  }
  ~Hmac() { sodium_memzero(&state_, sizeof state_); }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  void add(std::span<const std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
  }
  void finish(std::span<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac) noexcept {
    crypto_auth_hmacsha256_final(&state_, mac.data());
  }

 private:
  crypto_auth_hmacsha256_state state_{};
};

}  // namespace

norvo::Result<void, std::string> argon2id(const Argon2idParams& params,
                                          std::span<const std::uint8_t> password,
                                          std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> secret,
                                          std::span<const std::uint8_t> associated_data,
                                          std::span<std::uint8_t> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = input_ptr(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = input_ptr(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = input_ptr(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = input_ptr(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // Lengths that do not fit the library's 32-bit fields are refused before it is called.
  if (password.size() > ARGON2_MAX_PWD_LENGTH) {
    norvo::secure_wipe(out.data(), out.size());
    return norvo::fail(describe_argon2_error(ARGON2_PWD_TOO_LONG));
  }
  if (salt.size() > ARGON2_MAX_SALT_LENGTH) {
    norvo::secure_wipe(out.data(), out.size());
    return norvo::fail(describe_argon2_error(ARGON2_SALT_TOO_LONG));
  }
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    norvo::secure_wipe(out.data(), out.size());
    return norvo::fail(describe_argon2_error(rc));
  }
  return {};
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept {
  constexpr std::size_t kHash = crypto_auth_hmacsha256_BYTES;
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (out.size() > 255 * kHash) return false;
  // Extract. No salt is 32 zero bytes (RFC 5869).
  static constexpr std::array<std::uint8_t, kHash> kNoSalt{};
  norvo::SecretArray<kHash> prk;
  {
    Hmac extract(salt.empty() ? std::span<const std::uint8_t>(kNoSalt) : salt);
    extract.add(ikm);
    extract.finish(prk.expose_mut());
  }
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), its blocks laid end to end.
  norvo::SecretArray<kHash> block;
  for (std::size_t done = 0, i = 1; done < out.size(); ++i) {
    Hmac expand(prk.expose());
    if (i > 1) expand.add(block.expose());
    expand.add(info);
    const std::array<std::uint8_t, 1> counter{static_cast<std::uint8_t>(i)};
    expand.add(counter);
    expand.finish(block.expose_mut());
    const std::size_t n = std::min(kHash, out.size() - done);
    std::copy_n(block.expose().begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return true;
}

}  // namespace norvobackup::cli::kdf
