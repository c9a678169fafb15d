// XChaCha20-Poly1305 over 64 MiB and 256 MiB on 1, 2 and 8 threads, beside the one-shot library
// call on one: what the threaded composition gains, what it costs on one thread, and how it
// compares with the plainer way of encrypting on every thread first and authenticating the whole
// ciphertext afterwards; and, at sizes around it, the one below which the one-shot call is kept.
// Arguments: payload KiB, threads, piece KiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "norvo/base/parallel.hpp"
#include "norvocore/crypto/aead.hpp"

namespace norvocore {
namespace {

constexpr std::array<std::uint8_t, kAeadKeyBytes> kKey{1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint8_t, kAeadNonceBytes> kNonce{9, 10, 11};
// About the size of an envelope header's canonical JSON.
const std::vector<std::uint8_t> kAad(260, 'a');

std::size_t payload_bytes(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0)) << 10;
}
std::size_t threads(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(1));
}

// A buffer of `size` bytes touched once, so the first iteration pays no page faults.
std::vector<std::uint8_t> buffer(std::size_t size) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload_bytes(state)));
}

void BM_OneShotEncrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto in = buffer(payload_bytes(state));
  auto out = buffer(in.size() + kAeadTagBytes);
  for (auto _ : state) {
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, in.data(), in.size(),
                                               kAad.data(), kAad.size(), nullptr, kNonce.data(),
                                               kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_ThreadedEncrypt(benchmark::State& state) {
  const auto in = buffer(payload_bytes(state));
  auto out = buffer(in.size() + kAeadTagBytes);
  const std::size_t piece = static_cast<std::size_t>(state.range(2)) << 10;
  for (auto _ : state) {
    auto done =
        internal::aead_encrypt_in_pieces(out, in, kAad, kNonce, kKey, piece, threads(state));
    if (!done) state.SkipWithError("encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

// The plainer composition: the keystream XORed on every thread first, then one Poly1305 pass over
// the whole ciphertext on one. Built here from the library's primitives only to be measured.
void BM_EncryptAllThenAuthenticate(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto in = buffer(payload_bytes(state));
  auto out = buffer(in.size() + kAeadTagBytes);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t pieces = (in.size() + kPiece - 1) / kPiece;
  for (auto _ : state) {
    std::array<std::uint8_t, 32> subkey{};
    crypto_core_hchacha20(subkey.data(), kNonce.data(), kKey.data(), nullptr);
    std::array<std::uint8_t, 12> nonce{};
    std::copy(kNonce.begin() + 16, kNonce.end(), nonce.begin() + 4);
    norvo::for_each_in_parallel(pieces, threads(state), [&](std::size_t k) {
      const std::size_t at = k * kPiece;
      crypto_stream_chacha20_ietf_xor_ic(out.data() + at, in.data() + at,
                                         std::min(kPiece, in.size() - at), nonce.data(),
                                         static_cast<std::uint32_t>(1 + at / 64), subkey.data());
      return true;
    });
    std::array<std::uint8_t, 64> block0{};
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), nonce.data(), subkey.data());
    crypto_onetimeauth_poly1305_state mac;
    crypto_onetimeauth_poly1305_init(&mac, block0.data());
    crypto_onetimeauth_poly1305_update(&mac, kAad.data(), kAad.size());
    crypto_onetimeauth_poly1305_update(&mac, out.data(), in.size());
    crypto_onetimeauth_poly1305_final(&mac, out.data() + in.size());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

// For comparison only: the same construction with OpenSSL's IETF ChaCha20-Poly1305 (which has
// AVX-512 code paths on x86-64) under the HChaCha20 subkey, one-shot on one thread. Checked
// against libsodium's output before it is timed.
void BM_OpenSslOneShotEncrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto in = buffer(payload_bytes(state));
  auto out = buffer(in.size() + kAeadTagBytes);
  auto want = buffer(in.size() + kAeadTagBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(want.data(), &written, in.data(), in.size(),
                                             kAad.data(), kAad.size(), nullptr, kNonce.data(),
                                             kKey.data());
  const auto encrypt = [&] {
    std::array<std::uint8_t, 32> subkey{};
    crypto_core_hchacha20(subkey.data(), kNonce.data(), kKey.data(), nullptr);
    std::array<std::uint8_t, 12> iv{};
    std::copy(kNonce.begin() + 16, kNonce.end(), iv.begin() + 4);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, subkey.data(), iv.data()) &&
              EVP_EncryptUpdate(ctx, nullptr, &len, kAad.data(), static_cast<int>(kAad.size()));
    // One update takes at most INT_MAX bytes.
    for (std::size_t at = 0; ok && at < in.size(); at += std::size_t{1} << 30) {
      const auto n = static_cast<int>(std::min(in.size() - at, std::size_t{1} << 30));
      ok = EVP_EncryptUpdate(ctx, out.data() + at, &len, in.data() + at, n);
    }
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + in.size(), &len) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
    EVP_CIPHER_CTX_free(ctx);
    sodium_memzero(subkey.data(), subkey.size());
    return ok;
  };
  if (!encrypt() || out != want) state.SkipWithError("differs from libsodium");
  for (auto _ : state) {
    if (!encrypt()) state.SkipWithError("encrypt");
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_OneShotDecrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto plain = buffer(payload_bytes(state));
  auto sealed = buffer(plain.size() + kAeadTagBytes);
  auto out = buffer(plain.size());
  if (!aead_encrypt(sealed, plain, kAad, kNonce, kKey, 8)) state.SkipWithError("encrypt");
  for (auto _ : state) {
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(),
                                                   sealed.size(), kAad.data(), kAad.size(),
                                                   kNonce.data(), kKey.data()) != 0) {
      state.SkipWithError("decrypt");
    }
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_ThreadedDecrypt(benchmark::State& state) {
  const auto plain = buffer(payload_bytes(state));
  auto sealed = buffer(plain.size() + kAeadTagBytes);
  auto out = buffer(plain.size());
  if (!aead_encrypt(sealed, plain, kAad, kNonce, kKey, 8)) state.SkipWithError("encrypt");
  const std::size_t piece = static_cast<std::size_t>(state.range(2)) << 10;
  for (auto _ : state) {
    auto done =
        internal::aead_decrypt_in_pieces(out, sealed, kAad, kNonce, kKey, piece, threads(state));
    if (!done) state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

// 64 MiB and 256 MiB on 1, 2 and 8 threads in pieces of 1 MiB; timed by the wall clock, as
// several threads work.
void sizes_and_threads(benchmark::internal::Benchmark* b) {
  for (const int mib : {64, 256}) {
    for (const int t : {1, 2, 8}) b->Args({mib << 10, t, 1024});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Around the threshold: 1 MiB to 16 MiB on 2 and 8 threads, pieces a quarter of each thread's
// share (64 KiB to 1 MiB), beside the one-shot call.
void small_sizes(benchmark::internal::Benchmark* b) {
  for (const int kib : {1024, 2048, 4096, 8192, 16384}) {
    for (const int t : {2, 8}) b->Args({kib, t, std::clamp(kib / (4 * t), 64, 1024)});
  }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_OneShotEncrypt)
    ->Args({64 << 10, 1})
    ->Args({256 << 10, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadedEncrypt)->Apply(sizes_and_threads);
// The piece size at 8 threads: 256 KiB and 4 MiB beside the 1 MiB above.
BENCHMARK(BM_ThreadedEncrypt)
    ->Args({256 << 10, 8, 256})
    ->Args({256 << 10, 8, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EncryptAllThenAuthenticate)->Apply(sizes_and_threads);
BENCHMARK(BM_OpenSslOneShotEncrypt)
    ->Args({64 << 10, 1})
    ->Args({256 << 10, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneShotDecrypt)
    ->Args({64 << 10, 1})
    ->Args({256 << 10, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadedDecrypt)->Apply(sizes_and_threads);

BENCHMARK(BM_OneShotEncrypt)->Apply(small_sizes);
BENCHMARK(BM_ThreadedEncrypt)->Apply(small_sizes);
BENCHMARK(BM_OneShotDecrypt)->Apply(small_sizes);
BENCHMARK(BM_ThreadedDecrypt)->Apply(small_sizes);

}  // namespace
}  // namespace norvocore
