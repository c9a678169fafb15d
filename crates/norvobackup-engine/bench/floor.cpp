#include "floor.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace norvobackup::bench {
namespace {

constexpr char kAad[] = "floor";

void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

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
  out.nonce.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  randombytes_buf(out.nonce.data(), out.nonce.size());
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
  static const auto table = [] {
    std::array<std::string, 256> t;
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = std::to_string(i);
    return t;
  }();
  const std::filesystem::path temp = dir / (".tmp-" + name);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  must(fd >= 0, "open");
  std::string buffer;
  buffer.reserve(1 << 20);
  buffer += "{\"ciphertext\":[";
  bool first = true;
  for (std::uint8_t b : object.ciphertext) {
    if (!first) buffer += ',';
    first = false;
    buffer += table[b];
    if (buffer.size() > (1 << 20) - 8) {
      write_all(fd, buffer.data(), buffer.size());
      buffer.clear();
    }
  }
  buffer += "]}";
  write_all(fd, buffer.data(), buffer.size());
  flush(fd);
  ::close(fd);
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
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, text.data() + got, size - got);
    must(n > 0, "read");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  FloorObject out;
  const char* p = text.data() + text.find('[') + 1;
  const char* end = text.data() + text.size();
  out.ciphertext.reserve(size / 3);
  while (p < end && *p != ']') {
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<unsigned>(*p++ - '0');
    out.ciphertext.push_back(static_cast<std::uint8_t>(v));
    if (*p == ',') ++p;
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, out.ciphertext.data(), out.ciphertext.size());
  blake3_hasher_finalize(&h, out.digest, sizeof out.digest);
  return out;
}

std::size_t floor_open(const FloorObject& loaded, const std::vector<std::uint8_t>& nonce,
                       const std::uint8_t* key, std::vector<std::uint8_t>& plaintext) {
  plaintext.resize(loaded.ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      plaintext.data(), &len, nullptr, loaded.ciphertext.data(), loaded.ciphertext.size(),
      reinterpret_cast<const unsigned char*>(kAad), sizeof kAad - 1, nonce.data(), key);
  must(rc == 0, "decrypt");
  return static_cast<std::size_t>(len);
}

}  // namespace norvobackup::bench
