// The whole road of one backup and its restore: run_backup, put every object into a directory,
// get them back, verify, restore; then damage one stored byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <variant>
#include <vector>

#include "engine_test_util.hpp"
#include "norvo/testing/test_util.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvobackup/engine/restore.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvobackup/storage/local_filesystem.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {
namespace {

using testing::EngineWorld;
using testing::NamedFile;

// Fixture that backs up five sample files once per test, stores every resulting object in a fresh
// local directory, and offers helpers that read the objects back, damage one, verify and restore.
class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 1 MiB buffer filled with i*7+3 truncated to a byte, so the content changes from byte to
    // byte: index 0 gives 3, index 1 gives 10, index 37 gives 262, which wraps to 6.
    std::vector<std::uint8_t> mib(1 << 20);
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // The set covers an empty file, a one-byte file, a file under a subdirectory, and two files
    // sharing the label dup.txt. The tests expect one manifest entry and one restored file per
    // element, in this order, so the duplicate label yields two separate entries.
    files = {{"empty.bin", {}},
             {"one.bin", {0xFF}},
             {"big/mib.bin", mib},
             {"dup.txt", testing::bytes_of("first")},
             {"dup.txt", testing::bytes_of("second")}};
    auto run = w.run(files);
    ASSERT_TRUE(run) << run.error().message();
    outcome = std::move(*run);
    // The adapter is held in an optional so it can be filled only once create has succeeded; a
    // failed assertion here ends SetUp, and the test body is skipped.
    auto opened = LocalFilesystemAdapter::create(dir / "target");
    ASSERT_TRUE(opened);
    adapter.emplace(std::move(*opened));
    // Every object from the run goes to disk before any test runs, so the damage helpers and the
    // file removal below work on stored copies.
    for (const StoredObject& o : outcome->objects) ASSERT_TRUE(adapter->put(o));
  }

  // Reads every object the manifest lists, leaving out the missing ones.
  StoredObjectMap gather() const {
    StoredObjectMap map;
    // Only a NotFound error is tolerated, and that object is simply absent from the map; any other
    // storage error is recorded as a test failure.
    for (const auto& e : outcome->manifest.manifest.objects) {
      auto got = adapter->get(e.object_reference.object_id);
      if (!got) {
        EXPECT_EQ(got.error().kind(), StorageError::Kind::NotFound) << got.error().message();
        continue;
      }
      map.emplace(e.object_reference.object_id, std::move(*got));
    }
    return map;
  }

  // Rewrites the stored object of entry `i` after `damage` changed it.
  template <class F>
  void damage_object(std::size_t i, F damage) {
    // Entry i indexes the manifest's own order, which follows the order of files: 0 is empty.bin,
    // 1 is one.bin, 2 is the 1 MiB file, and 3 and 4 are the two dup.txt files.
    const auto id = outcome->manifest.manifest.objects[i].object_reference.object_id;
    auto stored = adapter->get(id);
    ASSERT_TRUE(stored);
    damage(*stored);
    // Putting the mutated copy back replaces the stored object, so the next gather or
    // gather_digests call reads the damaged bytes.
    ASSERT_TRUE(adapter->put(*stored));
  }

  // The payload digests of every object the manifest lists, each under its entry's algorithm.
  PayloadDigestMap gather_digests(const norvocore::SignedBackupManifest& manifest) const {
    PayloadDigestMap map;
    for (const auto& e : manifest.manifest.objects) {
      // The entry's size is passed along with its algorithm, and the result is a variant. Any
      // alternative other than PayloadDigest means the stored file is larger than the entry says.
      auto got =
          adapter->get_payload_digest(e.object_reference.object_id, e.hash.algorithm(), e.size);
      if (!got) {
        EXPECT_EQ(got.error().kind(), StorageError::Kind::NotFound) << got.error().message();
        continue;
      }
      // The damage done here never makes an object file outgrow its entry.
      if (!std::holds_alternative<PayloadDigest>(*got)) {
        ADD_FAILURE() << "object file exceeds its entry";
        continue;
      }
      // The key pairs the object id with the algorithm, so one object listed under two algorithms
      // gets two separate digests instead of one overwriting the other.
      map.emplace(PayloadDigestKey(e.object_reference.object_id, e.hash.algorithm()),
                  std::get<PayloadDigest>(*got));
    }
    return map;
  }

  // Verifies from the objects and from their digests; both must give the same result.
  VerificationResult verify(const norvocore::SignedBackupManifest& manifest) const {
    // Each verification path gets its own fresh read from storage, so both see the same stored
    // state.
    VerificationResult v = verify_snapshot(manifest, w.verifying_key, gather(), w.now);
    VerificationResult d =
        verify_snapshot(manifest, w.verifying_key, gather_digests(manifest), w.now);
    EXPECT_EQ(d.outcome, v.outcome);
    EXPECT_EQ(d.chunks_checked, v.chunks_checked);
    EXPECT_EQ(d.bytes_checked, v.bytes_checked);
    EXPECT_EQ(d.reasons, v.reasons);
    return v;
  }

  // Restores from the objects handed over all at once (each opened in place), and from copies of
  // them a part at a time, under a budget that holds the largest alone; both must give the same
  // result. The engine's refusal, when there is one.
  norvo::Result<std::vector<RestoredObject>, EngineError> restore(
      const norvocore::SignedBackupManifest& manifest) const {
    // The budget for the part-at-a-time restore is the largest entry size, so the biggest object
    // just fits on its own; with the fixture files it belongs to the 1 MiB file.
    std::uint64_t largest = 0;
    for (const auto& entry : manifest.manifest.objects) largest = std::max(largest, entry.size);
    auto handed = w.restore(outcome->snapshot, manifest, gather());
    auto in_parts = w.restore(outcome->snapshot, manifest, gather(), std::nullopt, largest);
    // Both restore routes must succeed or fail together; on success they must match file by file,
    // and on failure their error texts must match.
    EXPECT_EQ(handed.has_value(), in_parts.has_value());
    if (handed && in_parts) {
      EXPECT_EQ(handed->size(), in_parts->size());
      for (std::size_t i = 0; i < std::min(handed->size(), in_parts->size()); ++i) {
        EXPECT_EQ((*handed)[i].object_id, (*in_parts)[i].object_id);
        EXPECT_EQ((*handed)[i].path, (*in_parts)[i].path);
        EXPECT_EQ((*handed)[i].plaintext, (*in_parts)[i].plaintext);
      }
    } else if (!handed && !in_parts) {
      EXPECT_EQ(testing::failure_text(handed.error()), testing::failure_text(in_parts.error()));
    }
    // Only the in-place result is returned to callers; the part-at-a-time run served only for the
    // comparison above.
    if (!handed) return norvo::fail(testing::refusal_of(handed));
    return std::move(*handed);
  }

  norvo::testing::TempDir dir;
  EngineWorld w;
  std::vector<NamedFile> files;
  std::optional<BackupRunOutcome> outcome;
  std::optional<LocalFilesystemAdapter> adapter;
};

TEST_F(RoundTripTest, RestoresExactlyTheBytesBackedUp) {
  VerificationResult v = verify(outcome->manifest);
  EXPECT_EQ(v.outcome, VerificationOutcome::Passed);
  // One chunk per file, and the bytes checked must equal the bytes the run wrote.
  EXPECT_EQ(v.chunks_checked, files.size());
  EXPECT_EQ(v.bytes_checked, outcome->run.bytes_written);

  auto restored = restore(outcome->manifest);
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(restored->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].label);
    // The restored order and the paths match the input, including both dup.txt files.
    EXPECT_EQ((*restored)[i].path, files[i].label);
    const auto plain = (*restored)[i].plaintext.expose();
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.end()), files[i].content);
  }
}

TEST_F(RoundTripTest, FlippedPayloadBitFailsVerificationAndRestore) {
  // Byte 12345 lies inside the ciphertext of the 1 MiB object, and the flip damages a single bit
  // there.
  damage_object(2, [](StoredObject& o) { o.payload.ciphertext[12345] ^= 0x10; });
  VerificationResult v = verify(outcome->manifest);
  EXPECT_EQ(v.outcome, VerificationOutcome::Failed);
  EXPECT_EQ(v.reasons, std::vector{VerificationReasonCode::ChunkIntegrityFailed});
  // The damaged chunk is left out of the count, so four of the five are checked, and integrity
  // failure is the only reason reported.
  EXPECT_EQ(v.chunks_checked, files.size() - 1);

  auto restored = restore(outcome->manifest);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), EngineError::Kind::IntegrityFailed);
}

TEST_F(RoundTripTest, FlippedWrappedKeyBitPassesVerificationButRefusesRestore) {
  // Entry 1 is one.bin. Verification still passes, so it does not depend on the wrapped key; only
  // the restore opens the key, and it refuses with the object's id as the subject.
  damage_object(1, [](StoredObject& o) { o.wrapped_content_key.ciphertext[5] ^= 0x01; });
  EXPECT_EQ(verify(outcome->manifest).outcome, VerificationOutcome::Passed);
  auto restored = restore(outcome->manifest);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), EngineError::Kind::KeyNotProven);
  EXPECT_EQ(restored.error().subject(),
            outcome->manifest.manifest.objects[1].object_reference.object_id.to_string());
}

TEST_F(RoundTripTest, FlippedPathLabelBitRefusesRestore) {
  // The label lives inside the signed manifest: flipping one of its bits breaks the signature.
  norvocore::SignedBackupManifest flipped = outcome->manifest;
  // Entry 3 is the first dup.txt, whose encrypted path is dereferenced from an optional; the
  // middle byte is the one damaged.
  std::vector<std::uint8_t>& label = *flipped.manifest.objects[3].path_encrypted;
  label[label.size() / 2] ^= 0x01;
  auto restored = restore(flipped);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), EngineError::Kind::ManifestVerificationFailed);

  // Re-signed by the key holder, the damaged label still does not open.
  const auto resigned = w.resign(outcome->manifest.manifest, flipped.manifest.objects);
  restored = restore(resigned);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), EngineError::Kind::KeyNotProven);
}

TEST_F(RoundTripTest, MissingObjectFileIsMissingForVerifyAndRestore) {
  // The object file for empty.bin is deleted straight from disk, bypassing the adapter. Both
  // gather helpers then skip it as NotFound, so verify and restore each see it as missing.
  std::filesystem::remove(
      adapter->object_path(outcome->manifest.manifest.objects[0].object_reference.object_id));
  EXPECT_EQ(verify(outcome->manifest).reasons, std::vector{VerificationReasonCode::ObjectMissing});
  auto restored = restore(outcome->manifest);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().kind(), EngineError::Kind::ObjectMissing);
}

TEST_F(RoundTripTest, ObjectListedTwiceRestoresTwiceWhenOpenedInPlace) {
  const auto& entries = outcome->manifest.manifest.objects;
  // The 1 MiB object is listed first and last, and both listings must restore to identical
  // plaintext of the original length.
  const auto twice = w.resign(outcome->manifest.manifest, {entries[2], entries[3], entries[2]});
  EXPECT_EQ(verify(twice).outcome, VerificationOutcome::Passed);
  auto restored = restore(twice);
  ASSERT_TRUE(restored) << restored.error().message();
  ASSERT_EQ(restored->size(), 3u);
  EXPECT_EQ((*restored)[0].plaintext, (*restored)[2].plaintext);
  EXPECT_EQ((*restored)[0].plaintext.size(), files[2].content.size());
}

TEST_F(RoundTripTest, ObjectListedUnderBothAlgorithmsVerifiesAlikeFromDigests) {
  const auto& entries = outcome->manifest.manifest.objects;
  auto stored = adapter->get(entries[2].object_reference.object_id);
  ASSERT_TRUE(stored);
  norvocore::ContentHasher sha256(norvocore::HashAlgorithm::Sha256);
  // The SHA-256 is taken over the stored payload ciphertext, and the test expects that to pass as
  // the entry's hash.
  sha256.update(stored->payload.ciphertext);
  norvocore::BackupObjectEntry as_sha256 = entries[2];
  as_sha256.hash = sha256.finish();
  norvocore::BackupObjectEntry wrong_sha256 = entries[3];
  // This entry keeps the object of entries[3] but declares SHA-256 with no digest bytes, so it
  // cannot match.
  wrong_sha256.hash = norvocore::ContentHash(norvocore::HashAlgorithm::Sha256, {});

  // Each entry is checked under its own algorithm, whichever of them lists the object first.
  const auto both = w.resign(outcome->manifest.manifest, {entries[2], as_sha256, entries[3]});
  VerificationResult v = verify(both);
  EXPECT_EQ(v.outcome, VerificationOutcome::Passed);
  EXPECT_EQ(v.chunks_checked, 3u);
  // The bad SHA-256 entry is listed first and the good one last, and exactly one integrity failure
  // is expected.
  const auto damaged = w.resign(outcome->manifest.manifest, {wrong_sha256, entries[3], as_sha256});
  EXPECT_EQ(verify(damaged).reasons, std::vector{VerificationReasonCode::ChunkIntegrityFailed});
}

TEST_F(RoundTripTest, FilesHandedOverBackUpAsBorrowedOnes) {
  std::vector<OwnedInputFile> owned;
  for (const NamedFile& f : files) {
    // Each file is copied into a SecretBytes so that its ownership can be handed to the engine.
    norvo::SecretBytes content(std::span<const std::uint8_t>(f.content));
    owned.push_back({f.label, std::move(content)});
  }
  // The first file borrowed, the others handed over.
  const InputFile first{files[0].label, files[0].content};
  // The first file is dropped from the owned list, since it goes in as a borrowed span instead;
  // the restore below expects borrowed files first, then owned ones, in their given order.
  owned.erase(owned.begin());
  auto run = run_backup({.job = w.job,
                         .target = w.target,
                         .files = std::span(&first, 1),
                         .signing_key = w.signing_key,
                         .master_key = w.master_key(),
                         .master_key_id = w.master_key_id,
                         .product_id = EngineWorld::product(),
                         .predecessor = std::nullopt,
                         .now = w.now},
                        std::move(owned));
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->objects.size(), files.size());
  // Mixing borrowed and owned input must still produce one object per file and the same written
  // byte count as the fixture's run.
  EXPECT_EQ(run->run.bytes_written, outcome->run.bytes_written);
  auto restored = w.restore(run->snapshot, run->manifest, EngineWorld::objects_of(*run));
  ASSERT_TRUE(restored) << testing::failure_text(restored.error());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].label);
    EXPECT_EQ((*restored)[i].path, files[i].label);
    const auto plain = (*restored)[i].plaintext.expose();
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.end()), files[i].content);
  }
}

}  // namespace
}  // namespace norvobackup
