// XChaCha20-Poly1305 (the IETF construction with the extended 24-byte nonce) over one buffer in
// memory, on the calling thread alone or on several. Whatever the thread count, sealing gives
// byte for byte what libsodium's crypto_aead_xchacha20poly1305_ietf_encrypt gives, and opening
// accepts and refuses exactly what crypto_aead_xchacha20poly1305_ietf_decrypt does.
//
// The construction is a counter mode with a one-time authenticator. HChaCha20 of the key and the
// first 16 nonce bytes gives a subkey; ChaCha20 under that subkey, with the 96-bit nonce made of
// four zero bytes and the last 8 nonce bytes, gives in its block 0 the Poly1305 key, and the
// message is XORed with the keystream from block 1 on. The tag is Poly1305 over the associated
// data, zeros up to a multiple of 16 bytes, the ciphertext, zeros again, and the two lengths as
// little-endian 64-bit numbers. The keystream of any 64-byte-aligned range can so be made on its
// own: a large message is encrypted range by range on several threads while the authenticator
// takes the finished ciphertext in order. Opening authenticates the whole ciphertext first and
// only then decrypts, so no plaintext exists before the tag has verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "norvo/base/result.hpp"
#include "norvocore/error/error.hpp"

namespace norvocore {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;
// The longest message: the 32-bit block counter of its keystream runs from 1 to 2^32 − 1.
inline constexpr std::uint64_t kAeadMaxMessageBytes = 64ull * 0xFFFFFFFFull;
// Messages shorter than this are sealed and opened by the one-shot library call on the calling
// thread, whatever thread count is asked for: below it, starting threads and handing pieces
// between them cost more than they save once other work competes for the cores (measured on 8
// busy cores: 4 MiB took longer on 2 threads than on one, 8 MiB a quarter less).
inline constexpr std::size_t kAeadParallelMinBytes = std::size_t{8} << 20;

using AeadKey = std::span<const std::uint8_t, kAeadKeyBytes>;
using AeadNonce = std::span<const std::uint8_t, kAeadNonceBytes>;

// Encrypts `plaintext` into the first plaintext.size() bytes of `out` and writes the 16-byte tag
// after them, on up to `threads` threads (the caller's among them). `out` must be exactly
// kAeadTagBytes longer than `plaintext`; it may start where `plaintext` does (sealing in place)
// but must not overlap it otherwise. The subkey and the one-time key are wiped before returning.
// Refusal: CoreError::Encryption for a plaintext longer than kAeadMaxMessageBytes or an output of
// another size; nothing has been written then.
norvo::Result<void, CoreError> aead_encrypt(std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> associated_data,
                                            AeadNonce nonce, AeadKey key, std::size_t threads);

// Checks the tag at the end of `sealed` over the associated data and the ciphertext before it,
// in constant time, and only then decrypts the ciphertext into `out`, on up to `threads` threads.
// `out` must be exactly kAeadTagBytes shorter than `sealed`; it may start where `sealed` does
// (opening in place) but must not overlap it otherwise. Refusal: CoreError::Decryption, telling
// nothing more. For input shorter than the tag or longer than the longest message and its tag,
// or an output of another size, nothing has been written (opening in place, the ciphertext is
// still there). For a tag that does not verify, `out` holds zeros, as the library call leaves
// it (opening in place, the ciphertext is gone).
norvo::Result<void, CoreError> aead_decrypt(std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> associated_data,
                                            AeadNonce nonce, AeadKey key, std::size_t threads);

namespace internal {

// The same two operations, always by the composition of stream cipher and authenticator, with
// the message cut into pieces of `piece_bytes` (a positive multiple of 64; another size is
// refused as the wrong output size is) whatever its length: so tests, fuzzing and benchmarks can
// hold it against the one-shot library call at any split and thread count.
norvo::Result<void, CoreError> aead_encrypt_in_pieces(std::span<std::uint8_t> out,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> associated_data,
                                                      AeadNonce nonce, AeadKey key,
                                                      std::size_t piece_bytes, std::size_t threads);
norvo::Result<void, CoreError> aead_decrypt_in_pieces(std::span<std::uint8_t> out,
                                                      std::span<const std::uint8_t> sealed,
                                                      std::span<const std::uint8_t> associated_data,
                                                      AeadNonce nonce, AeadKey key,
                                                      std::size_t piece_bytes, std::size_t threads);

// The ChaCha20 block counter at which the keystream for the message byte at `offset` (a multiple
// of 64, below kAeadMaxMessageBytes) starts: block 0 keys the authenticator.
constexpr std::uint32_t aead_block_counter(std::uint64_t offset) noexcept {
  return static_cast<std::uint32_t>(1 + offset / 64);
}

}  // namespace internal

}  // namespace norvocore
