// Sealing and opening a 64 MiB payload and hashing it with BLAKE3, each beside the raw library
// call on the same buffer: the envelope should cost the AEAD call and nothing more (no extra
// copies of the payload).
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <malloc.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "norvocore/crypto/envelope.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvocore {
namespace {

constexpr std::size_t kPayloadBytes = 64u << 20;

// Keep freed 64 MiB blocks in the heap instead of returning them to the system, so that every
// iteration does not pay for faulting fresh pages in: the figures are those of the cipher and
// the copies, not of the kernel.
const bool kHeapTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kPayloadBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

constexpr std::array<std::uint8_t, 32> kKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                            12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                            23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 24> kNonce{};
// About the size of an envelope header's canonical JSON.
const std::vector<std::uint8_t> kAad(260, 'a');

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPayloadBytes));
}

void BM_RawAeadEncrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto& in = payload();
  for (auto _ : state) {
    // A fresh output buffer per call, as the envelope makes one.
    std::vector<std::uint8_t> out(in.size() + 16);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, in.data(), in.size(), kAad.data(),
                                               kAad.size(), nullptr, kNonce.data(), kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_RawAeadEncryptPreallocated(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto& in = payload();
  std::vector<std::uint8_t> out(in.size() + 16);
  for (auto _ : state) {
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, in.data(), in.size(), kAad.data(),
                                               kAad.size(), nullptr, kNonce.data(), kKey.data());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_EnvelopeSeal(benchmark::State& state) {
  const auto& in = payload();
  const KeyId key_id = KeyId::create();
  const Timestamp now = Timestamp::now();
  for (auto _ : state) {
    auto env = EncryptedEnvelope::seal(in, kKey, key_id, now, std::nullopt,
                                       {"product:norvobackup", "purpose:object-payload"});
    benchmark::DoNotOptimize(env->ciphertext.data());
  }
  set_bytes(state);
}

void BM_RawAeadDecrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto& in = payload();
  std::vector<std::uint8_t> sealed(in.size() + 16);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, in.data(), in.size(), kAad.data(),
                                             kAad.size(), nullptr, kNonce.data(), kKey.data());
  for (auto _ : state) {
    // A fresh wiping output buffer per call, as the envelope returns one.
    norvo::SecretBytes out(in.size());
    unsigned long long out_len = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        out.expose_mut().data(), &out_len, nullptr, sealed.data(), sealed.size(), kAad.data(),
        kAad.size(), kNonce.data(), kKey.data());
    if (rc != 0) state.SkipWithError("decrypt");
    benchmark::DoNotOptimize(out.expose().data());
  }
  set_bytes(state);
}

void BM_EnvelopeOpen(benchmark::State& state) {
  const auto& in = payload();
  const std::vector<std::string> labels{"product:norvobackup", "purpose:object-payload"};
  const Timestamp now = Timestamp::now();
  auto env = EncryptedEnvelope::seal(in, kKey, KeyId::create(), now, std::nullopt, labels);
  for (auto _ : state) {
    auto pt = EncryptedEnvelope::open(*env, kKey, now, labels);
    if (!pt) state.SkipWithError("open");
    benchmark::DoNotOptimize(pt->expose().data());
  }
  set_bytes(state);
}

void BM_RawBlake3(benchmark::State& state) {
  const auto& in = payload();
  for (auto _ : state) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, in.data(), in.size());
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}

void BM_ContentHashBlake3(benchmark::State& state) {
  const auto& in = payload();
  for (auto _ : state) {
    const ContentHash h = blake3_hash(in);
    benchmark::DoNotOptimize(h.digest().data());
  }
  set_bytes(state);
}

BENCHMARK(BM_RawAeadEncrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawAeadEncryptPreallocated)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EnvelopeSeal)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawAeadDecrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EnvelopeOpen)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawBlake3)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ContentHashBlake3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace norvocore
