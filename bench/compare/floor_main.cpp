// The floor's share of the side-by-side comparison (scripts/compare.sh): the engine benchmarks'
// plain code of the object format (crates/norvobackup-engine/bench/floor.cpp) as one process
// per command, single-threaded, one file at a time.
//
//   norvo_compare_floor run --dir D FILE...
//       D/master.key (32 random bytes) when missing; each FILE read whole, sealed and hashed
//       (floor_seal) and stored as D/objects/<digest hex>.json through a temporary file with
//       both flushes (floor_store); then D/catalog, each object's digest, nonce and FILE as
//       given (after the records of earlier runs into D), written the same way
//   norvo_compare_floor verify OBJECT...
//       each object read and hashed (floor_load), its digest checked against its name
//   norvo_compare_floor restore --key KEY --out OUT OBJECT...
//       each object read, hashed and checked as verify does, opened under KEY with the nonce the
//       catalog beside its directory holds (floor_open), and its plaintext written, unflushed,
//       to OUT/<FILE with '/' and '\' made '_', leading '_' dropped>; a name already written
//       gets '~' and the digest after it
//
// Status 0 when every object passed, 1 when a digest did not match, 2 on a usage error or a
// failed read or write (floor.cpp itself aborts on the ones it meets). The key lies in a raw
// file: this is a benchmark, not a key store.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "floor.hpp"

namespace {

using namespace norvobackup::bench;
namespace fs = std::filesystem;

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kDigestBytes = sizeof(FloorObject::digest);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "norvo_compare_floor: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

void write_all(int fd, const void* data, std::size_t n, const std::string& what) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die_errno("writing " + what);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The whole file.
std::vector<std::uint8_t> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die_errno("reading " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) die_errno("reading " + path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die_errno("reading " + path);
    if (n == 0) die("reading " + path + ": the file shrank while it was read");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

// Writes `text` to `path` as floor_store writes an object: a temporary file beside it, flushed,
// renamed over the name, the directory flushed.
void store_file(const fs::path& path, std::string_view text) {
  const fs::path temp = path.parent_path() / (".tmp-" + path.filename().string());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die_errno("writing " + temp.string());
  write_all(fd, text.data(), text.size(), temp.string());
  if (::fsync(fd) != 0 || ::close(fd) != 0) die_errno("writing " + temp.string());
  if (::rename(temp.c_str(), path.c_str()) != 0) die_errno("renaming " + temp.string());
  const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) die_errno("flushing " + path.parent_path().string());
  ::close(dfd);
}

std::vector<std::uint8_t> read_key(const std::string& path) {
  auto key = read_whole(path);
  if (key.size() != kKeyBytes) die(path + ": not a " + std::to_string(kKeyBytes) + "-byte key");
  return key;
}

struct CatalogEntry {
  std::vector<std::uint8_t> nonce;
  std::string path;
};

// The catalog: one record per object, "<digest hex> <nonce hex> <path>" ended by a NUL byte, so
// that any path a file can have is kept whole.
std::unordered_map<std::string, CatalogEntry> read_catalog(const fs::path& path) {
  const auto bytes = read_whole(path.string());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::unordered_map<std::string, CatalogEntry> catalog;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\0', at);
    const std::string_view record = text.substr(at, end - at);
    const std::size_t nonce_at = kDigestBytes * 2 + 1;
    const std::size_t path_at = nonce_at + kNonceBytes * 2 + 1;
    if (end == std::string_view::npos || record.size() < path_at || record[nonce_at - 1] != ' ' ||
        record[path_at - 1] != ' ') {
      die(path.string() + ": not a catalog");
    }
    CatalogEntry entry{std::vector<std::uint8_t>(kNonceBytes), std::string(record.substr(path_at))};
    std::size_t decoded = 0;
    if (sodium_hex2bin(entry.nonce.data(), kNonceBytes, record.data() + nonce_at, kNonceBytes * 2,
                       nullptr, &decoded, nullptr) != 0 ||
        decoded != kNonceBytes) {
      die(path.string() + ": not a catalog");
    }
    catalog.emplace(std::string(record.substr(0, kDigestBytes * 2)), std::move(entry));
    at = end + 1;
  }
  return catalog;
}

// Reads and hashes one object; its digest must be the hex of its name.
bool load_checked(const fs::path& object, FloorObject& loaded) {
  loaded = floor_load(object);
  if (to_hex(loaded.digest) == object.stem().string()) return true;
  std::fprintf(stderr, "norvo_compare_floor: %s: digest mismatch\n", object.c_str());
  return false;
}

int run(const fs::path& dir, std::span<char* const> files) {
  const fs::path objects = dir / "objects";
  std::error_code ec;
  fs::create_directories(objects, ec);
  if (ec) die("creating " + objects.string() + ": " + ec.message());
  std::vector<std::uint8_t> key(kKeyBytes);
  const fs::path key_path = dir / "master.key";
  const int kfd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (kfd >= 0) {
    randombytes_buf(key.data(), key.size());
    write_all(kfd, key.data(), key.size(), key_path.string());
    if (::close(kfd) != 0) die_errno("writing " + key_path.string());
  } else if (errno == EEXIST) {
    key = read_key(key_path.string());
  } else {
    die_errno("writing " + key_path.string());
  }
  // The records of earlier runs into the same directory stay, so their objects can be restored.
  std::string catalog;
  if (fs::exists(dir / "catalog", ec)) {
    const auto earlier = read_whole((dir / "catalog").string());
    catalog.assign(earlier.begin(), earlier.end());
  }
  for (const char* file : files) {
    FloorObject sealed;
    {
      const auto plaintext = read_whole(file);
      sealed = floor_seal(plaintext, key.data());
    }
    const std::string digest = to_hex(sealed.digest);
    floor_store(objects, digest + ".json", sealed);
    catalog += digest + ' ' + to_hex(sealed.nonce) + ' ' + file + '\0';
  }
  sodium_memzero(key.data(), key.size());
  store_file(dir / "catalog", catalog);
  return 0;
}

int verify(std::span<char* const> objects) {
  int status = 0;
  for (const char* object : objects) {
    FloorObject loaded;
    if (!load_checked(object, loaded)) status = 1;
  }
  return status;
}

// The restored file's name: the path as given to run with '/' and '\' made '_', leading '_'
// dropped; the digest when nothing is left.
std::string file_name(const std::string& path, const std::string& digest) {
  std::string name = path;
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  name.erase(0, std::min(name.find_first_not_of('_'), name.size()));
  return name.empty() || name == "." || name == ".." ? digest : name;
}

int restore(const std::string& key_path, const fs::path& out, std::span<char* const> objects) {
  if (objects.empty()) return 0;
  auto key = read_key(key_path);
  const auto catalog = read_catalog(fs::path(objects[0]).parent_path().parent_path() / "catalog");
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) die("creating " + out.string() + ": " + ec.message());
  std::unordered_set<std::string> written;
  std::vector<std::uint8_t> plaintext;
  for (const char* object : objects) {
    FloorObject loaded;
    if (!load_checked(object, loaded)) return 1;
    const std::string digest = fs::path(object).stem().string();
    const auto entry = catalog.find(digest);
    if (entry == catalog.end()) die(std::string(object) + ": not in the catalog");
    const std::size_t size = floor_open(loaded, entry->second.nonce, key.data(), plaintext);
    std::string name = file_name(entry->second.path, digest);
    if (!written.insert(name).second) {
      name += "~" + digest;
      written.insert(name);
    }
    const fs::path target = out / name;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die_errno("writing " + target.string());
    write_all(fd, plaintext.data(), size, target.string());
    if (::close(fd) != 0) die_errno("writing " + target.string());
  }
  sodium_memzero(key.data(), key.size());
  return 0;
}

int usage() {
  std::fputs(
      "usage: norvo_compare_floor run --dir D FILE...\n"
      "       norvo_compare_floor verify OBJECT...\n"
      "       norvo_compare_floor restore --key KEY --out OUT OBJECT...\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("sodium_init failed");
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 2) return usage();
  const std::string_view command = args[1];
  if (command == "run" && args.size() >= 4 && std::string_view(args[2]) == "--dir") {
    return run(args[3], args.subspan(4));
  }
  if (command == "verify") return verify(args.subspan(2));
  if (command == "restore" && args.size() >= 6 && std::string_view(args[2]) == "--key" &&
      std::string_view(args[4]) == "--out") {
    return restore(args[3], args[5], args.subspan(6));
  }
  return usage();
}
