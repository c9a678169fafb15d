#include "norvobackup/engine/restore.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/base/saturating.hpp"
#include "norvo/json/json.hpp"
#include "norvo/text/utf8.hpp"
#include "norvobackup/engine/aad.hpp"
#include "norvocore/crypto/envelope.hpp"

namespace norvobackup {
namespace {

using norvo::fail;
using norvo::Result;

// ---- One object --------------------------------------------------------------------------------

// Opens the sealed path label of an entry: the bytes are the compact JSON of an envelope sealed
// under the master key. Any failure reads as the key not being proven.
Result<std::string, EngineError> open_path_label(std::span<const std::uint8_t> sealed,
                                                 const norvocore::ObjectId& object_id,
                                                 MasterKey master_key,
                                                 const norvocore::Timestamp& now) {
  auto envelope = norvo::json::from_str<norvocore::EncryptedEnvelope>(norvo::text_view(sealed));
  if (!envelope) return fail(EngineError::key_not_proven(object_id));
  auto opened = norvocore::EncryptedEnvelope::open(*envelope, master_key, now, aad::object_path());
  if (!opened) return fail(EngineError::key_not_proven(object_id));
  // `opened` wipes the decrypted bytes when it goes out of scope, after the copy or the refusal.
  std::span<const std::uint8_t> label = opened->expose();
  if (!norvo::text::is_valid_utf8(norvo::text_view(label))) {
    return fail(EngineError::key_not_proven(object_id));
  }
  return std::string(label.begin(), label.end());
}

// The threads a payload is opened on: objects are restored one after another, each alone in its
// batch, so each large one may use every core.
std::size_t payload_threads() noexcept { return norvo::split_threads(1).within; }

// Restores `entry` from `stored` (null when its object is missing), as step 2 of restore says. With
// `own_payload` (the stored object's payload, handed over) the payload is opened in place, its
// ciphertext buffer becoming the plaintext; else the plaintext gets a buffer of its own.
Result<RestoredObject, EngineError> open_entry(const norvocore::BackupObjectEntry& entry,
                                               const StoredObject* stored,
                                               norvocore::EncryptedEnvelope* own_payload,
                                               MasterKey master_key,
                                               const norvocore::Timestamp& now,
                                               std::size_t threads) {
  const norvocore::ObjectId& object_id = entry.object_reference.object_id;
  if (stored == nullptr) return fail(EngineError::object_missing(object_id));
  if (!entry.verify(stored->payload.ciphertext)) {
    return fail(EngineError::integrity_failed(object_id));
  }

  RestoredObject restored{object_id, std::nullopt, {}};
  {
    // The key takes the unwrapped bytes over, leaving zeros in their buffer, and wipes itself
    // when this block ends.
    auto unwrapped = norvocore::EncryptedEnvelope::open(stored->wrapped_content_key, master_key,
                                                        now, aad::wrapped_content_key());
    if (!unwrapped || unwrapped->size() != ObjectContentKey::kBytes) {
      return fail(EngineError::key_not_proven(object_id));
    }
    const ObjectContentKey content_key =
        ObjectContentKey::take_over(unwrapped->expose_mut().first<ObjectContentKey::kBytes>());
    auto plaintext =
        own_payload != nullptr
            ? norvocore::EncryptedEnvelope::open_in_place(
                  std::move(*own_payload), content_key.expose(), now, aad::payload(), threads)
            : norvocore::EncryptedEnvelope::open(stored->payload, content_key.expose(), now,
                                                 aad::payload(), threads);
    if (!plaintext) return fail(EngineError::key_not_proven(object_id));
    restored.plaintext = std::move(*plaintext);
  }
  if (entry.path_encrypted) {
    // On failure `restored` goes out of scope and its plaintext is wiped.
    NORVO_ASSIGN_OR_RETURN(restored.path,
                           open_path_label(*entry.path_encrypted, object_id, master_key, now));
  }
  return restored;
}

// ---- The checks --------------------------------------------------------------------------------

// A restore's snapshot must not have been deleted under retention.
Result<void, EngineError> check_live(const BackupSnapshot& snapshot) {
  if (snapshot.deleted_at) return fail(EngineError::snapshot_deleted(snapshot.manifest_id));
  return {};
}

// What a link must pass before its entries are restored: it has a manifest, and the manifest
// verifies.
Result<void, EngineError> check_link(const RestoreLink& link,
                                     const norvocore::VerifyingKey& verifying_key) {
  if (link.manifest == nullptr) return fail(EngineError::chain_broken(link.id));
  if (auto verified = link.manifest->verify(verifying_key); !verified) {
    return fail(EngineError::manifest_verification_failed(std::move(verified).error()));
  }
  return {};
}

// The checks a restore makes before it opens entries, each once and in this order: the snapshot
// is live, then each link, oldest first, passes check_link.
class Checks {
 public:
  explicit Checks(const RestoreRequest& request) : request_(request) {}

  // The snapshot's check.
  Result<void, EngineError> snapshot() {
    if (!live_) NORVO_TRY(check_live(request_.scope.snapshot()));
    live_ = true;
    return {};
  }
  // Every check up to that of link `link` (every link, past the last).
  Result<void, EngineError> through(std::size_t link) {
    NORVO_TRY(snapshot());
    const std::vector<RestoreLink>& links = request_.scope.links();
    for (; links_checked_ <= link && links_checked_ < links.size(); ++links_checked_) {
      NORVO_TRY(check_link(links[links_checked_], request_.verifying_key));
    }
    return {};
  }

 private:
  const RestoreRequest& request_;
  bool live_ = false;
  std::size_t links_checked_ = 0;
};

// ---- The order of the results ------------------------------------------------------------------

// The order of a restore's objects, learnt as they open: in the order opened; or, by label, the
// labelled ones in ascending byte order of their labels (std::string orders by unsigned byte
// values), a later one replacing an earlier one of the same label, then the unlabelled ones in
// the order opened.
class ResultOrder {
 public:
  explicit ResultOrder(bool by_label) : by_label_(by_label) {}

  // Takes the object opened at `index` (counted in the order opened) with `label`; returns the
  // index of the earlier object it replaces, if any.
  std::optional<std::size_t> add(std::size_t index, const std::optional<std::string>& label) {
    if (!by_label_ || !label) {
      in_order_.push_back(index);
      return std::nullopt;
    }
    auto [at, inserted] = by_label_map_.try_emplace(*label, index);
    if (inserted) return std::nullopt;
    return std::exchange(at->second, index);
  }
  std::vector<std::size_t> order() const {
    std::vector<std::size_t> order;
    order.reserve(by_label_map_.size() + in_order_.size());
    for (const auto& [label, index] : by_label_map_) order.push_back(index);
    order.insert(order.end(), in_order_.begin(), in_order_.end());
    return order;
  }

 private:
  bool by_label_;
  std::map<std::string, std::size_t> by_label_map_;
  std::vector<std::size_t> in_order_;
};

// ---- The plan ----------------------------------------------------------------------------------

// One entry of a restore, in the order it is opened: its link (an index of the scope's links)
// and the entry.
struct Step {
  std::size_t link = 0;
  const norvocore::BackupObjectEntry* entry = nullptr;

  const norvocore::ObjectId& id() const noexcept { return entry->object_reference.object_id; }
};

// What a restore knows of one object before it fetches any: what holding it takes, the links
// that list it (oldest first), and whether it is never fetched (too large, and held by no
// target).
struct PlannedObject {
  std::uint64_t bytes = 0;
  std::vector<std::size_t> links;
  bool unread = false;
};

// The entries of a restore, what holding the object of each takes, and the parts they are cut
// into.
class RestorePlan {
 public:
  // Step 1 of restore.
  static Result<RestorePlan, RestoreFailure> make(const RestoreRequest& request,
                                                  RestoreSource& source);

  const std::vector<Step>& steps() const noexcept { return steps_; }
  const PlannedObject& object(const Step& step) const { return objects_.at(step.id()); }
  // The entries `order` (indices of steps()) cut, in that order, into consecutive parts whose
  // objects what the budget leaves beside the files holds together, each entry's object counted
  // once per entry (an unread one not at all). At least one part: one empty part when there are
  // no entries.
  std::vector<std::vector<std::size_t>> parts(std::span<const std::size_t> order) const;

 private:
  RestorePlan(std::vector<Step> steps, std::uint64_t budget)
      : steps_(std::move(steps)), budget_(budget) {}
  void learn_objects(const std::vector<RestoreLink>& links, RestoreSource& source);
  void count_files(const WrittenFileMemory& written_file_memory);
  Result<void, RestoreFailure> leave_out_what_cannot_fit(const std::vector<RestoreLink>& links,
                                                         RestoreSource& source);

  std::vector<Step> steps_;
  std::map<norvocore::ObjectId, PlannedObject> objects_;
  // What the objects may take: the request's budget less what the files keep in memory.
  std::uint64_t budget_;
  std::uint64_t files_ = 0;  // what the files of every entry keep in memory
};

std::vector<Step> steps_of(const std::vector<RestoreLink>& links) {
  std::vector<Step> steps;
  for (std::size_t link = 0; link < links.size(); ++link) {
    if (links[link].manifest == nullptr) continue;
    for (const norvocore::BackupObjectEntry& entry : links[link].manifest->manifest.objects) {
      steps.push_back({link, &entry});
    }
  }
  return steps;
}

Result<RestorePlan, RestoreFailure> RestorePlan::make(const RestoreRequest& request,
                                                      RestoreSource& source) {
  const std::vector<RestoreLink>& links = request.scope.links();
  RestorePlan plan(steps_of(links), request.budget);
  plan.learn_objects(links, source);
  if (request.written_file_memory) plan.count_files(request.written_file_memory);
  NORVO_TRY(plan.leave_out_what_cannot_fit(links, source));
  return plan;
}

// Each object's links, and what holding it takes: for each link that lists it, what the source
// says holding it from that link's target takes.
void RestorePlan::learn_objects(const std::vector<RestoreLink>& links, RestoreSource& source) {
  for (std::size_t link = 0; link < links.size(); ++link) {
    if (links[link].manifest == nullptr) continue;
    const std::map<norvocore::ObjectId, std::uint64_t> holding = source.holding(links[link]);
    for (const norvocore::BackupObjectEntry& entry : links[link].manifest->manifest.objects) {
      const norvocore::ObjectId& id = entry.object_reference.object_id;
      PlannedObject& object = objects_[id];
      if (!object.links.empty() && object.links.back() == link) continue;
      object.links.push_back(link);
      const auto bytes = holding.find(id);
      if (bytes != holding.end()) object.bytes = norvo::saturating_add(object.bytes, bytes->second);
    }
  }
}

// The files of every entry, each keeping what `written_file_memory` says for its size, taken from
// the budget: written part after part, they hold memory until the restore ends, so each part has
// only what all of them leave. An entry's file is the plaintext of the ciphertext it signs: its
// size less the tag.
void RestorePlan::count_files(const WrittenFileMemory& written_file_memory) {
  constexpr std::uint64_t kTag = norvocore::EncryptedEnvelope::kTagBytes;
  for (const Step& step : steps_) {
    const std::uint64_t size = step.entry->size - std::min(step.entry->size, kTag);
    files_ = norvo::saturating_add(files_, written_file_memory(size));
  }
  budget_ -= std::min(budget_, files_);
}

// Refuses the first object, in the order of the entries, that the budget cannot hold even alone
// and that the target of a link listing it holds; leaves every other such object unread.
Result<void, RestoreFailure> RestorePlan::leave_out_what_cannot_fit(
    const std::vector<RestoreLink>& links, RestoreSource& source) {
  for (const Step& step : steps_) {
    PlannedObject& object = objects_.at(step.id());
    if (object.bytes <= budget_ || object.unread) continue;
    for (const std::size_t link : object.links) {
      auto held = source.holds(links[link], step.id());
      if (!held) return fail(CallerFailure{std::move(held).error()});
      if (*held) return fail(ObjectTooLarge{step.id(), object.bytes, files_});
    }
    object.unread = true;
  }
  return {};
}

std::vector<std::vector<std::size_t>> RestorePlan::parts(std::span<const std::size_t> order) const {
  std::vector<std::vector<std::size_t>> parts(1);
  std::uint64_t held = 0;
  for (const std::size_t index : order) {
    const PlannedObject& planned = object(steps_[index]);
    const std::uint64_t bytes = planned.unread ? 0 : planned.bytes;
    if (held > 0 && bytes > budget_ - std::min(held, budget_)) {
      parts.emplace_back();
      held = 0;
    }
    parts.back().push_back(index);
    held = norvo::saturating_add(held, bytes);
  }
  return parts;
}

// ---- Opening -----------------------------------------------------------------------------------

// Opens the entries of a restore a part at a time: fetches the part's objects, makes the checks
// that are due, and restores each entry.
class Opener {
 public:
  Opener(const RestoreRequest& request, const RestorePlan& plan, RestoreSource& source)
      : request_(request), plan_(plan), source_(source), checks_(request) {}

  // The entries `part` (indices of the plan's steps), opened in that order (step 2 of restore).
  Result<std::vector<RestoredObject>, RestoreFailure> open(std::span<const std::size_t> part);
  // Every check not made yet: the links after the last entry's.
  Result<void, EngineError> check_the_rest() {
    return checks_.through(request_.scope.links().size());
  }

 private:
  Result<StoredObjectMap, RestoreFailure> fetch(std::span<const std::size_t> part);

  const RestoreRequest& request_;
  const RestorePlan& plan_;
  RestoreSource& source_;
  Checks checks_;
  std::size_t threads_ = payload_threads();
  std::size_t parts_opened_ = 0;
};

// The objects of the entries `part`: from each link, oldest first, those it lists (each once,
// in the order of the entries; an unread one never), an object of a later link replacing an
// earlier link's of the same id.
Result<StoredObjectMap, RestoreFailure> Opener::fetch(std::span<const std::size_t> part) {
  const std::vector<RestoreLink>& links = request_.scope.links();
  std::vector<std::vector<norvocore::ObjectId>> wanted(links.size());
  std::set<norvocore::ObjectId> seen;
  for (const std::size_t index : part) {
    const Step& step = plan_.steps()[index];
    const PlannedObject& object = plan_.object(step);
    if (object.unread || !seen.insert(step.id()).second) continue;
    for (const std::size_t link : object.links) wanted[link].push_back(step.id());
  }
  StoredObjectMap objects;
  for (std::size_t link = 0; link < links.size(); ++link) {
    if (links[link].manifest == nullptr) continue;
    auto found = source_.fetch(links[link], wanted[link]);
    if (!found) return fail(CallerFailure{std::move(found).error()});
    // The nodes of `objects` move into `found` where it has no object of their id.
    found->merge(objects);
    objects = std::move(*found);
  }
  return objects;
}

Result<std::vector<RestoredObject>, RestoreFailure> Opener::open(
    std::span<const std::size_t> part) {
  // The objects of every part before this one are dropped by now: the caller's loop has let go
  // of each part before it asks for the next.
  if (parts_opened_++ > 0) source_.between_parts();
  NORVO_ASSIGN_OR_RETURN(StoredObjectMap objects, fetch(part));
  // The last entry of the part that restores an object opens it in place.
  std::map<norvocore::ObjectId, std::size_t> last_use;
  for (std::size_t at = 0; at < part.size(); ++at) last_use[plan_.steps()[part[at]].id()] = at;
  NORVO_TRY(checks_.snapshot());
  // A failure drops `opened`, wiping every plaintext opened so far.
  std::vector<RestoredObject> opened;
  opened.reserve(part.size());
  for (std::size_t at = 0; at < part.size(); ++at) {
    const Step& step = plan_.steps()[part[at]];
    NORVO_TRY(checks_.through(step.link));
    const auto found = objects.find(step.id());
    StoredObject* stored = found == objects.end() ? nullptr : &found->second;
    const bool last = stored != nullptr && last_use.at(step.id()) == at;
    NORVO_ASSIGN_OR_RETURN(RestoredObject one,
                           open_entry(*step.entry, stored, last ? &stored->payload : nullptr,
                                      request_.master_key, request_.now, threads_));
    opened.push_back(std::move(one));
  }
  return opened;
}

// ---- The passes --------------------------------------------------------------------------------

// What opening every entry found: each entry's record (by step), the steps of the results in
// the scope's order, and, when the restore is one part, the objects with their plaintexts (by
// step; those a later object replaced already dropped).
struct Opened {
  std::vector<RestoredRecord> records;
  std::vector<std::size_t> order;
  std::optional<std::vector<RestoredObject>> kept;
};

// Step 2 of restore: every entry opened, part after part in order, then the remaining checks.
Result<Opened, RestoreFailure> open_all(const RestoreRequest& request, const RestorePlan& plan,
                                        Opener& opener) {
  std::vector<std::size_t> steps(plan.steps().size());
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = i;
  const std::vector<std::vector<std::size_t>> parts = plan.parts(steps);
  Opened opened;
  opened.records.reserve(steps.size());
  if (parts.size() == 1) opened.kept.emplace().reserve(steps.size());
  ResultOrder order(request.scope.by_label());
  for (const std::vector<std::size_t>& part : parts) {
    NORVO_ASSIGN_OR_RETURN(std::vector<RestoredObject> objects, opener.open(part));
    for (RestoredObject& object : objects) {
      const std::size_t index = opened.records.size();
      opened.records.push_back({object.object_id, object.path, object.plaintext.size()});
      const std::optional<std::size_t> replaced = order.add(index, object.path);
      if (!opened.kept) continue;
      // A replaced object's plaintext is wiped at once.
      if (replaced) (*opened.kept)[*replaced] = RestoredObject{};
      opened.kept->push_back(std::move(object));
    }
  }
  NORVO_TRY(opener.check_the_rest());
  opened.order = order.order();
  return opened;
}

// Step 4 of restore: the objects of `opened.order` handed to `write`, those kept at once, else
// part after part, each opened again.
Result<void, RestoreFailure> write_all(const RestorePlan& plan, Opener& opener, Opened& opened,
                                       const PlaintextWriter& write) {
  const auto written = [](Result<void, std::string> result) -> Result<void, RestoreFailure> {
    if (!result) return fail(CallerFailure{std::move(result).error()});
    return {};
  };
  if (opened.kept) {
    std::vector<RestoredObject> objects;
    objects.reserve(opened.order.size());
    for (const std::size_t index : opened.order)
      objects.push_back(std::move((*opened.kept)[index]));
    opened.kept.reset();
    return written(write(std::move(objects)));
  }
  for (const std::vector<std::size_t>& part : plan.parts(opened.order)) {
    NORVO_ASSIGN_OR_RETURN(std::vector<RestoredObject> objects, opener.open(part));
    NORVO_TRY(written(write(std::move(objects))));
  }
  return {};
}

}  // namespace

RestoreScope RestoreScope::of_snapshot(const BackupSnapshot& snapshot,
                                       const norvocore::SignedBackupManifest& signed_manifest) {
  return RestoreScope(snapshot, {{signed_manifest.manifest.manifest_id, &signed_manifest}}, false);
}

Result<RestoreScope, EngineError> RestoreScope::of_chain(const BackupSnapshot& snapshot,
                                                         const ManifestMap& manifests) {
  NORVO_ASSIGN_OR_RETURN(const std::vector<norvocore::BackupId> chain,
                         resolve_chain(snapshot.manifest_id, manifests));
  std::vector<RestoreLink> links;
  links.reserve(chain.size());
  for (const norvocore::BackupId& id : chain) {
    const auto found = manifests.find(id);
    links.push_back({id, found == manifests.end() ? nullptr : &found->second});
  }
  return RestoreScope(snapshot, std::move(links), true);
}

Result<void, RestoreFailure> restore(const RestoreRequest& request, RestoreSource& source,
                                     const RestoreReport& report) {
  NORVO_ASSIGN_OR_RETURN(const RestorePlan plan, RestorePlan::make(request, source));
  Opener opener(request, plan, source);
  NORVO_ASSIGN_OR_RETURN(Opened opened, open_all(request, plan, opener));
  std::vector<RestoredRecord> records;
  records.reserve(opened.order.size());
  for (const std::size_t index : opened.order) records.push_back(std::move(opened.records[index]));
  auto writer = report(records);
  if (!writer) return fail(CallerFailure{std::move(writer).error()});
  if (!*writer) return {};
  return write_all(plan, opener, opened, **writer);
}

}  // namespace norvobackup
