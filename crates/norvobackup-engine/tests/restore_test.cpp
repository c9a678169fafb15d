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
using testing::MapSource;
using testing::refusal_of;
using testing::restore_from_map;
using testing::text_of;

std::vector<std::string> paths_of(const std::vector<RestoredObject>& restored) {
  std::vector<std::string> out;
  for (const auto& r : restored) out.push_back(r.path.value_or("<none>"));
  return out;
}

// What a restore handed its caller: what was reported, and the parts written, in order.
struct Handed {
  std::vector<RestoredRecord> records;
  std::vector<std::vector<RestoredObject>> parts;
  bool reported = false;

  std::vector<RestoredObject> written() {
    std::vector<RestoredObject> all;
    for (auto& part : parts) {
      for (auto& object : part) all.push_back(std::move(object));
    }
    return all;
  }
};

// The restore of `scope` under `budget` from `source`, its plaintexts written when `write`, each
// file keeping in memory what `files` says.
norvo::Result<void, RestoreFailure> restore_into(Handed& handed, const EngineWorld& w,
                                                 RestoreScope scope, std::uint64_t budget,
                                                 RestoreSource& source, bool write = true,
                                                 WrittenFileMemory files = nullptr) {
  const RestoreRequest request{std::move(scope), w.verifying_key, w.master_key(), w.now,
                               budget,           std::move(files)};
  return restore(request, source, [&](std::span<const RestoredRecord> records) {
    EXPECT_FALSE(handed.reported);
    handed.reported = true;
    handed.records.assign(records.begin(), records.end());
    if (!write) return norvo::Result<std::optional<PlaintextWriter>, std::string>();
    return norvo::Result<std::optional<PlaintextWriter>, std::string>(
        [&](std::vector<RestoredObject> part) -> norvo::Result<void, std::string> {
          handed.parts.push_back(std::move(part));
          return {};
        });
  });
}

// The most any one entry of `manifests` signs: a budget that holds each object alone.
std::uint64_t largest_entry(std::initializer_list<const SignedBackupManifest*> manifests) {
  std::uint64_t most = 0;
  for (const auto* m : manifests) {
    for (const auto& entry : m->manifest.objects) most = std::max(most, entry.size);
  }
  return most;
}

// The same objects, labels and plaintexts in the same order; the records too, when given.
void expect_same(const std::vector<RestoredObject>& got, const std::vector<RestoredObject>& want,
                 const std::vector<RestoredRecord>* records = nullptr) {
  ASSERT_EQ(got.size(), want.size());
  if (records) {
    ASSERT_EQ(records->size(), want.size());
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].object_id, want[i].object_id);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(text_of(got[i].plaintext), text_of(want[i].plaintext));
    if (!records) continue;
    EXPECT_EQ((*records)[i].object_id, want[i].object_id);
    EXPECT_EQ((*records)[i].path, want[i].path);
    EXPECT_EQ((*records)[i].size, want[i].plaintext.size());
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

// ---- restore, of a snapshot -------------------------------------------------------------------

TEST(RestoreSnapshotTest, ReturnsPlaintextsInManifestOrder) {
  EngineWorld w;
  auto r = w.run(
      {{"z", bytes_of("last")}, {"a", bytes_of("first")}, {"z", bytes_of("again")}, {"e", {}}});
  auto restored = w.restore(r->snapshot, r->manifest, EngineWorld::objects_of(*r));
  ASSERT_TRUE(restored) << testing::failure_text(restored.error());
  EXPECT_EQ(paths_of(*restored), (std::vector<std::string>{"z", "a", "z", "e"}));
  EXPECT_EQ(text_of((*restored)[0].plaintext), "last");
  EXPECT_EQ(text_of((*restored)[2].plaintext), "again");
  EXPECT_TRUE((*restored)[3].plaintext.empty());
  for (std::size_t i = 0; i < restored->size(); ++i) {
    EXPECT_EQ((*restored)[i].object_id, r->objects[i].object_reference.object_id);
  }

  auto empty = w.run({});
  auto none = w.restore(empty->snapshot, empty->manifest, {});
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
    const EngineError got = refusal_of(w.restore(tc.snapshot, tc.manifest, tc.objects, tc.key));
    EXPECT_EQ(got.kind(), tc.want);
    EXPECT_EQ(got.subject(), tc.named);
    // Opened one object at a time, the restore meets the same refusal first.
    MapSource source(tc.objects);
    Handed handed;
    const RestoreRequest request{RestoreScope::of_snapshot(tc.snapshot, tc.manifest),
                                 w.verifying_key, tc.key, w.now, largest_entry({&tc.manifest})};
    const EngineError parts = refusal_of(restore(request, source, [&](auto) {
      handed.reported = true;
      return norvo::Result<std::optional<PlaintextWriter>, std::string>();
    }));
    EXPECT_EQ(parts.kind(), tc.want);
    EXPECT_EQ(parts.subject(), tc.named);
    EXPECT_FALSE(handed.reported);
  }
}

// ---- restore, in parts ------------------------------------------------------------------------

// Under any budget that holds each object alone, a snapshot comes back as a restore of all of
// it at once gives it, an object the manifest lists twice included: the same records reported, then
// the same plaintexts written, in as many parts as the budget needs (one when it holds them all,
// and then each object fetched once). Before each part's fetch but the first, the source is told
// that the parts before are dropped.
TEST(RestoreInPartsTest, PartsGiveWhatTheWholeRestoreGives) {
  EngineWorld w;
  auto r = w.run({{"z", bytes_of("last")}, {"a", bytes_of("first!")}, {"e", {}}});
  auto entries = r->manifest.manifest.objects;
  entries.push_back(entries[0]);
  const SignedBackupManifest twice = w.resign(r->manifest.manifest, entries);
  const auto objects = EngineWorld::objects_of(*r);
  auto whole = w.restore(r->snapshot, twice, objects);
  ASSERT_TRUE(whole) << testing::failure_text(whole.error());
  const std::uint64_t z = entries[0].size;
  const std::uint64_t a = entries[1].size;
  const std::uint64_t e = entries[2].size;
  // The budget, and the parts the entries z, a, e, z fall into.
  const std::pair<std::uint64_t, std::size_t> budgets[] = {
      {RestoreRequest::kUnlimited, 1}, {2 * z + a + e, 1}, {z + a, 2}, {a + e, 3}, {a, 4}};
  for (const auto& [budget, parts] : budgets) {
    SCOPED_TRACE(budget);
    MapSource source(objects);
    Handed handed;
    const auto done =
        restore_into(handed, w, RestoreScope::of_snapshot(r->snapshot, twice), budget, source);
    ASSERT_TRUE(done);
    EXPECT_EQ(handed.parts.size(), parts);
    EXPECT_EQ(source.fetched.size(), parts == 1 ? 1 : 2 * parts);
    std::vector<std::size_t> dropped_after;
    for (std::size_t fetches = 1; fetches < source.fetched.size(); ++fetches) {
      dropped_after.push_back(fetches);
    }
    EXPECT_EQ(source.dropped_after, dropped_after);
    expect_same(handed.written(), *whole, &handed.records);
  }

  auto empty = w.run({});
  MapSource none({});
  Handed handed;
  ASSERT_TRUE(restore_into(handed, w, RestoreScope::of_snapshot(empty->snapshot, empty->manifest),
                           1, none));
  EXPECT_TRUE(handed.records.empty());
  EXPECT_TRUE(handed.written().empty());
  // Even with nothing to fetch, the target is asked, as a whole restore reads it.
  EXPECT_EQ(none.fetched.size(), 1u);
}

// Nothing is reported before every object has opened: a last object that fails its entry, under
// a budget that holds one object at a time, ends the restore with no report and nothing written.
// A report that wants no plaintext (verify-only) ends the restore: nothing is fetched again.
TEST(RestoreInPartsTest, EveryObjectOpensBeforeTheReport) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}, {"b", bytes_of("second")}, {"c", bytes_of("third")}});
  const auto& entries = r->manifest.manifest.objects;
  const std::uint64_t one = largest_entry({&r->manifest});
  MapSource source(EngineWorld::objects_of(*r));
  source.objects.at(entries[2].object_reference.object_id).payload.ciphertext[0] ^= 0x01;
  Handed handed;
  const EngineError refusal = refusal_of(
      restore_into(handed, w, RestoreScope::of_snapshot(r->snapshot, r->manifest), one, source));
  EXPECT_EQ(refusal.kind(), EngineError::Kind::IntegrityFailed);
  EXPECT_EQ(refusal.subject(), entries[2].object_reference.object_id.to_string());
  EXPECT_FALSE(handed.reported);
  EXPECT_TRUE(handed.parts.empty());

  source.objects = EngineWorld::objects_of(*r);
  source.fetched.clear();
  Handed verified;
  ASSERT_TRUE(restore_into(verified, w, RestoreScope::of_snapshot(r->snapshot, r->manifest), one,
                           source, false));
  EXPECT_EQ(verified.records.size(), 3u);
  EXPECT_EQ(source.fetched.size(), 3u);
  EXPECT_TRUE(verified.parts.empty());
}

// The restore reads no target (it takes no lock): an object rewritten between the first pass
// and the second is opened again with every check of its entry, after the parts before it were
// written. The report and the parts before it stay, and the restore ends with the object's
// refusal.
TEST(RestoreInPartsTest, AnObjectChangedBetweenThePassesFailsAfterThePartsBeforeIt) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}, {"b", bytes_of("second")}, {"c", bytes_of("third")}});
  const auto& entries = r->manifest.manifest.objects;
  const auto last = entries[2].object_reference.object_id;
  MapSource source(EngineWorld::objects_of(*r));
  Handed handed;
  const RestoreRequest request{RestoreScope::of_snapshot(r->snapshot, r->manifest), w.verifying_key,
                               w.master_key(), w.now, largest_entry({&r->manifest})};
  const EngineError refusal = refusal_of(restore(request, source, [&](auto records) {
    handed.records.assign(records.begin(), records.end());
    source.objects.at(last).payload.ciphertext[0] ^= 0x01;  // rewritten meanwhile
    return norvo::Result<std::optional<PlaintextWriter>, std::string>(
        PlaintextWriter([&](std::vector<RestoredObject> part) -> norvo::Result<void, std::string> {
          handed.parts.push_back(std::move(part));
          return {};
        }));
  }));
  EXPECT_EQ(refusal.kind(), EngineError::Kind::IntegrityFailed);
  EXPECT_EQ(refusal.subject(), last.to_string());
  EXPECT_EQ(handed.records.size(), 3u);
  ASSERT_EQ(handed.parts.size(), 2u);
  EXPECT_EQ(text_of(handed.parts[0].at(0).plaintext), "first");
  EXPECT_EQ(text_of(handed.parts[1].at(0).plaintext), "second");
}

// An object that the budget cannot hold even alone is refused before anything is fetched when a
// target holds it, whatever else would fail later; one that no target holds is never fetched and
// is missing where its entry is opened; a failure to find out ends the restore with the source's
// message.
TEST(RestoreInPartsTest, AnObjectTooLargeToHoldAloneIsRefusedBeforeAnythingIsFetched) {
  EngineWorld w;
  auto r = w.run({{"small", bytes_of("s")}, {"large", bytes_of("a larger object")}});
  const auto& entries = r->manifest.manifest.objects;
  const auto large = entries[1].object_reference.object_id;
  const std::uint64_t budget = entries[1].size - 1;
  BackupSnapshot deleted = r->snapshot;
  deleted.deleted_at = w.now;

  MapSource held(EngineWorld::objects_of(*r));
  Handed handed;
  auto refused =
      restore_into(handed, w, RestoreScope::of_snapshot(deleted, r->manifest), budget, held);
  ASSERT_FALSE(refused);
  const auto* too_large = std::get_if<ObjectTooLarge>(&refused.error());
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->id, large);
  EXPECT_EQ(too_large->bytes, entries[1].size);
  EXPECT_TRUE(held.fetched.empty());

  MapSource absent(EngineWorld::objects_of(*r));
  absent.objects.erase(large);
  const EngineError missing = refusal_of(
      restore_into(handed, w, RestoreScope::of_snapshot(r->snapshot, r->manifest), budget, absent));
  EXPECT_EQ(missing.kind(), EngineError::Kind::ObjectMissing);
  EXPECT_EQ(missing.subject(), large.to_string());
  for (const auto& ids : absent.fetched) EXPECT_EQ(std::count(ids.begin(), ids.end(), large), 0);

  MapSource failing(EngineWorld::objects_of(*r));
  failing.failing = "cannot look";
  auto unknown =
      restore_into(handed, w, RestoreScope::of_snapshot(r->snapshot, r->manifest), budget, failing);
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(std::holds_alternative<CallerFailure>(unknown.error()));
  EXPECT_EQ(std::get<CallerFailure>(unknown.error()).message, "cannot look");
}

// A part's objects are fetched before its checks, as the whole restore gathers every object
// before it opens any: a fetch that fails wins over a deleted snapshot or a manifest that does
// not verify. A later part is fetched only once the parts before it opened: a refusal there wins
// over a fetch that would fail.
TEST(RestoreInPartsTest, APartIsFetchedBeforeItsChecks) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}, {"b", bytes_of("second")}});
  BackupSnapshot deleted = r->snapshot;
  deleted.deleted_at = w.now;
  SignedBackupManifest bad_signature = r->manifest;
  bad_signature.manifest.source += "!";
  for (const auto& [snapshot, manifest] :
       {std::pair{&deleted, &r->manifest}, std::pair{&r->snapshot, &bad_signature}}) {
    MapSource source(EngineWorld::objects_of(*r));
    source.failing = "unreadable";
    Handed handed;
    auto failed = restore_into(handed, w, RestoreScope::of_snapshot(*snapshot, *manifest),
                               RestoreRequest::kUnlimited, source);
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<CallerFailure>(failed.error()));
  }

  // Under a budget of one object at a time, the first object fails its entry before the second
  // part's fetch, which would fail, is made.
  class FailingSecondFetch final : public RestoreSource {
   public:
    explicit FailingSecondFetch(MapSource& inner) : inner_(inner) {}
    std::map<norvocore::ObjectId, std::uint64_t> holding(const RestoreLink& link) override {
      return inner_.holding(link);
    }
    norvo::Result<bool, std::string> holds(const RestoreLink& link,
                                           const norvocore::ObjectId& id) override {
      return inner_.holds(link, id);
    }
    norvo::Result<StoredObjectMap, std::string> fetch(
        const RestoreLink& link, std::span<const norvocore::ObjectId> ids) override {
      if (inner_.fetched.size() == 1) return norvo::fail(std::string("unreadable"));
      return inner_.fetch(link, ids);
    }

   private:
    MapSource& inner_;
  };
  MapSource inner(EngineWorld::objects_of(*r));
  const auto& first = r->manifest.manifest.objects[0].object_reference.object_id;
  inner.objects.at(first).payload.ciphertext[0] ^= 0x01;
  FailingSecondFetch source(inner);
  Handed handed;
  const EngineError refusal =
      refusal_of(restore_into(handed, w, RestoreScope::of_snapshot(r->snapshot, r->manifest),
                              largest_entry({&r->manifest}), source));
  EXPECT_EQ(refusal.kind(), EngineError::Kind::IntegrityFailed);
  EXPECT_EQ(refusal.subject(), first.to_string());
}

// Files that stay in memory once written take what they keep, every entry's together, from the
// budget before the objects do: a budget that holds the objects at once holds them beside the
// files only a part at a time, and one too small for the largest object beside every file refuses
// it before anything is fetched, naming what the files take. What a file keeps is asked of its
// own size, the plaintext's: asked of its object's, 16 bytes more, a file of 4 KiB was counted as
// two pages.
TEST(RestoreInPartsTest, FilesKeptInMemoryTakeTheirShareOfTheBudgetFirst) {
  EngineWorld w;
  auto r = w.run({{"a", bytes_of("first")}, {"b", bytes_of("second")}, {"c", bytes_of("third")}});
  const auto& entries = r->manifest.manifest.objects;
  const std::uint64_t all = entries[0].size + entries[1].size + entries[2].size;
  const std::uint64_t largest = largest_entry({&r->manifest});
  // Each file keeps twice its size, and the sizes asked are kept.
  std::vector<std::uint64_t> asked;
  const WrittenFileMemory doubled = [&](std::uint64_t size) {
    asked.push_back(size);
    return 2 * size;
  };
  const std::uint64_t files = 2 * (5 + 6 + 5);
  // The budget, and the parts the entries fall into (0: refused).
  const std::pair<std::uint64_t, std::size_t> budgets[] = {
      {files + all, 1}, {files + largest, 3}, {files + largest - 1, 0}};
  for (const auto& [budget, parts] : budgets) {
    SCOPED_TRACE(budget);
    MapSource source(EngineWorld::objects_of(*r));
    Handed handed;
    asked.clear();
    auto done = restore_into(handed, w, RestoreScope::of_snapshot(r->snapshot, r->manifest), budget,
                             source, true, doubled);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{5, 6, 5}));
    if (parts == 0) {
      ASSERT_FALSE(done);
      const auto* too_large = std::get_if<ObjectTooLarge>(&done.error());
      ASSERT_NE(too_large, nullptr);
      EXPECT_EQ(too_large->id, entries[1].object_reference.object_id);
      EXPECT_EQ(too_large->bytes, largest);
      EXPECT_EQ(too_large->files, files);
      EXPECT_TRUE(source.fetched.empty());
      continue;
    }
    ASSERT_TRUE(done) << testing::failure_text(done.error());
    EXPECT_EQ(handed.parts.size(), parts);
    EXPECT_EQ(handed.written().size(), 3u);
  }
}

// ---- restore, of a chain -----------------------------------------------------------------------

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

  // The restore of the chain that ends at `tip`, over `map`, all at once, as the command makes
  // it.
  norvo::Result<std::vector<RestoredObject>, RestoreFailure> whole(const BackupSnapshot& tip,
                                                                   const ManifestMap& map) {
    return restore_from_map(tip, map, true, w.verifying_key, w.master_key(), objects, w.now);
  }

  // The restore of the chain that ends at `tip`, over `map`, one object at a time.
  norvo::Result<void, RestoreFailure> in_parts(Handed& handed, const BackupSnapshot& tip,
                                               const ManifestMap& map) {
    auto scope = RestoreScope::of_chain(tip, map);
    if (!scope) return norvo::fail(scope.error());
    MapSource source(objects);
    return restore_into(handed, w, *scope, largest_entry({&a->manifest, &c->manifest}), source);
  }

  EngineWorld w;
  ManifestMap manifests;
  StoredObjectMap objects;
  std::optional<BackupRunOutcome> a, c;
};

TEST_F(RestoreChainTest, LaterLinkWinsAndLabelsComeBackInByteOrder) {
  auto restored = whole(c->snapshot, manifests);
  ASSERT_TRUE(restored) << testing::failure_text(restored.error());
  EXPECT_EQ(paths_of(*restored), (std::vector<std::string>{"B/upper", "b", "only-a", "shared"}));
  EXPECT_EQ(text_of(restored->back().plaintext), "from C");
  // Restored one object at a time, the chain comes back the same, its replaced object opened in
  // the first pass only.
  Handed handed;
  ASSERT_TRUE(in_parts(handed, c->snapshot, manifests));
  EXPECT_EQ(handed.parts.size(), 4u);
  expect_same(handed.written(), *restored, &handed.records);
}

// The program's order: the chain is resolved first (a broken chain wins over a deleted tip), then
// the first part is fetched (a failed fetch wins over it too), and only then is the tip's
// snapshot checked. Only the tip's: the chain takes no other link's snapshot.
TEST_F(RestoreChainTest, TheChainIsResolvedAndFetchedBeforeTheTipIsCheckedForDeletion) {
  BackupSnapshot deleted_tip = c->snapshot;
  deleted_tip.deleted_at = w.now;
  ManifestMap without_first = manifests;
  without_first.erase(a->manifest.manifest.manifest_id);
  const EngineError broken = refusal_of(whole(deleted_tip, without_first));
  EXPECT_EQ(broken.kind(), EngineError::Kind::ChainBroken);
  EXPECT_EQ(broken.subject(), a->manifest.manifest.manifest_id.to_string());

  auto scope = RestoreScope::of_chain(deleted_tip, manifests);
  ASSERT_TRUE(scope);
  MapSource unreadable(objects);
  unreadable.failing = "unreadable";
  Handed handed;
  const auto fetch_failed = restore_into(handed, w, *scope, RestoreRequest::kUnlimited, unreadable);
  ASSERT_FALSE(fetch_failed);
  ASSERT_TRUE(std::holds_alternative<CallerFailure>(fetch_failed.error()));
  EXPECT_EQ(std::get<CallerFailure>(fetch_failed.error()).message, "unreadable");

  EXPECT_EQ(refusal_of(whole(deleted_tip, manifests)).kind(), EngineError::Kind::SnapshotDeleted);
  EXPECT_TRUE(whole(c->snapshot, manifests));
}

TEST_F(RestoreChainTest, FailsOnABrokenLinkOrAManifestThatDoesNotVerify) {
  ManifestMap without_first = manifests;
  without_first.erase(a->manifest.manifest.manifest_id);
  const EngineError broken = refusal_of(whole(c->snapshot, without_first));
  EXPECT_EQ(broken.kind(), EngineError::Kind::ChainBroken);
  EXPECT_EQ(broken.subject(), a->manifest.manifest.manifest_id.to_string());

  ManifestMap tampered = manifests;
  tampered.at(a->manifest.manifest.manifest_id).manifest.source += "!";
  EXPECT_EQ(refusal_of(whole(c->snapshot, tampered)).kind(),
            EngineError::Kind::ManifestVerificationFailed);

  // In parts: the manifest before its entries.
  Handed handed;
  EXPECT_EQ(refusal_of(in_parts(handed, c->snapshot, tampered)).kind(),
            EngineError::Kind::ManifestVerificationFailed);
}

// A tip that lists nothing is checked too: after every entry of the links before it.
TEST_F(RestoreChainTest, ALinkThatListsNothingIsCheckedAfterTheEntriesBeforeIt) {
  auto empty_tip = w.run({}, c->manifest.manifest.manifest_id);
  ManifestMap tampered = manifests;
  SignedBackupManifest tip = empty_tip->manifest;
  tip.manifest.source += "!";
  tampered.emplace(tip.manifest.manifest_id, tip);
  EXPECT_EQ(refusal_of(whole(empty_tip->snapshot, tampered)).kind(),
            EngineError::Kind::ManifestVerificationFailed);

  // In parts, the same: after every entry of the links before it has opened.
  Handed handed;
  EXPECT_EQ(refusal_of(in_parts(handed, empty_tip->snapshot, tampered)).kind(),
            EngineError::Kind::ManifestVerificationFailed);
  EXPECT_FALSE(handed.reported);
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

  auto chain = restore_from_map(r->snapshot, manifests, true, w.verifying_key, w.master_key(),
                                objects, w.now);
  ASSERT_TRUE(chain) << testing::failure_text(chain.error());
  EXPECT_EQ(paths_of(*chain), (std::vector<std::string>{"Dup", "du", "dup", "<none>", "<none>"}));
  EXPECT_EQ(text_of((*chain)[2].plaintext), "2");
  EXPECT_EQ(text_of((*chain)[3].plaintext), "n1");
  EXPECT_EQ(text_of((*chain)[4].plaintext), "n2");

  auto single = w.restore(r->snapshot, m, objects);
  ASSERT_TRUE(single);
  EXPECT_EQ(paths_of(*single),
            (std::vector<std::string>{"dup", "<none>", "dup", "<none>", "Dup", "du"}));

  auto scope = RestoreScope::of_chain(r->snapshot, manifests);
  ASSERT_TRUE(scope);
  MapSource source(objects);
  Handed handed;
  ASSERT_TRUE(restore_into(handed, w, *scope, 2 * largest_entry({&m}), source));
  EXPECT_EQ(handed.parts.size(), 3u);
  expect_same(handed.written(), *chain, &handed.records);
}

}  // namespace
}  // namespace norvobackup
