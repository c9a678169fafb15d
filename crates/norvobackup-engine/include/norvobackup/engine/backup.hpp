// The backup run: input files become sealed objects (each under its own fresh content key, that
// key and the file's label sealed under the master key), the objects' entries a signed manifest,
// and the run a completed BackupRun with a restorable BackupSnapshot. Everything happens in
// memory; nothing is written anywhere and no clock is read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvobackup/contracts/job.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/contracts/run.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvobackup/contracts/target.hpp"
#include "norvobackup/engine/engine_error.hpp"
#include "norvobackup/engine/engine_types.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/contracts/time.hpp"
#include "norvocore/crypto/sign.hpp"

namespace norvobackup {

// One file to back up: its label (sealed as UTF-8 bytes) and its content, both borrowed.
struct InputFile {
  std::string_view label;
  std::span<const std::uint8_t> content;
};

// One file to back up whose content the run takes over: it is sealed in place, its buffer
// becoming the object's ciphertext, so no second buffer of the file's size is made. Room for
// 16 more bytes after the content (the tag) spares one copy; norvo::os::read_file_secret leaves
// it.
struct OwnedInputFile {
  std::string label;
  norvo::SecretBytes content;
};

// What a successful run returns; the caller owns all of it. `objects` are in input order, which
// is also the order of the manifest's entries.
struct BackupRunOutcome {
  norvocore::SignedBackupManifest manifest;
  std::vector<StoredObject> objects;
  BackupRun run;
  BackupSnapshot snapshot;
};

// Everything one backup run reads, borrowed from the caller for the length of the call.
struct BackupRequest {
  const BackupJob& job;
  const BackupTarget& target;
  std::span<const InputFile> files;
  const norvocore::SigningKey& signing_key;  // signs the manifest
  MasterKey master_key;                      // wraps each content key; only read
  const norvocore::KeyId& master_key_id;
  norvocore::ProductId product_id;
  std::optional<norvocore::BackupId> predecessor;
  norvocore::Timestamp now;
};

// Backs up the request's files for its job into its target: refuses a disabled job, then a
// disabled target, seals every file (encrypt_object; several at once on a few threads, the
// first failure in input order being the one returned; the cores left over by few files go to
// each file's payload), builds the manifest (an incremental or
// differential backup without a predecessor is refused here), gives it the job's tenant and
// workspace, signs it and completes the run.
norvo::Result<BackupRunOutcome, EngineError> run_backup(const BackupRequest& request);

// The same run, also over files whose content it takes over (see OwnedInputFile): the
// request's borrowed files come first, then `files`, in order; the same checks, objects and
// manifest.
norvo::Result<BackupRunOutcome, EngineError> run_backup(const BackupRequest& request,
                                                        std::vector<OwnedInputFile> files);

// Seals one file: the content under a fresh content key (wiped before returning, on every
// path), that key and the label under the master key. A large content is encrypted on up to
// `payload_threads` threads (the caller's among them); the object is the same whatever the
// count. Returns the stored object and its manifest entry; any failure is ObjectBuildFailed.
norvo::Result<std::pair<StoredObject, norvocore::BackupObjectEntry>, EngineError> encrypt_object(
    const InputFile& file, const norvocore::TenantId& tenant_id,
    const norvocore::WorkspaceId& workspace_id, norvocore::ProductId product_id,
    MasterKey master_key, const norvocore::KeyId& master_key_id, const norvocore::Timestamp& now,
    std::size_t payload_threads = 1);

}  // namespace norvobackup
