#include "norvocore/crypto/aead.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "norvo/base/parallel.hpp"
#include "norvo/base/secret.hpp"

namespace norvocore {
namespace {

static_assert(kAeadKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kAeadNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kAeadTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kAeadKeyBytes == crypto_core_hchacha20_KEYBYTES);
static_assert(kAeadKeyBytes == crypto_stream_chacha20_ietf_KEYBYTES);
static_assert(kAeadTagBytes == crypto_onetimeauth_poly1305_BYTES);

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kSubkeyNonceBytes = crypto_core_hchacha20_INPUTBYTES;      // 16
constexpr std::size_t kIetfNonceBytes = crypto_stream_chacha20_ietf_NONCEBYTES;  // 12
static_assert(kSubkeyNonceBytes + 8 == kAeadNonceBytes);
static_assert(internal::aead_block_counter(kAeadMaxMessageBytes - kBlockBytes) == 0xFFFFFFFFu);

// The pieces a large message is cut into: small enough that a piece just encrypted by one
// thread is still in a shared cache when the authenticator reads it on another, and that the
// threads finish close together; large enough that handing pieces out costs nothing measurable.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// The keys of one message: the HChaCha20 subkey and the 96-bit IETF nonce. The subkey is wiped
// when this goes out of scope.
class MessageKeys {
 public:
  MessageKeys(AeadNonce nonce, AeadKey key) noexcept {
    crypto_core_hchacha20(subkey_.expose_mut().data(), nonce.data(), key.data(), nullptr);
    std::memcpy(ietf_nonce_.data() + (kIetfNonceBytes - 8), nonce.data() + kSubkeyNonceBytes, 8);
  }

  // XORs the `size` message bytes at `in` with the keystream from message offset `offset` (a
  // multiple of 64) on, into `out`, which may be `in`.
  void apply_keystream(std::uint8_t* out, const std::uint8_t* in, std::size_t size,
                       std::uint64_t offset) const noexcept {
    crypto_stream_chacha20_ietf_xor_ic(out, in, size, ietf_nonce_.data(),
                                       internal::aead_block_counter(offset),
                                       subkey_.expose().data());
  }

  // Keystream block 0, whose first 32 bytes are the Poly1305 key of the message.
  void block_zero(std::span<std::uint8_t, kBlockBytes> out) const noexcept {
    crypto_stream_chacha20_ietf(out.data(), out.size(), ietf_nonce_.data(),
                                subkey_.expose().data());
  }

 private:
  norvo::SecretArray<kAeadKeyBytes> subkey_;
  std::array<std::uint8_t, kIetfNonceBytes> ietf_nonce_{};
};

// Poly1305 over associated data and ciphertext as the IETF construction lays them out. Its
// state, which holds the one-time key, is wiped when this goes out of scope.
class Authenticator {
 public:
  Authenticator(const MessageKeys& keys, std::span<const std::uint8_t> associated_data) noexcept {
    norvo::SecretArray<kBlockBytes> block0;
    keys.block_zero(block0.expose_mut());
    crypto_onetimeauth_poly1305_init(&state_, block0.expose().data());
    update(associated_data);
    pad(associated_data.size());
  }
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;
  ~Authenticator() { sodium_memzero(&state_, sizeof state_); }

  void update(std::span<const std::uint8_t> bytes) noexcept {
    crypto_onetimeauth_poly1305_update(&state_, bytes.data(), bytes.size());
  }

  // Pads, then appends the two lengths and writes the tag.
  void finish(std::uint64_t associated_bytes, std::uint64_t message_bytes,
              std::span<std::uint8_t, kAeadTagBytes> tag) noexcept {
    pad(message_bytes);
    std::array<std::uint8_t, 16> lengths{};
    for (std::size_t i = 0; i < 8; ++i) {
      lengths[i] = static_cast<std::uint8_t>(associated_bytes >> (8 * i));
      lengths[8 + i] = static_cast<std::uint8_t>(message_bytes >> (8 * i));
    }
    update(lengths);
    crypto_onetimeauth_poly1305_final(&state_, tag.data());
  }

 private:
  // Zeros up to the next multiple of 16 bytes after `length` bytes.
  void pad(std::uint64_t length) noexcept {
    static constexpr std::array<std::uint8_t, 16> kZeros{};
    update(std::span(kZeros).first(static_cast<std::size_t>((16 - length % 16) % 16)));
  }

  crypto_onetimeauth_poly1305_state state_;
};

// A message cut into pieces of equal size (the last one shorter), each starting at a multiple
// of 64 bytes.
struct Pieces {
  std::size_t size;
  std::size_t piece;

  std::size_t count() const noexcept { return size / piece + (size % piece != 0 ? 1 : 0); }
  std::size_t offset(std::size_t k) const noexcept { return k * piece; }
  std::size_t length(std::size_t k) const noexcept { return std::min(piece, size - k * piece); }
};

bool valid_piece(std::size_t piece) noexcept { return piece > 0 && piece % kBlockBytes == 0; }

// Runs `encrypt(k)` for every piece on up to `threads` threads and `authenticate(k)` for every
// piece on the calling thread, in order, each once its piece is encrypted. The calling thread
// also encrypts whenever the next piece in order is not ready, so with one thread everything
// happens in order on it, and the authenticator reads each piece while it is still in cache.
template <class Encrypt, class Authenticate>
void encrypt_then_authenticate(std::size_t count, std::size_t threads, Encrypt encrypt,
                               Authenticate authenticate) {
  // 32-bit flags: a waiting thread sleeps on the flag itself (a futex) rather than spinning,
  // which matters when there are more threads than cores to run them.
  std::vector<std::atomic<std::uint32_t>> ready(count);
  std::atomic<std::size_t> next{0};
  const auto encrypt_next = [&]() noexcept {
    const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= count) return false;
    encrypt(k);
    ready[k].store(1, std::memory_order_release);
    ready[k].notify_one();
    return true;
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(threads, count);
  if (wanted > 1) {
    try {
      helpers.reserve(wanted - 1);
      for (std::size_t t = 1; t < wanted; ++t) {
        helpers.emplace_back([&]() noexcept {
          while (encrypt_next()) {
          }
        });
      }
    } catch (...) {
      // No thread to be had: the threads already started and this one share the pieces.
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    while (ready[k].load(std::memory_order_acquire) == 0) {
      // Every piece is taken: piece k is being encrypted on another thread.
      if (!encrypt_next()) ready[k].wait(0, std::memory_order_acquire);
    }
    authenticate(k);
  }
  for (std::thread& helper : helpers) helper.join();
}

norvo::Result<void, CoreError> encrypt_in_pieces(std::span<std::uint8_t> out,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::span<const std::uint8_t> associated_data,
                                                 AeadNonce nonce, AeadKey key,
                                                 std::size_t piece_bytes, std::size_t threads) {
  const MessageKeys keys(nonce, key);
  Authenticator authenticator(keys, associated_data);
  const Pieces pieces{plaintext.size(), piece_bytes};
  std::uint8_t* const ciphertext = out.data();
  encrypt_then_authenticate(
      pieces.count(), threads,
      [&](std::size_t k) noexcept {
        keys.apply_keystream(ciphertext + pieces.offset(k), plaintext.data() + pieces.offset(k),
                             pieces.length(k), pieces.offset(k));
      },
      [&](std::size_t k) noexcept {
        authenticator.update({ciphertext + pieces.offset(k), pieces.length(k)});
      });
  authenticator.finish(associated_data.size(), plaintext.size(),
                       out.subspan(plaintext.size()).first<kAeadTagBytes>());
  return {};
}

norvo::Result<void, CoreError> decrypt_in_pieces(std::span<std::uint8_t> out,
                                                 std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> associated_data,
                                                 AeadNonce nonce, AeadKey key,
                                                 std::size_t piece_bytes, std::size_t threads) {
  const std::size_t size = sealed.size() - kAeadTagBytes;
  const MessageKeys keys(nonce, key);
  bool authentic = false;
  {
    norvo::SecretArray<kAeadTagBytes> computed;
    Authenticator authenticator(keys, associated_data);
    authenticator.update(sealed.first(size));
    authenticator.finish(associated_data.size(), size, computed.expose_mut());
    authentic = crypto_verify_16(computed.expose().data(), sealed.data() + size) == 0;
  }
  if (!authentic) {
    // Nothing was decrypted; the output is cleared as the one-shot call clears it.
    if (size > 0) std::memset(out.data(), 0, size);
    return norvo::fail(CoreError::decryption());
  }
  const Pieces pieces{size, piece_bytes};
  const std::size_t count = pieces.count();
  norvo::for_each_in_parallel(count, std::min(threads, count), [&](std::size_t k) noexcept {
    keys.apply_keystream(out.data() + pieces.offset(k), sealed.data() + pieces.offset(k),
                         pieces.length(k), pieces.offset(k));
    return true;
  });
  return {};
}

bool encryptable(std::span<const std::uint8_t> out, std::span<const std::uint8_t> plaintext) {
  return plaintext.size() <= kAeadMaxMessageBytes && out.size() == plaintext.size() + kAeadTagBytes;
}

bool decryptable(std::span<const std::uint8_t> out, std::span<const std::uint8_t> sealed) {
  return sealed.size() >= kAeadTagBytes && sealed.size() - kAeadTagBytes <= kAeadMaxMessageBytes &&
         out.size() == sealed.size() - kAeadTagBytes;
}

bool threaded(std::size_t size, std::size_t threads) {
  return threads > 1 && size >= kAeadParallelMinBytes;
}

}  // namespace

norvo::Result<void, CoreError> aead_encrypt(std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> associated_data,
                                            AeadNonce nonce, AeadKey key, std::size_t threads) {
  ensure_sodium();
  if (!encryptable(out, plaintext)) return norvo::fail(CoreError::encryption());
  if (threaded(plaintext.size(), threads)) {
    return encrypt_in_pieces(out, plaintext, associated_data, nonce, key, kPieceBytes, threads);
  }
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          out.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
          associated_data.size(), nullptr, nonce.data(), key.data()) != 0) {
    return norvo::fail(CoreError::encryption());
  }
  return {};
}

norvo::Result<void, CoreError> aead_decrypt(std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> sealed,
                                            std::span<const std::uint8_t> associated_data,
                                            AeadNonce nonce, AeadKey key, std::size_t threads) {
  ensure_sodium();
  if (!decryptable(out, sealed)) return norvo::fail(CoreError::decryption());
  if (threaded(out.size(), threads)) {
    return decrypt_in_pieces(out, sealed, associated_data, nonce, key, kPieceBytes, threads);
  }
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, sealed.data(), sealed.size(), associated_data.data(),
          associated_data.size(), nonce.data(), key.data()) != 0) {
    return norvo::fail(CoreError::decryption());
  }
  return {};
}

namespace internal {

norvo::Result<void, CoreError> aead_encrypt_in_pieces(std::span<std::uint8_t> out,
                                                      std::span<const std::uint8_t> plaintext,
                                                      std::span<const std::uint8_t> associated_data,
                                                      AeadNonce nonce, AeadKey key,
                                                      std::size_t piece_bytes,
                                                      std::size_t threads) {
  ensure_sodium();
  if (!encryptable(out, plaintext) || !valid_piece(piece_bytes)) {
    return norvo::fail(CoreError::encryption());
  }
  return encrypt_in_pieces(out, plaintext, associated_data, nonce, key, piece_bytes, threads);
}

norvo::Result<void, CoreError> aead_decrypt_in_pieces(std::span<std::uint8_t> out,
                                                      std::span<const std::uint8_t> sealed,
                                                      std::span<const std::uint8_t> associated_data,
                                                      AeadNonce nonce, AeadKey key,
                                                      std::size_t piece_bytes,
                                                      std::size_t threads) {
  ensure_sodium();
  if (!decryptable(out, sealed) || !valid_piece(piece_bytes)) {
    return norvo::fail(CoreError::decryption());
  }
  return decrypt_in_pieces(out, sealed, associated_data, nonce, key, piece_bytes, threads);
}

}  // namespace internal

}  // namespace norvocore
