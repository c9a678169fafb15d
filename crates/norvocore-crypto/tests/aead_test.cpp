#include "norvocore/crypto/aead.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace norvocore {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One message with its key, nonce and associated data, all drawn from a seeded generator so a
// failure can be replayed.
struct Message {
  std::array<std::uint8_t, kAeadKeyBytes> key{};
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};
  Bytes associated_data;
  Bytes plaintext;

  static Message random(std::mt19937_64& rng, std::size_t size, std::size_t max_ad = 300) {
    Message m;
    const auto fill = [&](std::span<std::uint8_t> out) {
      for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(rng());
    };
    fill(m.key);
    fill(m.nonce);
    m.associated_data.resize(static_cast<std::size_t>(rng() % (max_ad + 1)));
    fill(m.associated_data);
    m.plaintext.resize(size);
    fill(m.plaintext);
    return m;
  }

  // What libsodium's one-shot call makes of it: the reference every other way must equal.
  Bytes sealed_by_library() const {
    Bytes out(plaintext.size() + kAeadTagBytes);
    unsigned long long written = 0;
    EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(
                  out.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
                  associated_data.size(), nullptr, nonce.data(), key.data()),
              0);
    return out;
  }
  bool opens_by_library(const Bytes& sealed) const {
    Bytes out(sealed.size() < kAeadTagBytes ? 0 : sealed.size() - kAeadTagBytes);
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(
               out.data(), &written, nullptr, sealed.data(), sealed.size(), associated_data.data(),
               associated_data.size(), nonce.data(), key.data()) == 0;
  }
};

// How the composition is asked to cut and spread a message: pieces of `piece` bytes on
// `threads` threads, or (piece 0) the public call with its own choice.
struct Split {
  std::size_t piece;
  std::size_t threads;
};

norvo::Result<void, CoreError> encrypt(const Message& m, std::span<std::uint8_t> out,
                                       std::span<const std::uint8_t> in, Split split) {
  if (split.piece == 0) {
    return aead_encrypt(out, in, m.associated_data, m.nonce, m.key, split.threads);
  }
  return internal::aead_encrypt_in_pieces(out, in, m.associated_data, m.nonce, m.key, split.piece,
                                          split.threads);
}

norvo::Result<void, CoreError> decrypt(const Message& m, std::span<std::uint8_t> out,
                                       std::span<const std::uint8_t> in, Split split) {
  if (split.piece == 0) {
    return aead_decrypt(out, in, m.associated_data, m.nonce, m.key, split.threads);
  }
  return internal::aead_decrypt_in_pieces(out, in, m.associated_data, m.nonce, m.key, split.piece,
                                          split.threads);
}

// Seals `m` with `split` into a buffer of its own and in place, checks both against the library's
// ciphertext, and opens the library's ciphertext both ways again. Returns whether all held, so a
// loop over thousands of cases can stop at the first difference.
bool agrees_with_library(const Message& m, Split split) {
  SCOPED_TRACE(::testing::Message()
               << "size " << m.plaintext.size() << ", ad " << m.associated_data.size() << ", piece "
               << split.piece << ", threads " << split.threads);
  const Bytes want = m.sealed_by_library();

  Bytes sealed(want.size());
  EXPECT_TRUE(encrypt(m, sealed, m.plaintext, split));
  EXPECT_EQ(sealed, want);
  Bytes in_place = m.plaintext;
  in_place.resize(want.size());
  EXPECT_TRUE(encrypt(m, in_place, std::span(in_place).first(m.plaintext.size()), split));
  EXPECT_EQ(in_place, want);

  Bytes opened(m.plaintext.size());
  EXPECT_TRUE(decrypt(m, opened, want, split));
  EXPECT_EQ(opened, m.plaintext);
  EXPECT_TRUE(decrypt(m, std::span(in_place).first(m.plaintext.size()), in_place, split));
  EXPECT_TRUE(std::equal(m.plaintext.begin(), m.plaintext.end(), in_place.begin()));
  return !::testing::Test::HasFailure();
}

TEST(AeadTest, EqualsTheLibraryForEveryLengthUpTo4096AtManySplits) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(4096);
  // Mostly on one thread, which takes the pieces in the same order the threads would: starting
  // thousands of threads would only slow the test down. Every 16th length also runs threaded.
  constexpr std::array kSplits{Split{64, 1},   Split{128, 1},  Split{192, 1},
                               Split{1024, 1}, Split{4096, 1}, Split{0, 1}};
  constexpr std::array kThreadedSplits{Split{64, 3}, Split{128, 2}, Split{0, 8}};
  for (std::size_t size = 0; size <= 4096; ++size) {
    const Message m = Message::random(rng, size);
    if (!agrees_with_library(m, kSplits[size % kSplits.size()])) return;
    if (size % 16 == 0 && !agrees_with_library(m, kThreadedSplits[size / 16 % 3])) return;
  }
}

TEST(AeadTest, EqualsTheLibraryAtEverySplitOfOneMessage) {
  std::mt19937_64 rng(64);
  const Message m = Message::random(rng, 4096 + 37);
  for (std::size_t piece = 64; piece <= m.plaintext.size() + 64; piece += 64) {
    if (!agrees_with_library(m, Split{piece, 1 + piece / 64 % 4})) return;
  }
}

TEST(AeadTest, EqualsTheLibraryForLargeMessagesOnManyThreads) {
  std::mt19937_64 rng(20);
  std::vector<std::size_t> sizes{kAeadParallelMinBytes - 1, kAeadParallelMinBytes, (16u << 20) + 1};
  for (int i = 0; i < 3; ++i) sizes.push_back(static_cast<std::size_t>(rng() % (24u << 20)));
  for (const std::size_t size : sizes) {
    const Message m = Message::random(rng, size);
    for (const Split split : {Split{0, 8}, Split{0, 2}, Split{64 * 4099, 3}}) {
      if (!agrees_with_library(m, split)) return;
    }
  }
}

// A tampered tag, ciphertext byte or associated-data byte, a wrong key or a message shorter than
// its tag: refused as the library refuses it, with the output cleared, small (one-shot) and large
// (threaded), into a buffer of its own and in place.
TEST(AeadTest, RefusesWhatTheLibraryRefusesAndClearsTheOutput) {
  std::mt19937_64 rng(7);
  struct Tamper {
    const char* name;
    void (*apply)(Message&, Bytes&);
  };
  constexpr std::array kTampers{
      Tamper{"tag", [](Message&, Bytes& s) { s.back() ^= 0x80; }},
      Tamper{"first ciphertext byte", [](Message&, Bytes& s) { s.front() ^= 1; }},
      Tamper{"last ciphertext byte", [](Message&, Bytes& s) { s[s.size() - 17] ^= 1; }},
      Tamper{"associated data", [](Message& m, Bytes&) { m.associated_data.push_back(0); }},
      Tamper{"key", [](Message& m, Bytes&) { m.key[31] ^= 1; }},
      Tamper{"nonce end", [](Message& m, Bytes&) { m.nonce[23] ^= 1; }},
      Tamper{"truncated", [](Message&, Bytes& s) { s.erase(s.begin() + 5); }},
  };
  for (const std::size_t size : {std::size_t{1}, kAeadParallelMinBytes + 1}) {
    for (const Tamper& tamper : kTampers) {
      SCOPED_TRACE(::testing::Message() << tamper.name << ", size " << size);
      Message m = Message::random(rng, size);
      Bytes sealed = m.sealed_by_library();
      tamper.apply(m, sealed);
      ASSERT_FALSE(m.opens_by_library(sealed));
      for (const Split split : {Split{0, 4}, Split{4096, 2}}) {
        Bytes out(sealed.size() - kAeadTagBytes, 0xAA);
        const auto opened = decrypt(m, out, sealed, split);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), CoreError::decryption());
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
        Bytes in_place = sealed;
        EXPECT_FALSE(decrypt(m, std::span(in_place).first(out.size()), in_place, split));
        EXPECT_TRUE(std::all_of(in_place.begin(), in_place.end() - kAeadTagBytes,
                                [](std::uint8_t b) { return b == 0; }));
      }
    }
  }
  const Message m = Message::random(rng, 0);
  // Shorter than a tag (the library may not be handed no bytes at all, so only 15 goes to it).
  const Bytes fifteen(15);
  EXPECT_FALSE(m.opens_by_library(fifteen));
  for (const std::span<const std::uint8_t> short_input :
       {std::span<const std::uint8_t>(fifteen), std::span(fifteen).first(0)}) {
    EXPECT_FALSE(aead_decrypt({}, short_input, {}, m.nonce, m.key, 1));
    EXPECT_FALSE(internal::aead_decrypt_in_pieces({}, short_input, {}, m.nonce, m.key, 64, 2));
  }
}

TEST(AeadTest, RefusesWrongSizesAndPiecesBeforeTouchingAnything) {
  std::mt19937_64 rng(3);
  const Message m = Message::random(rng, 100);
  Bytes out(m.plaintext.size() + kAeadTagBytes + 1, 0xAA);
  const Bytes untouched = out;
  EXPECT_FALSE(aead_encrypt(out, m.plaintext, {}, m.nonce, m.key, 1));
  EXPECT_FALSE(
      aead_encrypt(std::span(out).first(m.plaintext.size()), m.plaintext, {}, m.nonce, m.key, 1));
  EXPECT_FALSE(aead_decrypt(out, m.sealed_by_library(), {}, m.nonce, m.key, 1));
  for (const std::size_t piece : std::array<std::size_t, 5>{0, 1, 63, 65, 100}) {
    EXPECT_FALSE(internal::aead_encrypt_in_pieces(std::span(out).first(116), m.plaintext, {},
                                                  m.nonce, m.key, piece, 2));
    EXPECT_FALSE(internal::aead_decrypt_in_pieces(std::span(out).first(100), m.sealed_by_library(),
                                                  {}, m.nonce, m.key, piece, 2));
  }
  EXPECT_EQ(out, untouched);

  // A message one byte past the last block counter, in an address range reserved but never
  // readable: refused without a byte of it being read.
  const std::size_t huge = kAeadMaxMessageBytes + 1 + kAeadTagBytes;
  void* reserved =
      mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) GTEST_SKIP() << "no address space for the over-long message";
  auto* bytes = static_cast<std::uint8_t*>(reserved);
  const std::span<std::uint8_t> message(bytes, kAeadMaxMessageBytes + 1);
  const std::span<std::uint8_t> sealed(bytes, huge);
  EXPECT_FALSE(aead_encrypt(sealed, message, {}, m.nonce, m.key, 8));
  EXPECT_FALSE(aead_decrypt(message, sealed, {}, m.nonce, m.key, 8));
  munmap(reserved, huge);
}

TEST(AeadTest, KeystreamCounterStartsAtOneAndReachesTheTopAtTheLastBlock) {
  EXPECT_EQ(internal::aead_block_counter(0), 1u);
  EXPECT_EQ(internal::aead_block_counter(64), 2u);
  EXPECT_EQ(internal::aead_block_counter(std::uint64_t{1} << 32), (1u << 26) + 1);
  EXPECT_EQ(internal::aead_block_counter(kAeadMaxMessageBytes - 64), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace norvocore
