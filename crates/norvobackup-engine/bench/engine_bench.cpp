// Backup, verify and restore of one 256 MiB file and backup of 1,000 files of 4 KiB, each beside
// a floor run in the same process: the plainest code doing the same sealing, hashing, JSON
// digits, writes and flushes (or reads, parsing, hashing and opening).
//
// The objects go to NORVO_BENCH_DIR when it is set (it should lie on the disk under test), else
// to a fresh directory under the system temporary directory.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_world.hpp"
#include "floor.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvobackup/engine/restore.hpp"
#include "norvobackup/engine/testing/map_restore.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

namespace norvobackup::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBigBytes = std::size_t{256} << 20;
constexpr std::size_t kSmallBytes = 4096;
constexpr int kSmallFiles = 1000;

fs::path bench_dir(const char* name) {
  const char* base = std::getenv("NORVO_BENCH_DIR");
  fs::path dir = base ? fs::path(base) : fs::temp_directory_path() / "norvobackup-bench";
  dir /= name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Everything a run needs, made once.
struct World : BenchWorld {
  BackupRunOutcome run(std::span<const InputFile> files) const {
    auto r = run_backup(request(files));
    if (!r) std::abort();
    return std::move(*r);
  }
};

World& world() {
  static World w;
  return w;
}

LocalFilesystemAdapter open_adapter(const fs::path& dir) {
  auto a = LocalFilesystemAdapter::create(dir);
  if (!a) std::abort();
  return std::move(*a);
}

// ---- one 256 MiB file -----------------------------------------------------------------------

void BM_Big_Backup_Engine(benchmark::State& state) {
  const auto content = content_of(kBigBytes, 1);
  const InputFile file{"big.bin", content};
  const auto adapter = open_adapter(bench_dir("big-engine"));
  for (auto _ : state) {
    BackupRunOutcome outcome = world().run(std::span(&file, 1));
    if (!adapter.put(outcome.objects[0])) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBytes));
}

void BM_Big_Backup_Floor(benchmark::State& state) {
  const auto content = content_of(kBigBytes, 1);
  const fs::path dir = bench_dir("big-floor");
  int run = 0;  // a new object each run, as the engine makes
  for (auto _ : state) {
    FloorObject sealed = floor_seal(content, world().master.expose().data());
    floor_store(dir, "big-" + std::to_string(run++) + ".obj", sealed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBytes));
}

// A stored 256 MiB object with its manifest, for the verify and restore benchmarks.
struct StoredBig {
  StoredBig() : dir(bench_dir("big-stored")), adapter(open_adapter(dir)) {
    const auto content = content_of(kBigBytes, 2);
    const InputFile file{"big.bin", content};
    outcome.emplace(world().run(std::span(&file, 1)));
    if (!adapter.put(outcome->objects[0])) std::abort();
    id = outcome->objects[0].object_reference.object_id;
    outcome->objects.clear();

    floor_sealed = floor_seal(content, world().master.expose().data());
    floor_store(dir, "floor.obj", floor_sealed);
    floor_sealed.ciphertext.clear();
    floor_sealed.ciphertext.shrink_to_fit();
  }
  fs::path dir;
  LocalFilesystemAdapter adapter;
  std::optional<BackupRunOutcome> outcome;
  norvocore::ObjectId id;
  FloorObject floor_sealed;
};

StoredBig& stored_big() {
  static StoredBig s;
  return s;
}

void BM_Big_Verify_Engine(benchmark::State& state) {
  StoredBig& s = stored_big();
  const auto key = world().signing_key.verifying_key();
  for (auto _ : state) {
    // The payload is hashed as the file is read; the ciphertext is never held.
    PayloadDigestMap digests;
    const auto& entry = s.outcome->manifest.manifest.objects.at(0);
    auto got = s.adapter.get_payload_digest(s.id, norvocore::HashAlgorithm::Blake3, entry.size);
    if (!got || !std::holds_alternative<PayloadDigest>(*got)) std::abort();
    digests.emplace(PayloadDigestKey(s.id, norvocore::HashAlgorithm::Blake3),
                    std::get<PayloadDigest>(*got));
    VerificationResult v = verify_snapshot(s.outcome->manifest, key, digests, world().now);
    if (v.outcome != VerificationOutcome::Passed) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBytes));
}

void BM_Big_Verify_Floor(benchmark::State& state) {
  StoredBig& s = stored_big();
  for (auto _ : state) {
    FloorObject loaded = floor_load(s.dir / "floor.obj");
    benchmark::DoNotOptimize(loaded.digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBytes));
}

void BM_Big_Restore_Engine(benchmark::State& state) {
  StoredBig& s = stored_big();
  const auto key = world().signing_key.verifying_key();
  const ManifestMap manifests{{s.outcome->snapshot.manifest_id, s.outcome->manifest}};
  for (auto _ : state) {
    StoredObjectMap objects;
    auto got = s.adapter.get(s.id);
    if (!got) std::abort();
    objects.emplace(s.id, std::move(*got));
    // Handed over, so the payload is opened in place.
    auto restored =
        testing::restore_from_map(s.outcome->snapshot, manifests, false, key,
                                  world().master.expose(), std::move(objects), world().now);
    if (!restored || (*restored)[0].plaintext.size() != kBigBytes) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBytes));
}

void BM_Big_Restore_Floor(benchmark::State& state) {
  StoredBig& s = stored_big();
  for (auto _ : state) {
    FloorObject loaded = floor_load(s.dir / "floor.obj");
    std::vector<std::uint8_t> plaintext;
    if (floor_open(loaded, s.floor_sealed.nonce, world().master.expose().data(), plaintext) !=
        kBigBytes) {
      std::abort();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBigBytes));
}

// ---- 1,000 files of 4 KiB -------------------------------------------------------------------

void BM_Small_Backup_Engine(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> contents;
  std::vector<std::string> labels;
  std::vector<InputFile> files;
  for (int i = 0; i < kSmallFiles; ++i) {
    contents.push_back(content_of(kSmallBytes, static_cast<std::uint8_t>(i)));
    labels.push_back("file-" + std::to_string(i));
  }
  for (int i = 0; i < kSmallFiles; ++i) {
    files.push_back({labels[static_cast<std::size_t>(i)], contents[static_cast<std::size_t>(i)]});
  }
  const auto adapter = open_adapter(bench_dir("small-engine"));
  for (auto _ : state) {
    BackupRunOutcome outcome = world().run(files);
    for (const StoredObject& o : outcome.objects) {
      if (!adapter.put(o)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

void BM_Small_Backup_Floor(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> contents;
  for (int i = 0; i < kSmallFiles; ++i) {
    contents.push_back(content_of(kSmallBytes, static_cast<std::uint8_t>(i)));
  }
  const fs::path dir = bench_dir("small-floor");
  // Every run makes new objects, as a backup does: fresh names of the engine's shape (an
  // identifier and the object suffix), so the floor creates the same kind of directory entries
  // instead of replacing the previous run's files.
  for (auto _ : state) {
    for (int i = 0; i < kSmallFiles; ++i) {
      FloorObject sealed =
          floor_seal(contents[static_cast<std::size_t>(i)], world().master.expose().data());
      floor_store(dir, norvocore::Uuid::new_v4().to_string() + ".norvoobj", sealed);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSmallFiles);
}

#define NORVO_BIG(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
NORVO_BIG(BM_Big_Backup_Floor);
NORVO_BIG(BM_Big_Backup_Engine);
NORVO_BIG(BM_Big_Verify_Floor);
NORVO_BIG(BM_Big_Verify_Engine);
NORVO_BIG(BM_Big_Restore_Floor);
NORVO_BIG(BM_Big_Restore_Engine);
NORVO_BIG(BM_Small_Backup_Floor);
NORVO_BIG(BM_Small_Backup_Engine);

}  // namespace
}  // namespace norvobackup::bench
