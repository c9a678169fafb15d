// A small world for engine tests: keys, a target and a job, and helpers to back files up and
// gather the stored objects.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvo/base/secret.hpp"
#include "norvo/testing/test_util.hpp"
#include "norvobackup/engine/backup.hpp"
#include "norvobackup/engine/restore.hpp"
#include "norvobackup/engine/testing/map_restore.hpp"
#include "norvobackup/engine/verify.hpp"
#include "norvocore/contracts/random.hpp"

namespace norvobackup::testing {

using norvo::testing::bytes_of;

// Copies the exposed secret bytes into a plain std::string so tests can compare plaintexts as
// text.
inline std::string text_of(const norvo::SecretBytes& b) {
  return {b.expose().begin(), b.expose().end()};
}

// A file to back up: the label becomes the path sealed into its manifest entry, and the content is
// the payload's plaintext.
struct NamedFile {
  std::string label;
  std::vector<std::uint8_t> content;
};

// Each world has its own signing key, master key and ids, so two worlds in one test act as
// separate signers and owners.
class EngineWorld {
 public:
  EngineWorld()
      : signing_key(norvocore::SigningKey::generate()),
        verifying_key(signing_key.verifying_key()),
        master_key_id(norvocore::KeyId::create()),
        now(*norvocore::Timestamp::from_str("2024-06-01T10:00:00Z")),
        tenant(norvocore::TenantId::create()),
        workspace(norvocore::WorkspaceId::create()),
        target(BackupTarget::create(tenant, workspace, *norvocore::Slug::from("disk"),
                                    TargetType::LocalFilesystem, SecretRef::create(), master_key_id,
                                    now)),
        job(BackupJob::create(tenant, workspace, *norvocore::Slug::from("nightly"), target.id,
                              norvocore::BackupType::Full, norvocore::RetentionClass::Operational,
                              now)) {
    // master is default-built and then filled with random bytes here. kKeyRandomFailure is the
    // code passed for the failure case.
    norvocore::fill_random_or_exit(master.expose_mut(), norvocore::kKeyRandomFailure);
  }

  MasterKey master_key() const { return master.expose(); }

  static norvocore::ProductId product() { return *norvocore::ProductId::from("norvobackup"); }

  // Builds InputFiles from the named files and runs one backup with the world's current job,
  // target, keys and fixed now. Tests change w.job between calls to vary the type.
  norvo::Result<BackupRunOutcome, EngineError> run(
      const std::vector<NamedFile>& files,
      const std::optional<norvocore::BackupId>& predecessor = std::nullopt) const {
    std::vector<InputFile> inputs;
    for (const NamedFile& f : files) inputs.push_back({f.label, f.content});
    return run_backup({.job = job,
                       .target = target,
                       .files = inputs,
                       .signing_key = signing_key,
                       .master_key = master_key(),
                       .master_key_id = master_key_id,
                       .product_id = product(),
                       .predecessor = predecessor,
                       .now = now});
  }

  // Indexes a run's objects by object id. emplace keeps the first object when an id repeats.
  static StoredObjectMap objects_of(const BackupRunOutcome& outcome) {
    StoredObjectMap map;
    for (const StoredObject& o : outcome.objects) map.emplace(o.object_reference.object_id, o);
    return map;
  }

  // The restore of `snapshot` and its own manifest, `manifest` (recorded under the snapshot's
  // manifest id), over `objects` with `key`, as the restore command makes it
  // (restore_from_map).
  norvo::Result<std::vector<RestoredObject>, RestoreFailure> restore(
      const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& manifest,
      StoredObjectMap objects, std::optional<MasterKey> key = std::nullopt,
      std::uint64_t budget = RestoreRequest::kUnlimited) const {
    // Passing false restores this one snapshot rather than a chain, where callers pass true. The
    // manifest is the only map entry, under the snapshot's manifest id.
    return restore_from_map(snapshot, ManifestMap{{snapshot.manifest_id, manifest}}, false,
                            verifying_key, key.value_or(master_key()), std::move(objects), now,
                            budget);
  }

  // Rebuilds and re-signs a manifest from `entries`, as if a run had produced them.
  norvocore::SignedBackupManifest resign(const norvocore::BackupManifest& original,
                                         std::vector<norvocore::BackupObjectEntry> entries) const {
    // Re-signs with new entries under the original's identity. Manifest id, tenant and workspace
    // are copied over after create, so the existing snapshot still matches. Both results are
    // dereferenced, so entries that create or sign refuses end the test.
    auto m = norvocore::BackupManifest::create(
        original.product_id, original.backup_type, original.source, std::move(entries),
        original.encryption_reference, original.retention_class, original.predecessor,
        original.created_at);
    m->manifest_id = original.manifest_id;
    m->tenant_id = original.tenant_id;
    m->workspace_id = original.workspace_id;
    return *norvocore::BackupManifest::sign(std::move(*m), signing_key);
  }

  norvocore::SigningKey signing_key;
  norvocore::VerifyingKey verifying_key;
  norvo::SecretArray<32> master;
  norvocore::KeyId master_key_id;
  norvocore::Timestamp now;
  norvocore::TenantId tenant;
  norvocore::WorkspaceId workspace;
  BackupTarget target;
  BackupJob job;
};

// The engine's refusal that ended a restore (a failed test, and some refusal, when it ended
// otherwise).
template <class T>
EngineError refusal_of(const norvo::Result<T, RestoreFailure>& result) {
  // On success, or on a failure that is not an EngineError, an expectation fails. A placeholder
  // ObjectMissing with a fresh id is then returned so the caller's comparisons can still run.
  EXPECT_FALSE(result);
  const EngineError* refusal = result ? nullptr : std::get_if<EngineError>(&result.error());
  // The message shows "restored" on success, or failure_text for a failure that came from
  // elsewhere.
  EXPECT_NE(refusal, nullptr) << (result ? "restored" : failure_text(result.error()));
  return refusal ? *refusal : EngineError::object_missing(norvocore::ObjectId::create());
}

}  // namespace norvobackup::testing
