// `verify`: checks one recorded manifest and every object it lists, without decrypting any
// content, and reports Passed or Failed.
#include "norvobackup/engine/verify.hpp"

#include <ostream>

#include "commands/handlers.hpp"
#include "commands/snapshot_objects.hpp"
#include "common/errors.hpp"

namespace norvobackup::cli {

// Only reads the state: it takes no lock, so it neither waits for a long `run` nor holds up a
// command that changes the state.
CommandResult handle(CommandContext& ctx, const VerifyArgs& args, const State& state) {
  NORVO_ASSIGN_OR_RETURN(const norvocore::BackupId manifest_id,
                         parse_id<norvocore::BackupId>(args.manifest));
  NORVO_ASSIGN_OR_RETURN(const norvocore::SignedBackupManifest* manifest,
                         find_record(state.manifests, manifest_id, "manifest"));
  NORVO_ASSIGN_OR_RETURN(const norvocore::SigningKey signing_key, state.signing_key());
  // Each payload ciphertext is hashed as its file is read, never held whole.
  NORVO_ASSIGN_OR_RETURN(const PayloadDigestMap digests, load_snapshot_digests(state, *manifest));

  const VerificationResult result =
      verify_snapshot(*manifest, signing_key.verifying_key(), digests, norvocore::Timestamp::now());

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
