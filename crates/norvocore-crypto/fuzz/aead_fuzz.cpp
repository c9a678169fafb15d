// The threaded XChaCha20-Poly1305 composition against libsodium's one-shot calls. The input is a
// key, a nonce, a few choices (associated-data length, piece size, threads, a bit to flip) and
// the message. Sealing by the composition must equal the library's ciphertext byte for byte, both
// into a buffer of its own and in place; opening the library's ciphertext must give the message
// back; once one bit of ciphertext, tag or associated data is flipped, or when the raw input is
// taken as a ciphertext, both must refuse or accept alike, and a refusal leaves zeros behind.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "norvocore/crypto/aead.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using norvocore::kAeadKeyBytes;
using norvocore::kAeadNonceBytes;
using norvocore::kAeadTagBytes;

constexpr std::size_t kHeader = kAeadKeyBytes + kAeadNonceBytes + 4;

void check(bool ok) {
  if (!ok) std::abort();
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  if (sodium_init() < 0) std::abort();
  const norvocore::AeadKey key(data, kAeadKeyBytes);
  const norvocore::AeadNonce nonce(data + kAeadKeyBytes, kAeadNonceBytes);
  const std::uint8_t* choices = data + kAeadKeyBytes + kAeadNonceBytes;
  const std::span<const std::uint8_t> rest(data + kHeader, size - kHeader);
  const std::size_t ad_size = std::min<std::size_t>(choices[0], rest.size());
  const Bytes ad(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(ad_size));
  const Bytes message(rest.begin() + static_cast<std::ptrdiff_t>(ad_size), rest.end());
  const std::size_t piece = 64 * (1 + std::size_t{choices[1]} % 16);
  const std::size_t threads = 1 + std::size_t{choices[2]} % 3;

  // The library's ciphertext, and the composition's, apart and in place.
  Bytes want(message.size() + kAeadTagBytes);
  unsigned long long written = 0;
  check(crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &written, message.data(),
                                                   message.size(), ad.data(), ad.size(), nullptr,
                                                   nonce.data(), key.data()) == 0);
  Bytes sealed(want.size());
  check(norvocore::internal::aead_encrypt_in_pieces(sealed, message, ad, nonce, key, piece, threads)
            .has_value());
  check(sealed == want);
  Bytes in_place = message;
  in_place.resize(want.size());
  check(norvocore::internal::aead_encrypt_in_pieces(
            in_place, std::span(in_place).first(message.size()), ad, nonce, key, piece, threads)
            .has_value());
  check(in_place == want);

  // Opening it again, apart and in place.
  Bytes opened(message.size());
  check(norvocore::internal::aead_decrypt_in_pieces(opened, want, ad, nonce, key, piece, threads)
            .has_value());
  check(opened == message);
  check(norvocore::internal::aead_decrypt_in_pieces(std::span(in_place).first(message.size()),
                                                    in_place, ad, nonce, key, piece, threads)
            .has_value());
  check(std::equal(message.begin(), message.end(), in_place.begin()));

  // One bit flipped in the ciphertext, the tag or the associated data; then the raw input as a
  // ciphertext. The composition must decide as the library does.
  Bytes tampered = want;
  Bytes tampered_ad = ad;
  const std::size_t at = std::size_t{choices[3]} * 257 % (want.size() + ad.size());
  if (at < want.size()) {
    tampered[at] ^= static_cast<std::uint8_t>(1u << (choices[3] % 8));
  } else {
    tampered_ad[at - want.size()] ^= static_cast<std::uint8_t>(1u << (choices[3] % 8));
  }
  for (const Bytes* input : {static_cast<const Bytes*>(&tampered), &message}) {
    const std::size_t out_size = input->size() < kAeadTagBytes ? 0 : input->size() - kAeadTagBytes;
    Bytes by_library(out_size);
    // The library wants a ciphertext pointer even for no bytes at all.
    static const std::uint8_t kNoBytes = 0;
    const std::uint8_t* const input_bytes = input->empty() ? &kNoBytes : input->data();
    const bool library_opens =
        crypto_aead_xchacha20poly1305_ietf_decrypt(
            by_library.data(), &written, nullptr, input_bytes, input->size(), tampered_ad.data(),
            tampered_ad.size(), nonce.data(), key.data()) == 0;
    Bytes ours(out_size, 0xAA);
    const auto opened_ours = norvocore::internal::aead_decrypt_in_pieces(
        ours, *input, tampered_ad, nonce, key, piece, threads);
    check(opened_ours.has_value() == library_opens);
    check(library_opens ? ours == by_library : all_zero(ours));
  }
  return 0;
}
