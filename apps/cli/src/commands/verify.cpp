// `verify`: checks one recorded manifest and every object it lists, without decrypting any
// content, and reports Passed or Failed.
#include "norvobackup/engine/verify.hpp"

#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include "app/handlers.hpp"
#include "commands/snapshot_objects.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvobackup/engine/aad.hpp"
#include "norvocore/crypto/envelope.hpp"
#include "state/session.hpp"

namespace norvobackup::cli {
namespace {

// Objects whose wrapped content key does not open under the master key. The manifest covers
// only each object's payload ciphertext, so without this check an object whose content key was
// damaged would verify as intact and yet could never be restored. Nothing is decrypted but the
// 32-byte content key, which is wiped at once. Without a usable master key nothing is checked.
std::set<norvocore::ObjectId> objects_with_damaged_keys(const State& state,
                                                        const StoredObjectMap& objects,
                                                        const norvocore::Timestamp& now) {
  std::set<norvocore::ObjectId> damaged;
  if (!state.master_key_hex) return damaged;
  auto master_key = decode_hex32(state.master_key_hex->expose());
  if (!master_key) return damaged;
  const std::vector<std::string> labels = aad::wrapped_content_key();
  for (const auto& [id, object] : objects) {
    auto key = norvocore::EncryptedEnvelope::open(object.wrapped_content_key, master_key->expose(),
                                                  now, labels);
    if (!key || key->size() != ObjectContentKey::kBytes) damaged.insert(id);
  }
  return damaged;
}

// Verifies with the damaged objects left out, then reports each of them as a failed integrity
// check in the place of the ObjectMissing its absence caused. Reasons come in manifest order,
// and every absent entry gives exactly one ObjectMissing, so the n-th ObjectMissing belongs to
// the n-th entry that was absent from the map handed to the engine.
VerificationResult verify_objects(const norvocore::SignedBackupManifest& manifest,
                                  const norvocore::VerifyingKey& key, StoredObjectMap objects,
                                  const std::set<norvocore::ObjectId>& damaged,
                                  const norvocore::Timestamp& now) {
  for (const norvocore::ObjectId& id : damaged) objects.erase(id);
  VerificationResult result = verify_snapshot(manifest, key, objects, now);
  if (damaged.empty() || result.outcome == VerificationOutcome::Passed) return result;
  auto reason = result.reasons.begin();
  for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
    const norvocore::ObjectId& id = entry.object_reference.object_id;
    if (objects.contains(id)) continue;
    while (reason != result.reasons.end() && *reason != VerificationReasonCode::ObjectMissing) {
      ++reason;
    }
    if (reason == result.reasons.end()) break;
    if (damaged.contains(id)) *reason = VerificationReasonCode::ChunkIntegrityFailed;
    ++reason;
  }
  return result;
}

}  // namespace

CommandResult handle_verify(CommandContext& ctx, const VerifyArgs& args) {
  NORVO_ASSIGN_OR_RETURN(StateSession session, StateSession::load(ctx.state_path));
  const State& state = session.state();
  NORVO_ASSIGN_OR_RETURN(const norvocore::BackupId manifest_id,
                         parse_id<norvocore::BackupId>(args.manifest));
  const auto manifest = state.manifests.find(manifest_id);
  if (manifest == state.manifests.end()) {
    return norvo::fail("unknown manifest " + manifest_id.to_string());
  }
  NORVO_ASSIGN_OR_RETURN(const norvocore::SigningKey signing_key, state.signing_key());
  NORVO_ASSIGN_OR_RETURN(StoredObjectMap objects, load_snapshot_objects(state, manifest->second));

  const norvocore::Timestamp now = norvocore::Timestamp::now();
  const std::set<norvocore::ObjectId> damaged = objects_with_damaged_keys(state, objects, now);
  const VerificationResult result = verify_objects(manifest->second, signing_key.verifying_key(),
                                                   std::move(objects), damaged, now);

  ctx.out << "verification of " << manifest_id << ": " << norvo::display_name(result.outcome)
          << '\n';
  ctx.out << "  chunks checked: " << result.chunks_checked << '\n';
  ctx.out << "  bytes checked:  " << result.bytes_checked << '\n';
  if (!result.reasons.empty()) {
    ctx.out << "  reasons:        " << format_reason_codes(result.reasons) << '\n';
  }
  if (result.outcome == VerificationOutcome::Failed) return Exit{1};
  return Exit{0};
}

}  // namespace norvobackup::cli
