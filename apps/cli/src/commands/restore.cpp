// `restore`: the policy-gated release of a snapshot's plaintext, along its road: find what is
// restored, authorise (the signed ruleset, the decision, the gate, the exact request; each
// refusal audited), gather and open the objects with the master key, report them, write the
// files. Plaintext is decrypted only after the request is authorised, and written only by the
// modes that write. The objects held at once are no more than memory holds: all of them when
// they fit together, else a part at a time. The state file is only read.
#include "norvobackup/engine/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <ostream>
#include <set>
#include <span>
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
#include "norvo/base/parallel.hpp"
#include "norvo/base/saturating.hpp"
#include "norvo/os/memory_limit.hpp"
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

// What a restore will hold, learnt before any object is read: the manifests of its links
// (oldest first; the snapshot's own alone without --follow-chain), what restoring every entry at
// once holds, and how much memory it may hold (object_memory_budget, learnt now).
struct RestorePlan {
  std::vector<const norvocore::SignedBackupManifest*> links;
  // Each entry's object once per entry (holding_sizes), as the gathering holds each object once
  // per link that lists it and the engine opens each entry into a buffer of its own, but the
  // object's last use in place.
  std::uint64_t whole = 0;
  std::uint64_t budget = 0;
};

// The plan of the restore of the subject, or of its whole chain. An unresolved chain is audited;
// a link without its manifest is not.
norvo::Result<RestorePlan, std::string> plan_restore(std::ostream& out, const State& state,
                                                     const RestoreArgs& args,
                                                     const RestoreSubject& subject) {
  RestorePlan plan;
  if (!args.follow_chain) {
    plan.links.push_back(subject.manifest);
  } else {
    auto chain = resolve_chain(subject.manifest_id, state.manifests);
    if (!chain) {
      return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                             engine_error_to_string(chain.error()));
    }
    for (const norvocore::BackupId& link : *chain) {
      NORVO_ASSIGN_OR_RETURN(const norvocore::SignedBackupManifest* manifest,
                             find_record(state.manifests, link, "manifest"));
      plan.links.push_back(manifest);
    }
  }
  for (const norvocore::SignedBackupManifest* link : plan.links) {
    const auto holding = holding_sizes(state, *link);
    for (const norvocore::BackupObjectEntry& entry : link->manifest.objects) {
      plan.whole = norvo::saturating_add(plan.whole, holding.at(entry.object_reference.object_id));
    }
  }
  // Reading, opening and writing each run on up to parallel_threads threads, the caller's among
  // them: the others' stacks take address space beside the objects.
  plan.budget = object_memory_budget();
  return plan;
}

// Gathers the objects of every link (the snapshot's, or its whole chain's, oldest first, a later
// link's object replacing an earlier one of the same id) and has the engine open them all. An
// engine failure is audited; a failure to gather is not. The plaintexts wipe themselves
// whenever the list is dropped.
norvo::Result<std::vector<RestoredObject>, std::string> open_objects(
    std::ostream& out, const State& state, const RestoreArgs& args, const RestoreSubject& subject,
    const RestorePlan& plan, MasterKey master_key) {
  const norvocore::VerifyingKey verifying_key = subject.signing_key.verifying_key();
  StoredObjectMap objects;
  for (const norvocore::SignedBackupManifest* link : plan.links) {
    NORVO_ASSIGN_OR_RETURN(StoredObjectMap link_objects, load_snapshot_objects(state, *link));
    // The first link's map is taken whole: no second map of its objects is made.
    if (objects.empty()) {
      objects = std::move(link_objects);
      continue;
    }
    for (auto& [id, object] : link_objects) objects.insert_or_assign(id, std::move(object));
  }
  // Handed over: each payload is opened in place, with no second buffer of its size.
  auto restored =
      args.follow_chain
          ? restore_chain(*subject.snapshot, state.manifests, verifying_key, master_key,
                          std::move(objects), norvocore::Timestamp::now())
          : restore_snapshot(*subject.snapshot, *subject.manifest, verifying_key, master_key,
                             std::move(objects), norvocore::Timestamp::now());
  if (!restored) {
    return audited_failure(out, norvocore::AuditResult::Failure, subject.audit,
                           engine_error_to_string(restored.error()));
  }
  return std::move(restored).value();
}

// The completion line of the report, which one line per restored object follows, in the engine's
// order.
void print_completed(std::ostream& out, const RestoreSubject& subject, std::size_t count) {
  out << fmt::format("restore of {} authorised and completed: {} object(s)\n",
                     subject.manifest_id.to_string(), count);
}
// The line of one restored object: its id, its label as decrypted, the size of its plaintext.
void print_object(std::ostream& out, const RestoredObject& object, std::uint64_t size) {
  out << fmt::format("  {} — {} — {} bytes\n", object.object_id.to_string(),
                     object.path ? std::string_view(*object.path) : "<no label>", size);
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

// The restore when memory holds every object at once: gathered, opened, reported, written.
norvo::Result<void, std::string> restore_whole(CommandContext& ctx, const State& state,
                                               const RestoreArgs& args,
                                               const RestoreSubject& subject,
                                               const RestorePlan& plan, MasterKey master_key) {
  NORVO_ASSIGN_OR_RETURN(const std::vector<RestoredObject> restored,
                         open_objects(ctx.out, state, args, subject, plan, master_key));
  print_completed(ctx.out, subject, restored.size());
  for (const RestoredObject& object : restored) {
    print_object(ctx.out, object, object.plaintext.size());
  }
  NORVO_ASSIGN_OR_RETURN(const auto out, files_to_write(ctx, args));
  if (out) NORVO_TRY(write_restored_files(ctx.out, *out, restored));
  return {};
}

// ---- A restore in parts, when memory cannot hold every object at once ----------------------

// Where the objects of a restore in parts come from: what holding each takes (the most any link
// that lists it takes: holding_sizes), and the links (indices of RestorePlan::links) that list
// each.
struct ObjectSources {
  std::map<norvocore::ObjectId, std::uint64_t> holding;
  std::map<norvocore::ObjectId, std::vector<std::size_t>> listed_by;

  std::uint64_t holding_of(const norvocore::BackupObjectEntry& entry) const {
    return holding.at(entry.object_reference.object_id);
  }
};

ObjectSources object_sources(const State& state, const RestorePlan& plan) {
  ObjectSources sources;
  for (std::size_t link = 0; link < plan.links.size(); ++link) {
    for (const auto& [id, bytes] : holding_sizes(state, *plan.links[link])) {
      std::uint64_t& most = sources.holding[id];
      most = std::max(most, bytes);
      sources.listed_by[id].push_back(link);
    }
  }
  return sources;
}

// The objects that memory cannot hold even alone, each refused where its target holds it
// ("storage error reading object {}: cannot hold {} bytes in memory"), the first in the order the
// restore opens them. Those that no target holds are returned, never to be read: the engine
// reports them missing.
norvo::Result<std::set<norvocore::ObjectId>, std::string> refuse_what_cannot_fit(
    const State& state, const RestorePlan& plan, const ObjectSources& sources) {
  std::set<norvocore::ObjectId> absent;
  for (const norvocore::SignedBackupManifest* link : plan.links) {
    for (const norvocore::BackupObjectEntry& entry : link->manifest.objects) {
      const norvocore::ObjectId& id = entry.object_reference.object_id;
      const std::uint64_t bytes = sources.holding_of(entry);
      if (bytes <= plan.budget || absent.contains(id)) continue;
      for (const std::size_t holder : sources.listed_by.at(id)) {
        NORVO_ASSIGN_OR_RETURN(const bool held,
                               snapshot_object_exists(state, *plan.links[holder], id));
        if (held) return norvo::fail(cannot_hold_object_error(id, bytes));
      }
      absent.insert(id);
    }
  }
  return absent;
}

// The entries `order` (indices of the restore's steps) cut into consecutive parts whose objects
// memory holds together, each entry's object counted once per entry, as in RestorePlan::whole
// (an absent one not at all).
std::vector<std::vector<std::size_t>> parts_that_fit(const RestorePlan& plan,
                                                     const ObjectSources& sources,
                                                     const RestoreInParts& restore,
                                                     std::span<const std::size_t> order,
                                                     const std::set<norvocore::ObjectId>& absent) {
  std::vector<std::vector<std::size_t>> parts;
  std::uint64_t held = 0;
  for (const std::size_t step : order) {
    const norvocore::BackupObjectEntry& entry = *restore.steps()[step].entry;
    const std::uint64_t bytes =
        absent.contains(entry.object_reference.object_id) ? 0 : sources.holding_of(entry);
    if (parts.empty() || (held > 0 && bytes > plan.budget - std::min(held, plan.budget))) {
      parts.emplace_back();
      held = 0;
    }
    parts.back().push_back(step);
    held += bytes;
  }
  return parts;
}

// The objects of the entries `part`, absent ones left out, each from the latest link that lists
// it and whose target holds it: what gathering the whole chain keeps of it.
norvo::Result<StoredObjectMap, std::string> gather_part(
    const State& state, const RestorePlan& plan, const ObjectSources& sources,
    const RestoreInParts& restore, std::span<const std::size_t> part,
    const std::set<norvocore::ObjectId>& absent) {
  // Each object once, in the order of the entries: the first failure to read is the one the
  // whole restore meets.
  std::vector<norvocore::ObjectId> pending;
  std::set<norvocore::ObjectId> listed;
  for (const std::size_t step : part) {
    const norvocore::ObjectId& id = restore.steps()[step].entry->object_reference.object_id;
    if (!absent.contains(id) && listed.insert(id).second) pending.push_back(id);
  }
  StoredObjectMap objects;
  for (std::size_t link = plan.links.size(); link-- > 0 && !pending.empty();) {
    std::vector<norvocore::ObjectId> here;
    for (const norvocore::ObjectId& id : pending) {
      const std::vector<std::size_t>& holders = sources.listed_by.at(id);
      if (std::find(holders.begin(), holders.end(), link) != holders.end()) here.push_back(id);
    }
    if (here.empty()) continue;
    NORVO_ASSIGN_OR_RETURN(StoredObjectMap found,
                           load_snapshot_objects(state, *plan.links[link], here));
    std::erase_if(pending, [&](const norvocore::ObjectId& id) { return found.contains(id); });
    objects.merge(found);
  }
  return objects;
}

// The restore when memory cannot hold every object at once. A first pass opens the objects in
// parts that fit, in the order the whole restore opens them, with every check of the whole
// restore, and keeps only each object's id, label and plaintext size; the report follows, in
// the whole restore's order; then a second pass reads and opens the objects again, part after
// part in that order, and writes each part's files. So nothing is written until every object
// has opened, and every file is written in its turn, as the whole restore writes them. An object
// that memory cannot hold alone is refused before anything is read. A failure to gather is not
// audited; an engine failure is, in either pass.
norvo::Result<void, std::string> restore_in_parts(CommandContext& ctx, const State& state,
                                                  const RestoreArgs& args,
                                                  const RestoreSubject& subject,
                                                  const RestorePlan& plan, MasterKey master_key) {
  const ObjectSources sources = object_sources(state, plan);
  NORVO_ASSIGN_OR_RETURN(const std::set<norvocore::ObjectId> absent,
                         refuse_what_cannot_fit(state, plan, sources));
  const norvocore::VerifyingKey verifying_key = subject.signing_key.verifying_key();
  auto restore =
      args.follow_chain
          ? RestoreInParts::of_chain(*subject.snapshot, state.manifests, verifying_key, master_key,
                                     norvocore::Timestamp::now())
          : RestoreInParts::of_snapshot(*subject.snapshot, *subject.manifest, verifying_key,
                                        master_key, norvocore::Timestamp::now());
  const auto engine_failure = [&](const EngineError& error) {
    return audited_failure(ctx.out, norvocore::AuditResult::Failure, subject.audit,
                           engine_error_to_string(error));
  };
  if (!restore) return engine_failure(restore.error());
  // Opens the entries `part`, their objects gathered for them alone.
  const auto open_part = [&](std::span<const std::size_t> part)
      -> norvo::Result<std::vector<RestoredObject>, std::string> {
    NORVO_ASSIGN_OR_RETURN(StoredObjectMap objects,
                           gather_part(state, plan, sources, *restore, part, absent));
    auto opened = restore->open(part, std::move(objects));
    if (!opened) return engine_failure(opened.error());
    return std::move(opened).value();
  };

  // First pass: each object's id and label (plaintext left empty) and its plaintext's size.
  std::vector<std::size_t> steps(restore->steps().size());
  std::iota(steps.begin(), steps.end(), std::size_t{0});
  std::vector<RestoredObject> seen;
  std::vector<std::uint64_t> sizes;
  seen.reserve(steps.size());
  sizes.reserve(steps.size());
  for (const std::vector<std::size_t>& part :
       parts_that_fit(plan, sources, *restore, steps, absent)) {
    NORVO_ASSIGN_OR_RETURN(std::vector<RestoredObject> opened, open_part(part));
    for (RestoredObject& object : opened) {
      sizes.push_back(object.plaintext.size());
      seen.push_back(RestoredObject{object.object_id, std::move(object.path), {}});
    }
  }
  if (auto checked = restore->check_remaining_links(); !checked) {
    return engine_failure(checked.error());
  }
  std::vector<std::optional<std::string>> labels;
  labels.reserve(seen.size());
  for (const RestoredObject& object : seen) labels.push_back(object.path);
  const std::vector<std::size_t> order = restore->result_order(labels);

  std::vector<RestoredObject> reported;
  reported.reserve(order.size());
  print_completed(ctx.out, subject, order.size());
  for (const std::size_t step : order) {
    print_object(ctx.out, seen[step], sizes[step]);
    reported.push_back(std::move(seen[step]));
  }
  NORVO_ASSIGN_OR_RETURN(const auto out, files_to_write(ctx, args));
  if (!out) return {};

  // Second pass: the files, part after part in the report's order.
  NORVO_ASSIGN_OR_RETURN(const std::vector<std::string> names,
                         prepare_restored_files(*out, reported));
  std::size_t written = 0;
  for (const std::vector<std::size_t>& part :
       parts_that_fit(plan, sources, *restore, order, absent)) {
    NORVO_ASSIGN_OR_RETURN(const std::vector<RestoredObject> opened, open_part(part));
    NORVO_TRY(install_restored_files(ctx.out, *out, std::span(names).subspan(written, part.size()),
                                     opened));
    written += part.size();
  }
  return {};
}

}  // namespace

// Only reads the state: no lock, so a long restore holds up no other command. The master key is
// decoded only once the request is authorised. The objects are opened all at once when memory
// holds them together, the usual case, else in parts.
CommandResult handle(CommandContext& ctx, const RestoreArgs& args, const State& state) {
  NORVO_ASSIGN_OR_RETURN(const RestoreSubject subject, find_subject(state, args));
  NORVO_TRY(authorise(ctx.out, args, subject));
  NORVO_ASSIGN_OR_RETURN(const norvo::SecretArray<32> master_key,
                         decode_hex32(args.master_key_hex));
  NORVO_ASSIGN_OR_RETURN(const RestorePlan plan, plan_restore(ctx.out, state, args, subject));
  if (plan.whole <= plan.budget) {
    NORVO_TRY(restore_whole(ctx, state, args, subject, plan, master_key.expose()));
  } else {
    NORVO_TRY(restore_in_parts(ctx, state, args, subject, plan, master_key.expose()));
  }
  NORVO_TRY(print_restore_audit(ctx.out, norvocore::AuditResult::Success, subject.audit));
  return Exit{};
}

}  // namespace norvobackup::cli
