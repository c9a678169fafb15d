#include "norvobackup/engine/restore.hpp"

#include <gtest/gtest.h>

#include "engine_test_util.hpp"
#include "norvobackup/engine/aad.hpp"
#include "norvobackup/engine/chain.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvocore/crypto/hash.hpp"

namespace norvobackup {
namespace {

using norvocore::BackupId;
using norvocore::SignedBackupManifest;
using testing::bytes_of;
using testing::EngineWorld;
using testing::text_of;

std::vector<std::string> paths_of(const std::vector<RestoredObject>& restored) {
  std::vector<std::string> out;
  for (const auto& r : restored) out.push_back(r.path.value_or("<none>"));
  return out;
}

// A whole restore carried out `part` entries at a time, each part handed copies of only the
// objects its entries name, then put in the whole restore's order.
norvo::Result<std::vector<RestoredObject>, EngineError> in_parts(
    norvo::Result<RestoreInParts, EngineError> restore, const StoredObjectMap& objects,
    std::size_t part) {
  if (!restore) return norvo::fail(std::move(restore).error());
  const auto& steps = restore->steps();
  std::vector<RestoredObject> opened;
  for (std::size_t first = 0; first < steps.size(); first += part) {
    std::vector<std::size_t> indices;
    StoredObjectMap some;
    for (std::size_t i = first; i < std::min(first + part, steps.size()); ++i) {
      indices.push_back(i);
      const auto found = objects.find(steps[i].entry->object_reference.object_id);
      if (found != objects.end()) some.insert_or_assign(found->first, found->second);
    }
    NORVO_ASSIGN_OR_RETURN(std::vector<RestoredObject> some_opened,
                           restore->open(indices, std::move(some)));
    for (RestoredObject& one : some_opened) opened.push_back(std::move(one));
  }
  NORVO_TRY(restore->check_remaining_links());
  std::vector<std::optional<std::string>> labels;
  for (const RestoredObject& one : opened) labels.push_back(one.path);
  std::vector<RestoredObject> ordered;
  for (const std::size_t i : restore->result_order(labels)) ordered.push_back(std::move(opened[i]));
  return ordered;
}

// The same objects, labels and plaintexts in the same order.
void expect_same(const std::vector<RestoredObject>& got, const std::vector<RestoredObject>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].object_id, want[i].object_id);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(text_of(got[i].plaintext), text_of(want[i].plaintext));
  }
}

// ---- verify_snapshot ------------------------------------------------------------------------

TEST(VerifySnapshotTest, CountsIntactEntriesAndNamesEachFault) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}, {"b", bytes_of("second!")}, {"c", bytes_of("3")}});
  ASSERT_TRUE(r);
  const SignedBackupManifest& m = r->manifest;
  const auto& entries = m.manifest.objects;
  const auto all = EngineWorld::objects_of(*r);

  VerificationResult passed = verify_snapshot(m, w.verifying_key, all, w.now);
  EXPECT_EQ(passed.outcome, VerificationOutcome::Passed);
  EXPECT_EQ(passed.chunks_checked, 3u);
  EXPECT_EQ(passed.bytes_checked, entries[0].size + entries[1].size + entries[2].size);
  EXPECT_TRUE(passed.reasons.empty());
  EXPECT_EQ(passed.manifest_id, m.manifest.manifest_id);
  EXPECT_EQ(passed.checked_at, w.now);

  auto flipped = all;
  flipped.at(entries[1].object_reference.object_id).payload.ciphertext[3] ^= 0x01;
  VerificationResult one_bad = verify_snapshot(m, w.verifying_key, flipped, w.now);
  EXPECT_EQ(one_bad.outcome, VerificationOutcome::Failed);
  EXPECT_EQ(one_bad.reasons, std::vector{VerificationReasonCode::ChunkIntegrityFailed});
  EXPECT_EQ(one_bad.chunks_checked, 2u);
  EXPECT_EQ(one_bad.bytes_checked, entries[0].size + entries[2].size);

  auto resized = all;
  resized.at(entries[0].object_reference.object_id).payload.ciphertext.push_back(0);
  resized.at(entries[2].object_reference.object_id).payload.ciphertext.pop_back();
  EXPECT_EQ(verify_snapshot(m, w.verifying_key, resized, w.now).reasons,
            (std::vector{VerificationReasonCode::ChunkIntegrityFailed,
                         VerificationReasonCode::ChunkIntegrityFailed}));

  VerificationResult none = verify_snapshot(m, w.verifying_key, StoredObjectMap{}, w.now);
  EXPECT_EQ(none.reasons, std::vector(3, VerificationReasonCode::ObjectMissing));
  EXPECT_EQ(none.chunks_checked, 0u);
  EXPECT_EQ(none.bytes_checked, 0u);
}

TEST(VerifySnapshotTest, ManifestThatDoesNotVerifyStopsEverything) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}});
  const auto all = EngineWorld::objects_of(*r);

  SignedBackupManifest wrong_key = r->manifest;
  EngineWorld other;
  SignedBackupManifest stale_hash = r->manifest;
  stale_hash.manifest.objects[0].size += 1;
  stale_hash = *norvocore::BackupManifest::sign(stale_hash.manifest, w.signing_key);
  for (const auto& [name, manifest, key] :
       {std::tuple{"other signer", wrong_key, other.verifying_key},
        std::tuple{"content hash no longer matches", stale_hash, w.verifying_key}}) {
    SCOPED_TRACE(name);
    VerificationResult v = verify_snapshot(manifest, key, all, w.now);
    EXPECT_EQ(v.outcome, VerificationOutcome::Failed);
    EXPECT_EQ(v.reasons, std::vector{VerificationReasonCode::ManifestSignatureInvalid});
    EXPECT_EQ(v.chunks_checked, 0u);
    EXPECT_EQ(v.bytes_checked, 0u);
  }
}

TEST(VerifySnapshotTest, ChecksOnlyThePayloadCiphertextWithTheEntrysAlgorithm) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}});
  auto all = EngineWorld::objects_of(*r);
  auto entries = r->manifest.manifest.objects;
  const auto& ciphertext = all.begin()->second.payload.ciphertext;
  entries[0].hash = norvocore::sha256(ciphertext);
  const SignedBackupManifest sha = w.resign(r->manifest.manifest, entries);
  EXPECT_EQ(verify_snapshot(sha, w.verifying_key, all, w.now).outcome, VerificationOutcome::Passed);

  // Damage that only a restore can find.
  all.begin()->second.wrapped_content_key.ciphertext[0] ^= 0x80;
  all.begin()->second.payload.associated_data.push_back("extra");
  EXPECT_EQ(verify_snapshot(r->manifest, w.verifying_key, all, w.now).outcome,
            VerificationOutcome::Passed);
}

// ---- resolve_chain --------------------------------------------------------------------------

class ChainTest : public ::testing::Test {
 protected:
  // A signed manifest with no objects whose id is `id` and whose predecessor is `predecessor`.
  SignedBackupManifest link(const BackupId& id, std::optional<BackupId> predecessor) {
    auto m = norvocore::BackupManifest::create(
        EngineWorld::product(), norvocore::BackupType::Full, "test", {}, w.master_key_id,
        norvocore::RetentionClass::Operational, predecessor, w.now);
    m->manifest_id = id;
    return *norvocore::BackupManifest::sign(std::move(*m), w.signing_key);
  }

  EngineWorld w;
  BackupId a = BackupId::create(), b = BackupId::create(), c = BackupId::create();
};

TEST_F(ChainTest, ResolvesOldestFirst) {
  ManifestMap manifests{{a, link(a, std::nullopt)}, {b, link(b, a)}, {c, link(c, b)}};
  EXPECT_EQ(*resolve_chain(c, manifests), (std::vector{a, b, c}));
  EXPECT_EQ(*resolve_chain(a, manifests), (std::vector{a}));
}

TEST_F(ChainTest, RefusesBrokenAndCyclicChains) {
  struct Case {
    std::string_view name;
    ManifestMap manifests;
    BackupId tip;
    EngineError::Kind want;
    BackupId named;
  };
  const Case cases[] = {
      {"self loop", {{a, link(a, a)}}, a, EngineError::Kind::ChainCycle, a},
      {"two-step loop", {{a, link(a, b)}, {b, link(b, a)}}, a, EngineError::Kind::ChainCycle, a},
      {"missing predecessor", {{c, link(c, b)}}, c, EngineError::Kind::ChainBroken, b},
      {"missing tip", {}, c, EngineError::Kind::ChainBroken, c},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = resolve_chain(tc.tip, tc.manifests);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tc.want);
    EXPECT_EQ(r.error().subject(), tc.named.to_string());
  }
}

// ---- restore_snapshot -----------------------------------------------------------------------

TEST(RestoreSnapshotTest, ReturnsPlaintextsInManifestOrder) {
  EngineWorld w;
  auto r = w.run(
      {{"z", bytes_of("last")}, {"a", bytes_of("first")}, {"z", bytes_of("again")}, {"e", {}}});
  auto restored = restore_snapshot(r->snapshot, r->manifest, w.verifying_key, w.master_key(),
                                   EngineWorld::objects_of(*r), w.now);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(paths_of(*restored), (std::vector<std::string>{"z", "a", "z", "e"}));
  EXPECT_EQ(text_of((*restored)[0].plaintext), "last");
  EXPECT_EQ(text_of((*restored)[2].plaintext), "again");
  EXPECT_TRUE((*restored)[3].plaintext.empty());
  for (std::size_t i = 0; i < restored->size(); ++i) {
    EXPECT_EQ((*restored)[i].object_id, r->objects[i].object_reference.object_id);
  }

  auto empty = w.run({});
  auto none = restore_snapshot(empty->snapshot, empty->manifest, w.verifying_key, w.master_key(),
                               {}, w.now);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RestoreSnapshotTest, RefusesInTheOrderOfItsChecks) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}, {"b", bytes_of("second")}});
  const auto all = EngineWorld::objects_of(*r);
  const auto& entries = r->manifest.manifest.objects;
  const auto first = entries[0].object_reference.object_id;
  const auto second = entries[1].object_reference.object_id;
  norvo::SecretArray<32> wrong_key;
  wrong_key.expose_mut()[0] = 1;

  BackupSnapshot deleted = r->snapshot;
  deleted.deleted_at = w.now;
  SignedBackupManifest bad_signature = r->manifest;
  bad_signature.manifest.source += "!";
  auto flipped = all;
  flipped.at(first).payload.ciphertext[0] ^= 0x01;
  auto missing = all;
  missing.erase(second);
  auto bad_payload_header = all;
  bad_payload_header.at(second).payload.created_at = w.now.saturating_add_seconds(1);
  auto short_key = all;
  {
    // A wrapped key that opens but holds 31 bytes.
    std::vector<std::uint8_t> key31(31, 9);
    short_key.at(first).wrapped_content_key = *norvocore::EncryptedEnvelope::seal(
        key31, w.master_key(), w.master_key_id, w.now, std::nullopt, aad::wrapped_content_key());
  }
  auto bad_label_entries = entries;
  bad_label_entries[1].path_encrypted = bytes_of("{not an envelope");
  const SignedBackupManifest bad_label = w.resign(r->manifest.manifest, bad_label_entries);

  struct Case {
    std::string_view name;
    const BackupSnapshot& snapshot;
    const SignedBackupManifest& manifest;
    MasterKey key;
    const StoredObjectMap& objects;
    EngineError::Kind want;
    std::string named;
  };
  const Case cases[] = {
      {"deleted snapshot", deleted, bad_signature, wrong_key.expose(), all,
       EngineError::Kind::SnapshotDeleted, r->snapshot.manifest_id.to_string()},
      {"bad signature", r->snapshot, bad_signature, w.master_key(), all,
       EngineError::Kind::ManifestVerificationFailed, ""},
      {"wrong master key", r->snapshot, r->manifest, wrong_key.expose(), all,
       EngineError::Kind::KeyNotProven, first.to_string()},
      {"flipped ciphertext before wrong key", r->snapshot, r->manifest, wrong_key.expose(), flipped,
       EngineError::Kind::IntegrityFailed, first.to_string()},
      {"missing object", r->snapshot, r->manifest, w.master_key(), missing,
       EngineError::Kind::ObjectMissing, second.to_string()},
      {"damaged payload header", r->snapshot, r->manifest, w.master_key(), bad_payload_header,
       EngineError::Kind::KeyNotProven, second.to_string()},
      {"content key of 31 bytes", r->snapshot, r->manifest, w.master_key(), short_key,
       EngineError::Kind::KeyNotProven, first.to_string()},
      {"path label not an envelope", r->snapshot, bad_label, w.master_key(), all,
       EngineError::Kind::KeyNotProven, second.to_string()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got =
        restore_snapshot(tc.snapshot, tc.manifest, w.verifying_key, tc.key, tc.objects, w.now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), tc.want);
    EXPECT_EQ(got.error().subject(), tc.named);
    // Opened one entry at a time, the restore meets the same refusal first.
    auto parts = in_parts(
        RestoreInParts::of_snapshot(tc.snapshot, tc.manifest, w.verifying_key, tc.key, w.now),
        tc.objects, 1);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().kind(), tc.want);
    EXPECT_EQ(parts.error().subject(), tc.named);
  }
}

// Opened in parts of any size, a snapshot comes back as restore_snapshot gives it, an object the
// manifest lists twice included; an entry opened again later gives the same plaintext.
TEST(RestoreInPartsTest, PartsGiveWhatTheWholeRestoreGives) {
  EngineWorld w;
  auto r = w.run({{"z", bytes_of("last")}, {"a", bytes_of("first")}, {"e", {}}});
  auto entries = r->manifest.manifest.objects;
  entries.push_back(entries[0]);
  const SignedBackupManifest twice = w.resign(r->manifest.manifest, entries);
  const auto objects = EngineWorld::objects_of(*r);
  auto whole =
      restore_snapshot(r->snapshot, twice, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_TRUE(whole) << whole.error().message();
  for (const std::size_t part : {1u, 2u, 4u}) {
    SCOPED_TRACE(part);
    auto parts = in_parts(
        RestoreInParts::of_snapshot(r->snapshot, twice, w.verifying_key, w.master_key(), w.now),
        objects, part);
    ASSERT_TRUE(parts) << parts.error().message();
    expect_same(*parts, *whole);
  }
  auto again =
      RestoreInParts::of_snapshot(r->snapshot, twice, w.verifying_key, w.master_key(), w.now);
  const std::vector<std::size_t> last_first{3, 1};
  auto opened = again->open(last_first, StoredObjectMap(objects));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(paths_of(*opened), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(text_of((*opened)[0].plaintext), "last");
  EXPECT_EQ(text_of((*opened)[1].plaintext), "first");

  auto empty = w.run({});
  auto none = in_parts(RestoreInParts::of_snapshot(empty->snapshot, empty->manifest,
                                                   w.verifying_key, w.master_key(), w.now),
                       {}, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- restore_chain --------------------------------------------------------------------------

class RestoreChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto first = w.run({{"shared", bytes_of("from A")}, {"only-a", bytes_of("a")}});
    w.job.backup_type = norvocore::BackupType::Incremental;
    auto second = w.run({{"B/upper", bytes_of("b")}}, first->manifest.manifest.manifest_id);
    auto third = w.run({{"shared", bytes_of("from C")}, {"b", bytes_of("c-b")}},
                       second->manifest.manifest.manifest_id);
    for (const auto* outcome : {&*first, &*second, &*third}) {
      manifests.emplace(outcome->manifest.manifest.manifest_id, outcome->manifest);
      for (const auto& o : outcome->objects) objects.emplace(o.object_reference.object_id, o);
    }
    a = *std::move(first);
    c = *std::move(third);
  }

  EngineWorld w;
  ManifestMap manifests;
  StoredObjectMap objects;
  std::optional<BackupRunOutcome> a, c;
};

TEST_F(RestoreChainTest, LaterLinkWinsAndLabelsComeBackInByteOrder) {
  auto restored =
      restore_chain(c->snapshot, manifests, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(paths_of(*restored), (std::vector<std::string>{"B/upper", "b", "only-a", "shared"}));
  EXPECT_EQ(text_of(restored->back().plaintext), "from C");
  for (const std::size_t part : {1u, 2u, 5u}) {
    SCOPED_TRACE(part);
    auto parts = in_parts(
        RestoreInParts::of_chain(c->snapshot, manifests, w.verifying_key, w.master_key(), w.now),
        objects, part);
    ASSERT_TRUE(parts) << parts.error().message();
    expect_same(*parts, *restored);
  }
}

TEST_F(RestoreChainTest, OnlyTheTipSnapshotIsTestedForDeletion) {
  BackupSnapshot deleted_tip = c->snapshot;
  deleted_tip.deleted_at = w.now;
  auto refused =
      restore_chain(deleted_tip, manifests, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::SnapshotDeleted);

  // The chain takes the tip's snapshot alone: a deleted predecessor is still restored.
  EXPECT_TRUE(
      restore_chain(c->snapshot, manifests, w.verifying_key, w.master_key(), objects, w.now));
}

TEST_F(RestoreChainTest, FailsOnABrokenLinkOrAManifestThatDoesNotVerify) {
  ManifestMap without_first = manifests;
  without_first.erase(a->manifest.manifest.manifest_id);
  auto broken =
      restore_chain(c->snapshot, without_first, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), EngineError::Kind::ChainBroken);
  EXPECT_EQ(broken.error().subject(), a->manifest.manifest.manifest_id.to_string());

  ManifestMap tampered = manifests;
  tampered.at(a->manifest.manifest.manifest_id).manifest.source += "!";
  auto unverified =
      restore_chain(c->snapshot, tampered, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().kind(), EngineError::Kind::ManifestVerificationFailed);

  // In parts: the broken chain before anything is opened, the manifest before its entries.
  auto broken_parts =
      RestoreInParts::of_chain(c->snapshot, without_first, w.verifying_key, w.master_key(), w.now);
  ASSERT_FALSE(broken_parts);
  EXPECT_EQ(broken_parts.error().kind(), EngineError::Kind::ChainBroken);
  auto unverified_parts = in_parts(
      RestoreInParts::of_chain(c->snapshot, tampered, w.verifying_key, w.master_key(), w.now),
      objects, 1);
  ASSERT_FALSE(unverified_parts);
  EXPECT_EQ(unverified_parts.error().kind(), EngineError::Kind::ManifestVerificationFailed);
}

// A tip that lists nothing is checked too: after every entry of the links before it.
TEST_F(RestoreChainTest, ALinkThatListsNothingIsCheckedAfterTheEntriesBeforeIt) {
  auto empty_tip = w.run({}, c->manifest.manifest.manifest_id);
  ManifestMap tampered = manifests;
  SignedBackupManifest tip = empty_tip->manifest;
  tip.manifest.source += "!";
  tampered.emplace(tip.manifest.manifest_id, tip);
  auto whole =
      restore_chain(empty_tip->snapshot, tampered, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), EngineError::Kind::ManifestVerificationFailed);

  auto parts = RestoreInParts::of_chain(empty_tip->snapshot, tampered, w.verifying_key,
                                        w.master_key(), w.now);
  ASSERT_TRUE(parts);
  std::vector<std::size_t> all(parts->steps().size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_TRUE(parts->open(all, StoredObjectMap(objects)));
  auto remaining = parts->check_remaining_links();
  ASSERT_FALSE(remaining);
  EXPECT_EQ(remaining.error().kind(), EngineError::Kind::ManifestVerificationFailed);
}

TEST(RestoreChainOrderTest, UnlabelledObjectsFollowInRestoreOrderAndDuplicatesCollapse) {
  EngineWorld w;
  auto r = w.run({{"dup", bytes_of("1")},
                  {"x", bytes_of("n1")},
                  {"dup", bytes_of("2")},
                  {"y", bytes_of("n2")},
                  {"Dup", bytes_of("3")},
                  {"du", bytes_of("4")}});
  auto entries = r->manifest.manifest.objects;
  entries[1].path_encrypted.reset();
  entries[3].path_encrypted.reset();
  const SignedBackupManifest m = w.resign(r->manifest.manifest, entries);
  const ManifestMap manifests{{m.manifest.manifest_id, m}};
  const auto objects = EngineWorld::objects_of(*r);

  auto chain =
      restore_chain(r->snapshot, manifests, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(paths_of(*chain), (std::vector<std::string>{"Dup", "du", "dup", "<none>", "<none>"}));
  EXPECT_EQ(text_of((*chain)[2].plaintext), "2");
  EXPECT_EQ(text_of((*chain)[3].plaintext), "n1");
  EXPECT_EQ(text_of((*chain)[4].plaintext), "n2");

  auto single = restore_snapshot(r->snapshot, m, w.verifying_key, w.master_key(), objects, w.now);
  ASSERT_TRUE(single);
  EXPECT_EQ(paths_of(*single),
            (std::vector<std::string>{"dup", "<none>", "dup", "<none>", "Dup", "du"}));

  auto parts = in_parts(
      RestoreInParts::of_chain(r->snapshot, manifests, w.verifying_key, w.master_key(), w.now),
      objects, 2);
  ASSERT_TRUE(parts) << parts.error().message();
  expect_same(*parts, *chain);
}

}  // namespace
}  // namespace norvobackup
