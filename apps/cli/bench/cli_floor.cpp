// The floors that commands are measured against (scripts/restore-bench.sh), each the library
// work alone in one process, printing its seconds and the process's peak resident memory in KiB:
//
//   norvobackup_cli_floor restore STATE MANIFEST_ID MASTER_KEY_HEX
//       the engine's work for one snapshot of a local-filesystem target: get of every object,
//       then the engine's restore over them (restore_from_map), as the command drives it
//   norvobackup_cli_floor argon2id
//       one derivation of the sealed key file's passphrase key (Argon2id, 19456 KiB, 2 passes)
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "common/hex.hpp"
#include "keystore/sealed_key.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvobackup/engine/restore.hpp"
#include "norvobackup/engine/testing/map_restore.hpp"
#include "norvobackup/storage/local_filesystem.hpp"
#include "state/state.hpp"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cli floor: %s\n", what.c_str());
  std::exit(1);
}

void report(std::chrono::steady_clock::time_point start) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
}

int argon2id_floor() {
  const std::string passphrase = "correct horse battery staple";
  const std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto start = std::chrono::steady_clock::now();
  auto key = norvobackup::cli::derive_passphrase_key(norvo::byte_view(passphrase), salt);
  if (!key) die(key.error());
  report(start);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvobackup;
  if (argc == 2 && std::string(argv[1]) == "argon2id") return argon2id_floor();
  if (argc != 5 || std::string(argv[1]) != "restore") {
    die("usage: norvobackup_cli_floor restore STATE MANIFEST_ID MASTER_KEY_HEX | argon2id");
  }
  auto state = cli::State::load(argv[2]);
  if (!state) die(state.error());
  auto id = norvocore::BackupId::from_str(argv[3]);
  if (!id) die("bad manifest id");
  auto master = cli::decode_hex32(norvo::SecretString(argv[4]));
  if (!master) die(master.error());
  auto key = state->signing_key();
  if (!key) die(key.error());
  const auto& manifest = state->manifests.at(*id);
  const auto& snapshot = state->snapshots.at(*id);
  const auto& job = state->jobs.at(snapshot.job_id);
  const auto& target = state->targets.at(job.target_id);

  const auto start = std::chrono::steady_clock::now();
  auto adapter = LocalFilesystemAdapter::create(*target.local_path);
  if (!adapter) die("open target");
  StoredObjectMap objects;
  for (const auto& entry : manifest.manifest.objects) {
    const auto& object_id = entry.object_reference.object_id;
    auto object = adapter->get(object_id);
    if (!object) die("get");
    objects.emplace(object_id, std::move(*object));
  }
  // Handed over, as the restore command's target hands its objects to the engine: each payload
  // is opened in place.
  auto restored =
      testing::restore_from_map(snapshot, state->manifests, false, key->verifying_key(),
                                master->expose(), std::move(objects), norvocore::Timestamp::now());
  if (!restored) die(testing::failure_text(restored.error()));
  report(start);
  return 0;
}
