// `restore`: the policy-gated release of a snapshot's plaintext, along its road: find what is
// restored, authorise (the signed ruleset, the decision, the gate, the exact request; each
// refusal audited), gather and open the objects with the master key, report them, write the
// files. Plaintext is decrypted only after the request is authorised, and written only by the
// modes that write. The state file is only read.
#include "norvobackup/engine/restore.hpp"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "commands/handlers.hpp"
#include "commands/restore_files.hpp"
#include "commands/restore_policy.hpp"
#include "commands/snapshot_objects.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvo/base/enum_table.hpp"
#include "norvobackup/engine/audit.hpp"
#include "norvobackup/engine/chain.hpp"
#include "norvobackup/engine/engine_error.hpp"
#include "norvocore/policy/eval.hpp"
#include "trust/signed_ruleset.hpp"

namespace norvobackup::cli {
namespace {

using norvocore::policy::Decision;

// What every audit line of one restore names.
struct AuditContext {
  norvocore::TenantId tenant_id;
  norvocore::WorkspaceId workspace_id;
  norvocore::BackupId manifest_id;
};

// What one restore works on, found in the state before the policy is asked.
struct RestoreSubject {
  norvocore::BackupId manifest_id;
  const norvocore::SignedBackupManifest* manifest;
  const BackupSnapshot* snapshot;
  norvocore::SigningKey signing_key;  // its public half checks manifest signatures
  AuditContext audit;
};

norvo::Result<void, std::string> print_restore_audit(std::ostream& out,
                                                     norvocore::AuditResult result,
                                                     const AuditContext& audit) {
  const norvocore::AuditEvent event =
      audit::restore_attempt(product_id(), audit.tenant_id, audit.workspace_id, audit.manifest_id,
                             std::string("cli-operator"), result, norvocore::Timestamp::now());
  out << "  audit: " << event.to_compact_json() << '\n';
  return {};
}

// Prints the audit line, then gives `message` as the failure (or the audit line's own failure).
tl::unexpected<std::string> audited_failure(std::ostream& out, norvocore::AuditResult result,
                                            const AuditContext& audit, std::string message) {
  if (auto printed = print_restore_audit(out, result, audit); !printed) {
    return norvo::fail(std::move(printed).error());
  }
  return norvo::fail(std::move(message));
}

// The restore gate: an in-place restore needs Allow; the other modes Allow or Warn.
std::optional<EngineError> gate(RestoreMode mode, Decision effect) {
  if (mode == RestoreMode::RestoreInPlace) {
    if (effect != Decision::Allow) return EngineError::in_place_needs_allow();
    return std::nullopt;
  }
  if (effect != Decision::Allow && effect != Decision::Warn) {
    return EngineError::policy_refused(effect);
  }
  return std::nullopt;
}

// The manifest and the snapshot under `--manifest`, the manifest-signing key, the tenant and
// the workspace; no audit line on any of these failures.
norvo::Result<RestoreSubject, std::string> find_subject(const State& state,
                                                        const RestoreArgs& args) {
  NORVO_ASSIGN_OR_RETURN(const norvocore::BackupId manifest_id,
                         parse_id<norvocore::BackupId>(args.manifest));
  NORVO_ASSIGN_OR_RETURN(const norvocore::SignedBackupManifest* manifest,
                         find_record(state.manifests, manifest_id, "manifest"));
  NORVO_ASSIGN_OR_RETURN(const BackupSnapshot* snapshot,
                         find_record(state.snapshots, manifest_id, "snapshot"));
  NORVO_ASSIGN_OR_RETURN(norvocore::SigningKey signing_key, state.signing_key());
  NORVO_ASSIGN_OR_RETURN(const auto ids, state.tenant_and_workspace());
  const auto& [tenant_id, workspace_id] = ids;
  return RestoreSubject{manifest_id, manifest, snapshot, std::move(signing_key),
                        AuditContext{tenant_id, workspace_id, manifest_id}};
}

// Authorises the request: the signed ruleset, verified against the trust store, is evaluated
// for exactly this request at one instant, the decision is printed, the gate for the mode
// applied and the decision checked to authorise this input. The failures from the ruleset on
// print their audit line first (failure or denied), except an error inside the authorisation
// check itself.
norvo::Result<void, std::string> authorise(std::ostream& out, const RestoreArgs& args,
                                           const RestoreSubject& subject) {
  const norvocore::Timestamp start = norvocore::Timestamp::now();
  NORVO_ASSIGN_OR_RETURN(const auto action, restore_action_id());
  const RestoreFacts facts = restore_facts(subject.audit.tenant_id, subject.audit.workspace_id,
                                           *subject.snapshot, args.mode, args.follow_chain);
  const norvocore::policy::PolicyInput input =
      restore_policy_input(facts, subject.manifest_id.to_string(), action, start);

  auto ruleset = load_signed_ruleset(args.policy_ruleset, args.trust_store, start);
  if (!ruleset) {
    return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                           fmt::format("restore refused: {}", ruleset.error()));
  }
  auto decision = norvocore::policy::evaluate(*ruleset, input, action, start);
  if (!decision) {
    return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                           fmt::format("restore refused: policy evaluation failed: {}",
                                       core_error_to_string(decision.error())));
  }
  out << fmt::format("policy decision for {}: {}\n", subject.manifest_id.to_string(),
                     norvo::display_name(decision->effect));
  out << fmt::format("  ruleset:  {} v{}\n", decision->ruleset_id.to_string(),
                     decision->ruleset_version);
  out << fmt::format("  why:      {}\n", decision->reason);

  if (const auto refusal = gate(args.mode, decision->effect)) {
    return audited_failure(out, norvocore::AuditResult::Denied, subject.audit,
                           engine_error_to_string(*refusal));
  }
  const auto authorised = decision->authorises(input, start);
  if (!authorised) return norvo::fail(core_error_to_string(authorised.error()));
  if (!*authorised) {
    return audited_failure(out, norvocore::AuditResult::Denied, subject.audit,
                           "restore refused: the policy decision does not authorise this exact "
                           "request (expired, or issued for a different input)");
  }
  return {};
}

// The stored objects of every link of the chain that ends at the subject, oldest first, a later
// link's object replacing an earlier one of the same id. An unresolved chain is audited; a link
// without its manifest, or objects that cannot be gathered, are not.
norvo::Result<StoredObjectMap, std::string> gather_chain_objects(std::ostream& out,
                                                                 const State& state,
                                                                 const RestoreSubject& subject) {
  auto chain = resolve_chain(subject.manifest_id, state.manifests);
  if (!chain) {
    return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                           engine_error_to_string(chain.error()));
  }
  StoredObjectMap objects;
  for (const norvocore::BackupId& link : *chain) {
    NORVO_ASSIGN_OR_RETURN(const norvocore::SignedBackupManifest* manifest,
                           find_record(state.manifests, link, "manifest"));
    NORVO_ASSIGN_OR_RETURN(StoredObjectMap link_objects, load_snapshot_objects(state, *manifest));
    for (auto& [id, object] : link_objects) objects.insert_or_assign(id, std::move(object));
  }
  return objects;
}

// Gathers the objects (of the snapshot, or of its whole chain) and has the engine open them
// with the master key, which is decoded only now. An engine failure is audited; a bad key text
// and a failure to gather are not. The plaintexts wipe themselves whenever the list is dropped.
norvo::Result<std::vector<RestoredObject>, std::string> open_objects(
    std::ostream& out, const State& state, const RestoreArgs& args, const RestoreSubject& subject) {
  NORVO_ASSIGN_OR_RETURN(const norvo::SecretArray<32> master_key,
                         decode_hex32(args.master_key_hex));
  const norvocore::VerifyingKey verifying_key = subject.signing_key.verifying_key();

  norvo::Result<std::vector<RestoredObject>, EngineError> restored = std::vector<RestoredObject>{};
  if (!args.follow_chain) {
    NORVO_ASSIGN_OR_RETURN(StoredObjectMap objects,
                           load_snapshot_objects(state, *subject.manifest));
    // Handed over: each payload is opened in place, with no second buffer of its size.
    restored =
        restore_snapshot(*subject.snapshot, *subject.manifest, verifying_key, master_key.expose(),
                         std::move(objects), norvocore::Timestamp::now());
  } else {
    NORVO_ASSIGN_OR_RETURN(StoredObjectMap objects, gather_chain_objects(out, state, subject));
    restored = restore_chain(*subject.snapshot, state.manifests, verifying_key, master_key.expose(),
                             std::move(objects), norvocore::Timestamp::now());
  }
  if (!restored) {
    return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                           engine_error_to_string(restored.error()));
  }
  return std::move(restored).value();
}

// The completion line and one line per restored object, in the engine's order.
void print_restored(std::ostream& out, const RestoreSubject& subject,
                    const std::vector<RestoredObject>& restored) {
  out << fmt::format("restore of {} authorised and completed: {} object(s)\n",
                     subject.manifest_id.to_string(), restored.size());
  for (const RestoredObject& object : restored) {
    out << fmt::format("  {} — {} — {} bytes\n", object.object_id.to_string(),
                       object.path ? std::string_view(*object.path) : "<no label>",
                       object.plaintext.size());
  }
}

// Verify-only writes nothing; the other modes need `--out`, looked at only now, and write one
// file per object there. Plaintext is written only once the decision and report lines have
// reached standard output: when they cannot be shown (standard output on a full disk, a pipe
// whose reader has gone), the restore fails with "failed to write standard output: {}" before
// `--out` is created, so no release goes unreported. No failure here is audited.
norvo::Result<void, std::string> write_files(CommandContext& ctx, const RestoreArgs& args,
                                             const std::vector<RestoredObject>& restored) {
  if (args.mode == RestoreMode::VerifyOnly) {
    ctx.out << "  (verify-only: no plaintext written to disk)\n";
    return {};
  }
  if (!args.out) {
    return norvo::fail(fmt::format("{} writes plaintext and requires --out <dir>",
                                   norvo::display_name(args.mode)));
  }
  NORVO_TRY(flush_report(ctx));
  return write_restored_files(ctx.out, *args.out, restored);
}

}  // namespace

// Only reads the state: no lock, so a long restore holds up no other command.
CommandResult handle(CommandContext& ctx, const RestoreArgs& args, const State& state) {
  NORVO_ASSIGN_OR_RETURN(const RestoreSubject subject, find_subject(state, args));
  NORVO_TRY(authorise(ctx.out, args, subject));
  NORVO_ASSIGN_OR_RETURN(const std::vector<RestoredObject> restored,
                         open_objects(ctx.out, state, args, subject));
  print_restored(ctx.out, subject, restored);
  NORVO_TRY(write_files(ctx, args, restored));
  NORVO_TRY(print_restore_audit(ctx.out, norvocore::AuditResult::Success, subject.audit));
  return Exit{};
}

}  // namespace norvobackup::cli
