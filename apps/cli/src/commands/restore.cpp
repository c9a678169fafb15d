// `restore`: the policy-gated release of a snapshot's plaintext, along its road: find what is
// restored, authorise (the signed ruleset, the decision, the gate, the exact request; each
// refusal audited), gather and open the objects with the master key, report them, write the
// files. Plaintext is decrypted only after the request is authorised, and written only by the
// modes that write. The objects held at once are no more than memory holds: all of them when
// they fit together, else a part at a time. The state file is only read.
#include "norvobackup/engine/restore.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/handlers.hpp"
#include "commands/restore_files.hpp"
#include "commands/restore_policy.hpp"
#include "commands/snapshot_objects.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvo/base/enum_table.hpp"
#include "norvo/base/saturating.hpp"
#include "norvo/os/memory_limit.hpp"
#include "norvobackup/engine/audit.hpp"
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

// The objects of a restore where the state's targets keep them: each link's from the target of
// its snapshot's job (load_snapshot_objects), each taking what holding_sizes says.
class TargetObjects final : public RestoreSource {
 public:
  explicit TargetObjects(const State& state) : state_(state) {}

  std::map<norvocore::ObjectId, std::uint64_t> holding(const RestoreLink& link) override {
    return holding_sizes(state_, *link.manifest);
  }
  norvo::Result<bool, std::string> holds(const RestoreLink& link,
                                         const norvocore::ObjectId& id) override {
    return snapshot_object_exists(state_, *link.manifest, id);
  }
  norvo::Result<StoredObjectMap, std::string> fetch(
      const RestoreLink& link, std::span<const norvocore::ObjectId> ids) override {
    return load_snapshot_objects(state_, *link.manifest, ids);
  }
  // The objects of the parts before stay with the allocator once dropped, most of them in its
  // heaps (blocks below its threshold for mappings of their own, which rises to 32 MiB as such
  // blocks are freed): the budget that cut the parts counted on their memory coming back.
  void between_parts() override { norvo::os::give_back_freed_memory(); }

 private:
  const State& state_;
};

// What the restore restores: the subject's snapshot, or with --follow-chain the chain that ends
// at it, resolved here; a chain that does not resolve is audited.
norvo::Result<RestoreScope, std::string> restore_scope(std::ostream& out, const State& state,
                                                       const RestoreArgs& args,
                                                       const RestoreSubject& subject) {
  if (!args.follow_chain) return RestoreScope::of_snapshot(*subject.snapshot, *subject.manifest);
  auto scope = RestoreScope::of_chain(*subject.snapshot, state.manifests);
  if (!scope) {
    return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                           engine_error_to_string(scope.error()));
  }
  return std::move(*scope);
}

// The refusal of an object that memory cannot hold: with the files of the restore, when they
// stay in memory in `out`, what they take beside it.
std::string cannot_hold_error(const ObjectTooLarge& why, const RestoreArgs& args) {
  if (why.files == 0 || !args.out) return cannot_hold_object_error(why.id, why.bytes);
  return fmt::format(
      "{}: {} for the object and {} for the files the restore writes to {}, which its file "
      "system keeps in memory",
      cannot_hold_object_error(why.id, norvo::saturating_add(why.bytes, why.files)), why.bytes,
      why.files, display_path(*args.out));
}

// The failure of the restore itself: a refusal of the engine's checks, after its audit line; an
// object too large to hold, and a failure to read the objects or to write the files, as they
// are.
tl::unexpected<std::string> restore_failure(std::ostream& out, const RestoreArgs& args,
                                            const RestoreSubject& subject, RestoreFailure failure) {
  return std::visit(
      [&](auto&& why) -> tl::unexpected<std::string> {
        using Why = std::decay_t<decltype(why)>;
        if constexpr (std::is_same_v<Why, EngineError>) {
          return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                                 engine_error_to_string(why));
        } else if constexpr (std::is_same_v<Why, ObjectTooLarge>) {
          return norvo::fail(cannot_hold_error(why, args));
        } else {
          return norvo::fail(std::move(why.message));
        }
      },
      std::move(failure));
}

// The report, which one line per restored object follows, in the engine's order: its id, its
// label as decrypted, the size of its plaintext.
void print_report(std::ostream& out, const RestoreSubject& subject,
                  std::span<const RestoredRecord> records) {
  out << fmt::format("restore of {} authorised and completed: {} object(s)\n",
                     subject.manifest_id.to_string(), records.size());
  for (const RestoredRecord& record : records) {
    out << fmt::format("  {} — {} — {} bytes\n", record.object_id.to_string(),
                       record.path ? std::string_view(*record.path) : "<no label>", record.size);
  }
}

// Verify-only writes nothing; the other modes need `--out`, looked at only now. Plaintext is
// written only once the decision and report lines have reached standard output: when they
// cannot be shown (standard output on a full disk, a pipe whose reader has gone), the restore
// fails with "failed to write standard output: {}" before `--out` is created, so no release goes
// unreported. The path of `--out` when files are to be written; none for verify-only. No failure
// here is audited.
norvo::Result<std::optional<std::filesystem::path>, std::string> files_to_write(
    CommandContext& ctx, const RestoreArgs& args) {
  if (args.mode == RestoreMode::VerifyOnly) {
    ctx.out << "  (verify-only: no plaintext written to disk)\n";
    return std::optional<std::filesystem::path>();
  }
  if (!args.out) {
    return norvo::fail(fmt::format("{} writes plaintext and requires --out <dir>",
                                   norvo::display_name(args.mode)));
  }
  NORVO_TRY(flush_report(ctx));
  return std::optional<std::filesystem::path>(*args.out);
}

// The report, once every object has opened; then, for the modes that write, the files of the
// objects in --out, each written as the engine hands its plaintext over. No failure here is
// audited.
norvo::Result<std::optional<PlaintextWriter>, std::string> report_and_ready_files(
    CommandContext& ctx, const RestoreArgs& args, const RestoreSubject& subject,
    std::span<const RestoredRecord> records) {
  print_report(ctx.out, subject, records);
  NORVO_ASSIGN_OR_RETURN(const std::optional<std::filesystem::path> out, files_to_write(ctx, args));
  if (!out) return std::optional<PlaintextWriter>();
  NORVO_ASSIGN_OR_RETURN(RestoredFiles files, RestoredFiles::create(ctx.out, *out, records));
  // A writer is copied as a function is: the files, which hold their directory open, are
  // shared by the copies.
  return std::optional<PlaintextWriter>(
      [files = std::make_shared<RestoredFiles>(std::move(files))](
          std::vector<RestoredObject> part) { return files->write(part); });
}

}  // namespace

// Only reads the state: no lock, so a long restore holds up no other command. The master key is
// decoded only once the request is authorised. The engine holds no more of the objects at once
// than memory holds (object_memory_budget): all of them, as usual, or a part at a time. Files
// written to a memory file system stay in memory (norvo::os::keeps_files_in_memory): each takes
// its part of that memory for the rest of the restore, and what is left holds the objects.
CommandResult handle(CommandContext& ctx, const RestoreArgs& args, const State& state) {
  NORVO_ASSIGN_OR_RETURN(const RestoreSubject subject, find_subject(state, args));
  NORVO_TRY(authorise(ctx.out, args, subject));
  NORVO_ASSIGN_OR_RETURN(const norvo::SecretArray<32> master_key,
                         decode_hex32(args.master_key_hex));
  NORVO_ASSIGN_OR_RETURN(RestoreScope scope, restore_scope(ctx.out, state, args, subject));
  const std::uint64_t budget = object_memory_budget();
  RestoreRequest request{std::move(scope), subject.signing_key.verifying_key(), master_key.expose(),
                         norvocore::Timestamp::now(), budget};
  if (args.mode != RestoreMode::VerifyOnly && args.out &&
      norvo::os::keeps_files_in_memory(*args.out)) {
    request.written_file_memory = norvo::os::memory_file_bytes;
  }
  TargetObjects objects(state);
  auto restored = restore(request, objects, [&](std::span<const RestoredRecord> records) {
    return report_and_ready_files(ctx, args, subject, records);
  });
  if (!restored) return restore_failure(ctx.out, args, subject, std::move(restored).error());
  NORVO_TRY(print_restore_audit(ctx.out, norvocore::AuditResult::Success, subject.audit));
  return Exit{};
}

}  // namespace norvobackup::cli
