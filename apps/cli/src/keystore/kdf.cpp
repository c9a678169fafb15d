#include "keystore/kdf.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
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

struct KdfFree {
  void operator()(EVP_KDF* p) const noexcept { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const noexcept { EVP_KDF_CTX_free(p); }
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
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  const std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    norvo::secure_wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace norvobackup::cli::kdf
