#include "norvobackup/engine/restore.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/json/json.hpp"
#include "norvo/text/utf8.hpp"
#include "norvobackup/engine/aad.hpp"
#include "norvocore/crypto/envelope.hpp"

namespace norvobackup {
namespace {

using norvo::fail;
using norvo::Result;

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

// Where the objects of a restore come from: borrowed, each payload opened into a buffer of its
// own; or handed over, each payload opened in place once no later entry needs the object.
class ObjectSource {
 public:
  explicit ObjectSource(const StoredObjectMap& borrowed) : objects_(borrowed) {}
  explicit ObjectSource(StoredObjectMap& owned) : objects_(owned), owned_(&owned) {}

  // Counts one more entry that will restore `id`.
  void expect_use(const norvocore::ObjectId& id) {
    if (owned_ != nullptr) ++uses_left_[id];
  }
  const StoredObjectMap& objects() const noexcept { return objects_; }
  // The object's payload to open in place, when this is the object's last use; else nothing.
  norvocore::EncryptedEnvelope* take_payload(const norvocore::ObjectId& id) {
    if (owned_ == nullptr) return nullptr;
    auto left = uses_left_.find(id);
    if (left == uses_left_.end() || --left->second > 0) return nullptr;
    auto found = owned_->find(id);
    return found == owned_->end() ? nullptr : &found->second.payload;
  }

 private:
  const StoredObjectMap& objects_;
  StoredObjectMap* owned_ = nullptr;
  std::map<norvocore::ObjectId, std::size_t> uses_left_;
};

// The threads a payload is opened on: objects are restored one after another, each alone in its
// batch, so each large one may use every core.
std::size_t payload_threads() noexcept { return norvo::split_threads(1).within; }

Result<RestoredObject, EngineError> restore_from(const norvocore::BackupObjectEntry& entry,
                                                 MasterKey master_key, ObjectSource& source,
                                                 const norvocore::Timestamp& now,
                                                 std::size_t threads) {
  const norvocore::ObjectId& object_id = entry.object_reference.object_id;
  auto found = source.objects().find(object_id);
  if (found == source.objects().end()) return fail(EngineError::object_missing(object_id));
  const StoredObject& stored = found->second;
  if (!entry.verify(stored.payload.ciphertext)) {
    return fail(EngineError::integrity_failed(object_id));
  }

  RestoredObject restored{object_id, std::nullopt, {}};
  {
    // The key takes the unwrapped bytes over, leaving zeros in their buffer, and wipes itself
    // when this block ends.
    auto unwrapped = norvocore::EncryptedEnvelope::open(stored.wrapped_content_key, master_key, now,
                                                        aad::wrapped_content_key());
    if (!unwrapped || unwrapped->size() != ObjectContentKey::kBytes) {
      return fail(EngineError::key_not_proven(object_id));
    }
    const ObjectContentKey content_key =
        ObjectContentKey::take_over(unwrapped->expose_mut().first<ObjectContentKey::kBytes>());
    norvocore::EncryptedEnvelope* own = source.take_payload(object_id);
    auto plaintext = own != nullptr
                         ? norvocore::EncryptedEnvelope::open_in_place(
                               std::move(*own), content_key.expose(), now, aad::payload(), threads)
                         : norvocore::EncryptedEnvelope::open(stored.payload, content_key.expose(),
                                                              now, aad::payload(), threads);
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

using Link = RestoreInParts::Link;

// The one link of a snapshot's own restore.
std::vector<Link> snapshot_links(const norvocore::SignedBackupManifest& signed_manifest) {
  return {{signed_manifest.manifest.manifest_id, &signed_manifest}};
}

// The links of the chain that ends at `snapshot`'s manifest, oldest first.
Result<std::vector<Link>, EngineError> chain_links(const BackupSnapshot& snapshot,
                                                   const ManifestMap& manifests) {
  NORVO_ASSIGN_OR_RETURN(const std::vector<norvocore::BackupId> chain,
                         resolve_chain(snapshot.manifest_id, manifests));
  std::vector<Link> found;
  found.reserve(chain.size());
  for (const norvocore::BackupId& id : chain) {
    const auto it = manifests.find(id);
    found.push_back({id, it == manifests.end() ? nullptr : &it->second});
  }
  return found;
}

// What a link must pass before its entries are restored: it has a manifest, and the manifest
// verifies.
Result<void, EngineError> check_link(const Link& link,
                                     const norvocore::VerifyingKey& verifying_key) {
  if (link.manifest == nullptr) return fail(EngineError::chain_broken(link.id));
  if (auto verified = link.manifest->verify(verifying_key); !verified) {
    return fail(EngineError::manifest_verification_failed(std::move(verified).error()));
  }
  return {};
}

// The order restore_chain returns its objects in, learnt as they are restored: the labelled ones
// in ascending byte order of their labels (std::string orders by unsigned byte values), a later
// one replacing an earlier one of the same label, then the unlabelled ones in the order restored.
class ChainOrder {
 public:
  // Takes the object restored at `index` (counted in restore order) with `label`; returns the
  // index of the earlier object it replaces, if any.
  std::optional<std::size_t> add(std::size_t index, const std::optional<std::string>& label) {
    if (!label) {
      unlabelled_.push_back(index);
      return std::nullopt;
    }
    auto [at, inserted] = by_label_.try_emplace(*label, index);
    if (inserted) return std::nullopt;
    return std::exchange(at->second, index);
  }
  std::vector<std::size_t> order() const {
    std::vector<std::size_t> order;
    order.reserve(by_label_.size() + unlabelled_.size());
    for (const auto& [label, index] : by_label_) order.push_back(index);
    order.insert(order.end(), unlabelled_.begin(), unlabelled_.end());
    return order;
  }

 private:
  std::map<std::string, std::size_t> by_label_;
  std::vector<std::size_t> unlabelled_;
};

// The one restore loop. The snapshot must be live; then `links()` gives the manifests to restore,
// oldest first, and each link's manifest is verified just before its own entries are restored,
// in order, each restored object handed to `keep`. The first failure ends the restore.
template <class Links, class Keep>
Result<void, EngineError> restore_links(const BackupSnapshot& snapshot, Links links,
                                        const norvocore::VerifyingKey& verifying_key,
                                        MasterKey master_key, ObjectSource& source,
                                        const norvocore::Timestamp& now, Keep keep) {
  if (snapshot.deleted_at) return fail(EngineError::snapshot_deleted(snapshot.manifest_id));
  NORVO_ASSIGN_OR_RETURN(const std::vector<Link> chain, links());
  for (const Link& link : chain) {
    if (link.manifest == nullptr) continue;
    for (const norvocore::BackupObjectEntry& entry : link.manifest->manifest.objects) {
      source.expect_use(entry.object_reference.object_id);
    }
  }
  const std::size_t threads = payload_threads();
  for (const Link& link : chain) {
    NORVO_TRY(check_link(link, verifying_key));
    for (const norvocore::BackupObjectEntry& entry : link.manifest->manifest.objects) {
      NORVO_ASSIGN_OR_RETURN(RestoredObject one,
                             restore_from(entry, master_key, source, now, threads));
      keep(std::move(one));
    }
  }
  return {};
}

Result<std::vector<RestoredObject>, EngineError> restore_snapshot_from(
    const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& signed_manifest,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, ObjectSource& source,
    const norvocore::Timestamp& now) {
  const auto links = [&]() -> Result<std::vector<Link>, EngineError> {
    return snapshot_links(signed_manifest);
  };
  // A failure drops `restored`, wiping every plaintext decrypted so far.
  std::vector<RestoredObject> restored;
  restored.reserve(signed_manifest.manifest.objects.size());
  NORVO_TRY(restore_links(snapshot, links, verifying_key, master_key, source, now,
                          [&](RestoredObject one) { restored.push_back(std::move(one)); }));
  return restored;
}

Result<std::vector<RestoredObject>, EngineError> restore_chain_from(
    const BackupSnapshot& snapshot, const ManifestMap& manifests,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, ObjectSource& source,
    const norvocore::Timestamp& now) {
  const auto links = [&]() { return chain_links(snapshot, manifests); };
  ChainOrder order;
  std::vector<RestoredObject> restored;
  NORVO_TRY(restore_links(snapshot, links, verifying_key, master_key, source, now,
                          [&](RestoredObject one) {
                            // An earlier object of the same label is replaced: its plaintext is
                            // wiped at once.
                            if (const auto replaced = order.add(restored.size(), one.path)) {
                              restored[*replaced] = RestoredObject{};
                            }
                            restored.push_back(std::move(one));
                          }));
  std::vector<RestoredObject> result;
  const std::vector<std::size_t> indices = order.order();
  result.reserve(indices.size());
  for (const std::size_t i : indices) result.push_back(std::move(restored[i]));
  return result;
}

}  // namespace

Result<RestoredObject, EngineError> restore_object(const norvocore::BackupObjectEntry& entry,
                                                   MasterKey master_key,
                                                   const StoredObjectMap& objects,
                                                   const norvocore::Timestamp& now) {
  ObjectSource source(objects);
  return restore_from(entry, master_key, source, now, payload_threads());
}

Result<std::vector<RestoredObject>, EngineError> restore_snapshot(
    const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& signed_manifest,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
    const StoredObjectMap& objects, const norvocore::Timestamp& now) {
  ObjectSource source(objects);
  return restore_snapshot_from(snapshot, signed_manifest, verifying_key, master_key, source, now);
}

Result<std::vector<RestoredObject>, EngineError> restore_snapshot(
    const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& signed_manifest,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, StoredObjectMap&& objects,
    const norvocore::Timestamp& now) {
  StoredObjectMap owned = std::move(objects);
  ObjectSource source(owned);
  return restore_snapshot_from(snapshot, signed_manifest, verifying_key, master_key, source, now);
}

Result<std::vector<RestoredObject>, EngineError> restore_chain(
    const BackupSnapshot& snapshot, const ManifestMap& manifests,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
    const StoredObjectMap& objects, const norvocore::Timestamp& now) {
  ObjectSource source(objects);
  return restore_chain_from(snapshot, manifests, verifying_key, master_key, source, now);
}

Result<std::vector<RestoredObject>, EngineError> restore_chain(
    const BackupSnapshot& snapshot, const ManifestMap& manifests,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key, StoredObjectMap&& objects,
    const norvocore::Timestamp& now) {
  StoredObjectMap owned = std::move(objects);
  ObjectSource source(owned);
  return restore_chain_from(snapshot, manifests, verifying_key, master_key, source, now);
}

// ---- RestoreInParts ----------------------------------------------------------------------------

RestoreInParts::RestoreInParts(std::vector<Link> links, bool chain,
                               const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
                               const norvocore::Timestamp& now)
    : links_(std::move(links)),
      chain_(chain),
      verifying_key_(verifying_key),
      master_key_(master_key),
      now_(now) {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].manifest == nullptr) continue;
    for (const norvocore::BackupObjectEntry& entry : links_[i].manifest->manifest.objects) {
      steps_.push_back({i, links_[i].manifest, &entry});
    }
  }
}

Result<RestoreInParts, EngineError> RestoreInParts::of_snapshot(
    const BackupSnapshot& snapshot, const norvocore::SignedBackupManifest& signed_manifest,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
    const norvocore::Timestamp& now) {
  if (snapshot.deleted_at) return fail(EngineError::snapshot_deleted(snapshot.manifest_id));
  return RestoreInParts(snapshot_links(signed_manifest), false, verifying_key, master_key, now);
}

Result<RestoreInParts, EngineError> RestoreInParts::of_chain(
    const BackupSnapshot& snapshot, const ManifestMap& manifests,
    const norvocore::VerifyingKey& verifying_key, MasterKey master_key,
    const norvocore::Timestamp& now) {
  if (snapshot.deleted_at) return fail(EngineError::snapshot_deleted(snapshot.manifest_id));
  NORVO_ASSIGN_OR_RETURN(std::vector<Link> links, chain_links(snapshot, manifests));
  return RestoreInParts(std::move(links), true, verifying_key, master_key, now);
}

Result<void, EngineError> RestoreInParts::check_links_through(std::size_t link) {
  for (; checked_ <= link && checked_ < links_.size(); ++checked_) {
    NORVO_TRY(check_link(links_[checked_], verifying_key_));
  }
  return {};
}

Result<std::vector<RestoredObject>, EngineError> RestoreInParts::open(
    std::span<const std::size_t> indices, StoredObjectMap&& objects) {
  StoredObjectMap owned = std::move(objects);
  ObjectSource source(owned);
  for (const std::size_t i : indices)
    source.expect_use(steps_[i].entry->object_reference.object_id);
  const std::size_t threads = payload_threads();
  // A failure drops `restored`, wiping every plaintext decrypted so far.
  std::vector<RestoredObject> restored;
  restored.reserve(indices.size());
  for (const std::size_t i : indices) {
    NORVO_TRY(check_links_through(steps_[i].link));
    NORVO_ASSIGN_OR_RETURN(RestoredObject one,
                           restore_from(*steps_[i].entry, master_key_, source, now_, threads));
    restored.push_back(std::move(one));
  }
  return restored;
}

Result<void, EngineError> RestoreInParts::check_remaining_links() {
  if (links_.empty()) return {};
  return check_links_through(links_.size() - 1);
}

std::vector<std::size_t> RestoreInParts::result_order(
    std::span<const std::optional<std::string>> labels) const {
  std::vector<std::size_t> order;
  if (!chain_) {
    order.resize(steps_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
  ChainOrder chain;
  for (std::size_t i = 0; i < labels.size(); ++i) chain.add(i, labels[i]);
  return chain.order();
}

}  // namespace norvobackup
