// Peak memory of the roads for one large file, each measured in its own child process
// (getrusage ru_maxrss): run_backup + put (content borrowed, and handed over to be sealed in
// place), get + verify_snapshot (objects, and payload digests read without the ciphertext),
// get + restore over the objects in a map, as the restore command drives it (objects kept by the
// caller, so a copy is handed over, and objects handed over; either is opened in place).
//
//   norvobackup_engine_memory [MiB (default 256)] [directory (default: a temporary one)]
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "bench_world.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/json/json.hpp"
#include "norvo/os/file.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvobackup/engine/restore.hpp"
#include "norvobackup/engine/testing/map_restore.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

namespace {

using namespace norvobackup;
namespace fs = std::filesystem;

// ru_maxrss is the process's high-water mark, in KiB on Linux, so 262,144 KiB gives 256.0 MiB.
// Because it is a peak it never falls, which is why each road runs in a fresh child.
double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Exit status 1 also marks a child as failed to the parent waiting in in_child.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class F>
void in_child(const char* name, double file_mib, F body) {
  // Flushed before fork, so text still buffered in the parent is not written a second time by the
  // child.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Taken before body runs and printed beside the peak, so memory held before the road starts
    // can be told apart.
    const double before = peak_mib();
    body();
    const double peak = peak_mib();
    // For example, a 600 MiB peak with a 256 MiB file prints 2.34x.
    std::printf("%-32s peak %8.1f MiB  (%.2fx the file; %.1f MiB at start)\n", name, peak,
                peak / file_mib, before);
    std::fflush(stdout);
    // _Exit skips exit handlers and static destructors, and stdout has already been flushed by
    // hand.
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal, or one that exits non-zero through die, stops the whole program
  // with the road's name.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string(name) + " failed");
}

// Reads and parses in one step, ending the program on either failure with the path in the message.
template <class T>
T read_json(const fs::path& p) {
  auto bytes = norvo::os::read_file(p);
  if (!bytes) die("read " + p.string());
  auto v = norvo::json::from_str<T>(norvo::text_view(*bytes));
  if (!v) die("parse " + p.string() + ": " + v.error().message());
  return std::move(*v);
}

void write_text(const fs::path& p, const std::string& text) {
  if (!norvo::os::write_file(p, norvo::byte_view(text))) {
    die("write " + p.string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("sodium_init");
  // A first argument of 64 gives a file of 64 << 20 = 67,108,864 bytes.
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "norvo-memory";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double file_mib = static_cast<double>(mib);

  // Made once in the parent, so every child inherits the same keys, target, job and time.
  const bench::BenchWorld world("memory");
  const auto& signing_key = world.signing_key;
  const auto& master = world.master;
  const auto& now = world.now;
  std::printf("file of %zu MiB\n", mib);

  in_child("run_backup + put (borrowed)", file_mib, [&] {
    // The content stays owned here and is only borrowed by the request.
    std::vector<std::uint8_t> content(mib << 20);
    randombytes_buf(content.data(), content.size());
    const InputFile file{"big.bin", content};
    auto outcome = run_backup(world.request(std::span(&file, 1)));
    if (!outcome) die(outcome.error().message());
    auto adapter = LocalFilesystemAdapter::create(dir / "objects");
    if (!adapter || !adapter->put(outcome->objects[0])) die("put");
  });

  in_child("run_backup + put (handed over)", file_mib, [&] {
    norvo::SecretBytes content;
    // Capacity reaches 16 bytes past the content, so the buffer can grow by that much without a
    // reallocation.
    content.storage().reserve((mib << 20) + 16);
    content.storage().resize(mib << 20);
    randombytes_buf(content.expose_mut().data(), content.size());
    std::vector<OwnedInputFile> files;
    files.push_back({"big.bin", std::move(content)});
    // The request carries no borrowed files; the file is handed over in files instead.
    auto outcome = run_backup(world.request({}), std::move(files));
    if (!outcome) die(outcome.error().message());
    auto adapter = LocalFilesystemAdapter::create(dir / "objects");
    if (!adapter || !adapter->put(outcome->objects[0])) die("put");
    // Only this child writes the manifest and snapshot that every later road reads back.
    write_text(dir / "manifest.json", norvo::json::to_string(outcome->manifest));
    write_text(dir / "snapshot.json", norvo::json::to_string(outcome->snapshot));
  });

  // Read in the parent after both backup children have finished, so the verify and restore
  // children inherit them.
  const auto manifest = read_json<norvocore::SignedBackupManifest>(dir / "manifest.json");
  const auto snapshot = read_json<BackupSnapshot>(dir / "snapshot.json");
  const auto id = manifest.manifest.objects.at(0).object_reference.object_id;

  // Called inside each child, so the stored object's memory counts toward that child's peak only.
  auto gather = [&] {
    auto adapter = LocalFilesystemAdapter::create(dir / "objects");
    auto got = adapter->get(id);
    if (!got) die(got.error().message());
    StoredObjectMap objects;
    objects.emplace(id, std::move(*got));
    return objects;
  };

  in_child("get + verify_snapshot", file_mib, [&] {
    const auto objects = gather();
    auto v = verify_snapshot(manifest, signing_key.verifying_key(), objects, now);
    if (v.outcome != VerificationOutcome::Passed) die("verification failed");
  });

  in_child("payload digest + verify", file_mib, [&] {
    auto adapter = LocalFilesystemAdapter::create(dir / "objects");
    const auto& entry = manifest.manifest.objects.at(0);
    // Uses the algorithm and size from the manifest entry; the result holds a PayloadDigest only
    // when the object file does not exceed that entry, as the check below requires.
    auto digest = adapter->get_payload_digest(id, entry.hash.algorithm(), entry.size);
    if (!digest) die(digest.error().message());
    if (!std::holds_alternative<PayloadDigest>(*digest)) die("object file exceeds its entry");
    PayloadDigestMap digests;
    digests.emplace(PayloadDigestKey(id, entry.hash.algorithm()), std::get<PayloadDigest>(*digest));
    auto v = verify_snapshot(manifest, signing_key.verifying_key(), digests, now);
    if (v.outcome != VerificationOutcome::Passed) die("verification failed");
  });

  // Holds one manifest, keyed by the id the snapshot names.
  const ManifestMap manifests{{snapshot.manifest_id, manifest}};
  // objects is const and passed by name, so the restore gets a copy while this map stays alive for
  // the whole call.
  in_child("get + restore (kept, a copy handed over)", file_mib, [&] {
    const auto objects = gather();
    auto restored = testing::restore_from_map(
        snapshot, manifests, false, signing_key.verifying_key(), master.expose(), objects, now);
    if (!restored) die(testing::failure_text(restored.error()));
  });

  in_child("get + restore (handed over)", file_mib, [&] {
    // gather() returns a temporary, so the map is handed over and nothing else holds the objects.
    auto restored = testing::restore_from_map(
        snapshot, manifests, false, signing_key.verifying_key(), master.expose(), gather(), now);
    if (!restored) die(testing::failure_text(restored.error()));
  });

  fs::remove_all(dir);
  return 0;
}
