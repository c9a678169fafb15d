/*
 * A straight-line baseline for one object's round trip. floor_seal encrypts with
 * XChaCha20-Poly1305 under a random nonce and hashes the ciphertext with BLAKE3. floor_store
 * writes the ciphertext as a JSON array of decimal bytes through a temporary file, floor_load
 * parses such a file back and hashes it again, and floor_open decrypts it with the nonce kept from
 * sealing. The calls checked through must abort the process on failure, so none of these functions
 * returns an error.
 */
#include "floor.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace norvobackup::bench {
namespace {

// The associated data passed is these five letters, without the terminating NUL (sizeof kAad - 1).
constexpr char kAad[] = "floor";
// What one write gives out and one read takes in.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Prints the errno text under `what`, then aborts.
void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// Loops because write may take fewer bytes than asked; a return of 0 or -1 aborts, interrupted
// calls included.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    must(w > 0, "write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void flush(int fd) {
#ifdef F_FULLFSYNC
  must(::fcntl(fd, F_FULLFSYNC) == 0, "fcntl");
#else
  must(::fsync(fd) == 0, "fsync");
#endif
}

}  // namespace

FloorObject floor_seal(std::span<const std::uint8_t> plaintext, const std::uint8_t* key) {
  FloorObject out;
  // A fresh random 24-byte nonce per seal; the caller must keep it, since floor_load never reads a
  // nonce.
  out.nonce.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  randombytes_buf(out.nonce.data(), out.nonce.size());
  // The ciphertext is the plaintext plus the 16-byte tag: 1000 bytes seal to 1016.
  out.ciphertext.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.ciphertext.data(), &len, plaintext.data(),
                                             plaintext.size(),
                                             reinterpret_cast<const unsigned char*>(kAad),
                                             sizeof kAad - 1, nullptr, out.nonce.data(), key);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, out.ciphertext.data(), out.ciphertext.size());
  blake3_hasher_finalize(&h, out.digest, sizeof out.digest);
  return out;
}

void floor_store(const std::filesystem::path& dir, const std::string& name,
                 const FloorObject& object) {
  // Each byte's decimal digits followed by a comma, precomputed.
  static const auto table = [] {
    std::array<std::array<char, 4>, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const std::string digits = std::to_string(i) + ",";
      std::memcpy(t[static_cast<std::size_t>(i)].data(), digits.data(), digits.size());
    }
    return t;
  }();
  // The temporary file sits in the target directory, so the rename below stays within one file
  // system.
  const std::filesystem::path temp = dir / (".tmp-" + name);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  must(fd >= 0, "open");
  // The 64 spare bytes let a 4-byte copy land past kChunk before the flush check below.
  std::unique_ptr<char[]> buffer(new char[kChunk + 64]);
  char* p = buffer.get();
  const char head[] = "{\"ciphertext\":[";
  std::memcpy(p, head, sizeof head - 1);
  p += sizeof head - 1;
  for (std::uint8_t b : object.ciphertext) {
    std::memcpy(p, table[b].data(), 4);
    // All four table bytes are copied, but p moves only past the digits and the comma: 7 moves 2,
    // 42 moves 3, 200 moves 4. The extra bytes are overwritten by the next entry.
    p += b >= 100 ? 4 : b >= 10 ? 3 : 2;
    if (static_cast<std::size_t>(p - buffer.get()) >= kChunk) {
      write_all(fd, buffer.get(), static_cast<std::size_t>(p - buffer.get()));
      p = buffer.get();
    }
  }
  if (!object.ciphertext.empty()) --p;  // the last comma
  *p++ = ']';
  *p++ = '}';
  write_all(fd, buffer.get(), static_cast<std::size_t>(p - buffer.get()));
  flush(fd);
  ::close(fd);
  // The rename comes after the file's flush; the directory is then flushed so the new name itself
  // is durable.
  must(::rename(temp.c_str(), (dir / name).c_str()) == 0, "rename");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  must(dfd >= 0, "open dir");
  flush(dfd);
  ::close(dfd);
}

FloorObject floor_load(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  must(fd >= 0, "open");
  const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
  ::lseek(fd, 0, SEEK_SET);
  FloorObject out;
  // At most one byte per two characters of text.
  out.ciphertext.reserve(size / 2 + 1);
  // The text is read a chunk at a time and its digits parsed as they come: the whole text of a
  // large object is several times its bytes, and holding it would cost more than parsing it.
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  bool in_array = false;
  bool in_number = false;
  unsigned v = 0;
  for (bool done = false; !done;) {
    const ssize_t n = ::read(fd, chunk.get(), kChunk);
    // Reaching end of file before a ']' aborts here.
    must(n > 0, "read");
    for (const char* p = chunk.get(); p < chunk.get() + n; ++p) {
      if (!in_array) {
        // Everything before the first '[' is skipped, the "ciphertext" key included.
        in_array = *p == '[';
      } else if (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        in_number = true;
      } else {
        // Any non-digit ends a number: "[12,3]" yields 12, then 3. The ']' stops reading, so text
        // after it is never parsed.
        if (in_number) out.ciphertext.push_back(static_cast<std::uint8_t>(v));
        v = 0;
        in_number = false;
        if (*p == ']') {
          done = true;
          break;
        }
      }
    }
  }
  ::close(fd);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, out.ciphertext.data(), out.ciphertext.size());
  blake3_hasher_finalize(&h, out.digest, sizeof out.digest);
  return out;
}

std::size_t floor_open(const FloorObject& loaded, const std::vector<std::uint8_t>& nonce,
                       const std::uint8_t* key, std::vector<std::uint8_t>& plaintext) {
  // The plaintext is sized to the ciphertext less the tag; a failed tag check aborts through must.
  plaintext.resize(loaded.ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plaintext.data(), &len, nullptr, loaded.ciphertext.data(), loaded.ciphertext.size(),
      reinterpret_cast<const unsigned char*>(kAad), sizeof kAad - 1, nonce.data(), key);
  must(rc == 0, "decrypt");
  return static_cast<std::size_t>(len);
}

}  // namespace norvobackup::bench
