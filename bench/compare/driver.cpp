// The engine's share of the side-by-side comparison (scripts/compare.sh), as one process per
// command, doing the work a backup, a verify and a restore do through the library: read every
// input file whole, run_backup, put each object into a local target directory and save the
// records; or get every object of the manifest and verify_snapshot; or get them and restore
// them, as the restore command drives the engine's restore (restore_from_map), writing the
// plaintexts when an output directory is given.
//
//   norvo_compare_driver init DIR          keys and the target and job records in DIR
//   norvo_compare_driver run DIR FILE...   one backup run; objects in DIR/objects
//   norvo_compare_driver verify DIR        verify the last run's manifest (status 1 if failed)
//   norvo_compare_driver restore DIR [OUT] restore it; write the files into OUT when given
//
// The keys lie in DIR as raw 32-byte files: this is a benchmark, not a key store.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/secret.hpp"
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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "norvo_compare_driver: %s\n", what.c_str());
  std::exit(2);
}

template <class T>
T read_json(const fs::path& p) {
  auto bytes = norvo::os::read_file(p);
  if (!bytes) die("reading " + p.string() + ": " + bytes.error().message());
  auto v = norvo::json::from_str<T>(norvo::text_view(*bytes));
  if (!v) die("parsing " + p.string() + ": " + v.error().message());
  return std::move(*v);
}

template <class T>
void write_json(const fs::path& p, const T& value) {
  if (!norvo::os::write_file(p, norvo::byte_view(norvo::json::to_string_pretty(value)))) {
    die("writing " + p.string());
  }
}

void write_key(const fs::path& p, std::span<const std::uint8_t, 32> key) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !norvo::os::write_all(fd, key) || ::close(fd) != 0) die("writing " + p.string());
}

norvo::SecretArray<32> read_key(const fs::path& p) {
  norvo::SecretArray<32> key;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("reading " + p.string());
  const ssize_t n = ::read(fd, key.expose_mut().data(), 32);
  ::close(fd);
  if (n != 32) die(p.string() + ": not a 32-byte key");
  return key;
}

LocalFilesystemAdapter open_target(const fs::path& dir) {
  auto adapter = LocalFilesystemAdapter::create(dir / "objects");
  if (!adapter) die(adapter.error().message());
  return std::move(*adapter);
}

// Every object the manifest names, read from the target directory.
StoredObjectMap gather(const fs::path& dir, const norvocore::SignedBackupManifest& manifest) {
  const auto adapter = open_target(dir);
  StoredObjectMap objects;
  for (const auto& entry : manifest.manifest.objects) {
    const auto& id = entry.object_reference.object_id;
    auto got = adapter.get(id);
    if (!got) die(got.error().message());
    objects.insert_or_assign(id, std::move(*got));
  }
  return objects;
}

// The restored file's name: the label with '/' and '\' made '_', leading '_' dropped.
std::string file_name(const RestoredObject& object) {
  if (!object.path) return object.object_id.to_string();
  std::string name = *object.path;
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  return name.substr(std::min(name.find_first_not_of('_'), name.size()));
}

int init(const fs::path& dir) {
  if (!norvo::os::create_dir_all(dir)) die("failed to create " + dir.string());
  const auto signing_key = norvocore::SigningKey::generate();
  norvo::SecretArray<32> master;
  randombytes_buf(master.expose_mut().data(), 32);
  write_key(dir / "signing.key", signing_key.seed().expose());
  write_key(dir / "master.key", master.expose());
  const auto now = norvocore::Timestamp::now();
  auto target =
      BackupTarget::create(norvocore::TenantId::create(), norvocore::WorkspaceId::create(),
                           *norvocore::Slug::from("compare"), TargetType::LocalFilesystem,
                           SecretRef::create(), norvocore::KeyId::create(), now);
  target.local_path = (dir / "objects").string();
  const auto job = BackupJob::create(
      target.tenant_id, target.workspace_id, *norvocore::Slug::from("compare"), target.id,
      norvocore::BackupType::Full, norvocore::RetentionClass::Operational, now);
  write_json(dir / "target.json", target);
  write_json(dir / "job.json", job);
  return 0;
}

int run(const fs::path& dir, const std::vector<std::string>& paths) {
  const auto target = read_json<BackupTarget>(dir / "target.json");
  const auto job = read_json<BackupJob>(dir / "job.json");
  const auto seed = read_key(dir / "signing.key");
  const auto signing_key = norvocore::SigningKey::from_bytes(seed.expose());
  const auto master = read_key(dir / "master.key");

  std::vector<norvo::os::FileBytes> contents;
  contents.reserve(paths.size());
  for (const auto& p : paths) {
    auto bytes = norvo::os::read_file(p);
    if (!bytes) die("failed to read " + p + ": " + bytes.error().message());
    contents.push_back(std::move(*bytes));
  }
  std::vector<InputFile> files;
  files.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i], contents[i]});

  auto outcome = run_backup(BackupRequest{
      job, target, files, signing_key, master.expose(), target.encryption_key_ref,
      *norvocore::ProductId::from("norvobackup"), std::nullopt, norvocore::Timestamp::now()});
  if (!outcome) die(outcome.error().message());
  contents.clear();
  const auto adapter = open_target(dir);
  for (const StoredObject& object : outcome->objects) {
    auto put = adapter.put(object);
    if (!put) die(put.error().message());
  }
  write_json(dir / "manifest.json", outcome->manifest);
  write_json(dir / "snapshot.json", outcome->snapshot);
  return 0;
}

int verify(const fs::path& dir) {
  const auto manifest = read_json<norvocore::SignedBackupManifest>(dir / "manifest.json");
  const auto seed = read_key(dir / "signing.key");
  const auto signing_key = norvocore::SigningKey::from_bytes(seed.expose());
  const auto objects = gather(dir, manifest);
  const auto result =
      verify_snapshot(manifest, signing_key.verifying_key(), objects, norvocore::Timestamp::now());
  if (result.outcome != VerificationOutcome::Passed) {
    std::fprintf(stderr, "norvo_compare_driver: verification failed\n");
    return 1;
  }
  return 0;
}

int restore(const fs::path& dir, const std::optional<fs::path>& out) {
  const auto manifest = read_json<norvocore::SignedBackupManifest>(dir / "manifest.json");
  const auto snapshot = read_json<BackupSnapshot>(dir / "snapshot.json");
  const auto seed = read_key(dir / "signing.key");
  const auto signing_key = norvocore::SigningKey::from_bytes(seed.expose());
  const auto master = read_key(dir / "master.key");
  const ManifestMap manifests{{snapshot.manifest_id, manifest}};
  auto restored = testing::restore_from_map(snapshot, manifests, false, signing_key.verifying_key(),
                                            master.expose(), gather(dir, manifest),
                                            norvocore::Timestamp::now());
  if (!restored) die(testing::failure_text(restored.error()));
  if (!out) return 0;
  if (!norvo::os::create_dir_all(*out)) die("failed to create " + out->string());
  for (const RestoredObject& object : *restored) {
    const fs::path target = *out / file_name(object);
    if (!norvo::os::write_file(target, object.plaintext.expose())) {
      die("failed to write " + target.string());
    }
  }
  return 0;
}

int usage() {
  std::fputs(
      "usage: norvo_compare_driver init DIR\n"
      "       norvo_compare_driver run DIR FILE...\n"
      "       norvo_compare_driver verify DIR\n"
      "       norvo_compare_driver restore DIR [OUT]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("sodium_init failed");
  if (argc < 3) return usage();
  const std::string_view command = argv[1];
  const fs::path dir = argv[2];
  if (command == "init" && argc == 3) return init(dir);
  if (command == "run" && argc > 3)
    return run(dir, std::vector<std::string>(argv + 3, argv + argc));
  if (command == "verify" && argc == 3) return verify(dir);
  if (command == "restore" && (argc == 3 || argc == 4)) {
    return restore(dir, argc == 4 ? std::optional<fs::path>(argv[3]) : std::nullopt);
  }
  return usage();
}
