#include "commands/snapshot_objects.hpp"

#include <filesystem>
#include <utility>

#include "common/errors.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

namespace norvobackup::cli {

norvo::Result<std::map<norvocore::ObjectId, StoredObject>, std::string> load_snapshot_objects(
    const State& state, const norvocore::SignedBackupManifest& manifest) {
  const norvocore::BackupId& manifest_id = manifest.manifest.manifest_id;
  const auto snapshot = state.snapshots.find(manifest_id);
  if (snapshot == state.snapshots.end()) {
    return norvo::fail("unknown snapshot " + manifest_id.to_string());
  }
  const auto job = state.jobs.find(snapshot->second.job_id);
  if (job == state.jobs.end()) {
    return norvo::fail("unknown job " + snapshot->second.job_id.to_string());
  }
  const auto target = state.targets.find(job->second.target_id);
  if (target == state.targets.end()) {
    return norvo::fail("unknown target " + job->second.target_id.to_string());
  }

  std::map<norvocore::ObjectId, StoredObject> objects;
  const std::vector<norvocore::BackupObjectEntry>& entries = manifest.manifest.objects;
  if (target->second.target_type == TargetType::LocalFilesystem) {
    if (!target->second.local_path) return norvo::fail(no_target_path_error());
    auto adapter =
        LocalFilesystemAdapter::create(std::filesystem::path(*target->second.local_path));
    if (!adapter) return norvo::fail(storage_error_to_string(std::move(adapter).error()));
    for (const norvocore::BackupObjectEntry& entry : entries) {
      const norvocore::ObjectId& id = entry.object_reference.object_id;
      auto object = adapter->get(id);
      if (object) {
        objects.insert_or_assign(id, std::move(*object));
      } else if (object.error().kind() != StorageError::Kind::NotFound) {
        return norvo::fail("storage error reading object " + id.to_string() + ": " +
                           storage_error_to_string(std::move(object).error()));
      }
    }
    return objects;
  }
  for (const norvocore::BackupObjectEntry& entry : entries) {
    const norvocore::ObjectId& id = entry.object_reference.object_id;
    const auto found = state.objects.find(id);
    if (found != state.objects.end()) objects.insert_or_assign(id, found->second);
  }
  return objects;
}

}  // namespace norvobackup::cli
