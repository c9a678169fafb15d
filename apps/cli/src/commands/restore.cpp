// `restore`: the policy-gated release of a snapshot's plaintext. Plaintext is decrypted only
// after the signed ruleset verifies against the trust store, its decision passes the gate for
// the mode and authorises exactly this request, and the master key unlocks every object. The
// state file is only read.
#include "norvobackup/engine/restore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <ostream>
#include <set>

#include "commands/handlers.hpp"
#include "commands/restore_files.hpp"
#include "commands/restore_policy.hpp"
#include "commands/snapshot_objects.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvo/base/enum_table.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/system_error.hpp"
#include "norvobackup/engine/chain.hpp"
#include "norvobackup/engine/engine_error.hpp"
#include "norvobackup/engine/restore_audit.hpp"
#include "norvocore/policy/eval.hpp"
#include "state/state.hpp"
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

norvo::Result<void, std::string> print_restore_audit(std::ostream& out,
                                                     norvocore::AuditResult result,
                                                     const AuditContext& audit) {
  const norvocore::AuditEvent event =
      audit::restore_attempt(product_id(), audit.tenant_id, audit.workspace_id, audit.manifest_id,
                             std::string("cli-operator"), result, norvocore::Timestamp::now());
  out << "  audit: " << event.to_compact_json() << '\n';
  return {};
}

// Prints the audit line, then fails with `message` (or with the audit line's own failure).
CommandResult audited_failure(std::ostream& out, norvocore::AuditResult result,
                              const AuditContext& audit, std::string message) {
  NORVO_TRY(print_restore_audit(out, result, audit));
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

// Creates `dir` and its missing parents, each new one with mode 0700.
norvo::Result<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return norvo::fail(fmt::format("failed to create {}: {}", display_path(dir),
                                     norvo::os::OsError::last().message()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return norvo::fail(fmt::format("failed to create {}: {}", display_path(dir),
                                   norvo::os::OsError::last().message()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return norvo::fail(fmt::format("failed to create {}: {}", display_path(dir),
                                   norvo::os::OsError::from_errno(EEXIST).message()));
  }
  return {};
}

// Writes `bytes` as the whole content of `target` with mode 0600, never through a symbolic
// link at the last path component.
norvo::Result<void, std::string> write_restored_file(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes) {
  const auto failed = [&](const std::string& why) {
    return norvo::fail(fmt::format("failed to write {}: {}", display_path(target), why));
  };
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return failed("it is a symbolic link; refusing to write plaintext through it");
    }
    return failed(norvo::os::OsError::from_errno(err).message());
  }
  norvo::os::FileHandle file(fd);
  // A file that existed keeps its mode when truncated; plaintext is for the owner alone.
  if (::fchmod(fd, 0600) != 0) return failed(norvo::os::OsError::last().message());
  if (auto written = norvo::os::write_all(fd, bytes); !written) {
    return failed(written.error().message());
  }
  return {};
}

}  // namespace

// Only reads the state: no lock, so a long restore holds up no other command.
CommandResult handle(CommandContext& ctx, const RestoreArgs& args, const State& state) {
  std::ostream& out = ctx.out;
  NORVO_ASSIGN_OR_RETURN(const norvocore::BackupId manifest_id,
                         parse_id<norvocore::BackupId>(args.manifest));
  const auto manifest_it = state.manifests.find(manifest_id);
  if (manifest_it == state.manifests.end()) {
    return norvo::fail(fmt::format("unknown manifest {}", manifest_id.to_string()));
  }
  const auto snapshot_it = state.snapshots.find(manifest_id);
  if (snapshot_it == state.snapshots.end()) {
    return norvo::fail(fmt::format("unknown snapshot {}", manifest_id.to_string()));
  }
  const norvocore::SignedBackupManifest& manifest = manifest_it->second;
  const BackupSnapshot& snapshot = snapshot_it->second;
  NORVO_ASSIGN_OR_RETURN(const norvocore::SigningKey signing_key, state.signing_key());
  NORVO_ASSIGN_OR_RETURN(const auto ids, state.tenant_and_workspace());
  const auto& [tenant_id, workspace_id] = ids;

  const norvocore::Timestamp start = norvocore::Timestamp::now();
  const AuditContext audit{tenant_id, workspace_id, manifest_id};
  NORVO_ASSIGN_OR_RETURN(const auto action, restore_action_id());
  const RestoreFacts facts =
      restore_facts(tenant_id, workspace_id, snapshot, args.mode, args.follow_chain);
  const norvocore::policy::PolicyInput input =
      restore_policy_input(facts, manifest_id.to_string(), action, start);

  auto ruleset = load_signed_ruleset(args.policy_ruleset, args.trust_store, start);
  if (!ruleset) {
    return audited_failure(out, norvocore::AuditResult::Failure, audit,
                           fmt::format("restore refused: {}", ruleset.error()));
  }
  auto decision = norvocore::policy::evaluate(*ruleset, input, action, start);
  if (!decision) {
    return audited_failure(out, norvocore::AuditResult::Failure, audit,
                           fmt::format("restore refused: policy evaluation failed: {}",
                                       core_error_to_string(decision.error())));
  }
  out << fmt::format("policy decision for {}: {}\n", manifest_id.to_string(),
                     norvo::display_name(decision->effect));
  out << fmt::format("  ruleset:  {} v{}\n", decision->ruleset_id.to_string(),
                     decision->ruleset_version);
  out << fmt::format("  why:      {}\n", decision->reason);

  if (const auto refusal = gate(args.mode, decision->effect)) {
    return audited_failure(out, norvocore::AuditResult::Denied, audit,
                           engine_error_to_string(*refusal));
  }
  const auto authorised = decision->authorises(input, start);
  if (!authorised) return norvo::fail(core_error_to_string(authorised.error()));
  if (!*authorised) {
    return audited_failure(out, norvocore::AuditResult::Denied, audit,
                           "restore refused: the policy decision does not authorise this exact "
                           "request (expired, or issued for a different input)");
  }

  // Decoded only now; a wiping array, so every exit below clears it.
  const std::string_view master_key_text(
      reinterpret_cast<const char*>(args.master_key_hex.expose().data()),
      args.master_key_hex.size());
  NORVO_ASSIGN_OR_RETURN(const norvo::SecretArray<32> master_key, decode_hex32(master_key_text));

  const norvocore::VerifyingKey verifying_key = signing_key.verifying_key();
  // The restored plaintexts wipe themselves whenever this list is dropped, on every exit.
  std::vector<RestoredObject> restored;
  {
    StoredObjectMap objects;
    norvo::Result<std::vector<RestoredObject>, EngineError> result = std::vector<RestoredObject>{};
    if (!args.follow_chain) {
      NORVO_ASSIGN_OR_RETURN(objects, load_snapshot_objects(state, manifest));
      // Handed over: each payload is opened in place, with no second buffer of its size.
      result = restore_snapshot(snapshot, manifest, verifying_key, master_key.expose(),
                                std::move(objects), norvocore::Timestamp::now());
    } else {
      auto chain = resolve_chain(manifest_id, state.manifests);
      if (!chain) {
        return audited_failure(out, norvocore::AuditResult::Failure, audit,
                               engine_error_to_string(chain.error()));
      }
      for (const norvocore::BackupId& link : *chain) {
        const auto link_it = state.manifests.find(link);
        if (link_it == state.manifests.end()) {
          return norvo::fail(fmt::format("unknown manifest {}", link.to_string()));
        }
        NORVO_ASSIGN_OR_RETURN(StoredObjectMap link_objects,
                               load_snapshot_objects(state, link_it->second));
        for (auto& [id, object] : link_objects) objects.insert_or_assign(id, std::move(object));
      }
      result = restore_chain(snapshot, state.manifests, verifying_key, master_key.expose(),
                             std::move(objects), norvocore::Timestamp::now());
    }
    if (!result) {
      return audited_failure(out, norvocore::AuditResult::Failure, audit,
                             engine_error_to_string(result.error()));
    }
    restored = std::move(*result);
  }

  out << fmt::format("restore of {} authorised and completed: {} object(s)\n",
                     manifest_id.to_string(), restored.size());
  for (const RestoredObject& object : restored) {
    out << fmt::format("  {} — {} — {} bytes\n", object.object_id.to_string(),
                       object.path ? std::string_view(*object.path) : "<no label>",
                       object.plaintext.size());
  }
  if (args.mode == RestoreMode::VerifyOnly) {
    out << "  (verify-only: no plaintext written to disk)\n";
  } else {
    if (!args.out) {
      return norvo::fail(fmt::format("{} writes plaintext and requires --out <dir>",
                                     norvo::display_name(args.mode)));
    }
    NORVO_ASSIGN_OR_RETURN(const std::vector<PlannedFile> plan, plan_files(restored));
    NORVO_TRY(create_private_dirs(*args.out));
    for (const PlannedFile& file : plan) {
      const std::filesystem::path target = *args.out / file.name;
      NORVO_TRY(write_restored_file(target, file.object->plaintext.expose()));
      out << fmt::format("  wrote {}\n", display_path(target));
    }
  }
  NORVO_TRY(print_restore_audit(out, norvocore::AuditResult::Success, audit));
  return Exit{};
}

}  // namespace norvobackup::cli
