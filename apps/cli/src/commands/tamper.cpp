// `debug-tamper-object`: inverts the lowest bit of the first payload ciphertext byte of one
// stored object, where its target keeps it, so that verify and restore can be seen to refuse it.
// An object file is read whole, within the memory the process may hold.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "commands/handlers.hpp"
#include "commands/snapshot_objects.hpp"
#include "common/errors.hpp"
#include "norvobackup/storage/local_filesystem.hpp"

namespace norvobackup::cli {
namespace {

// Inverts bit 0 of byte 0 of the payload ciphertext. An empty ciphertext has no bit to invert:
// then nothing is changed and the command fails.
norvo::Result<void, std::string> flip_first_bit(StoredObject& object) {
  norvo::WipedBytes& ciphertext = object.payload.ciphertext;
  if (ciphertext.empty()) {
    return norvo::fail("object " + object.object_reference.object_id.to_string() +
                       " has an empty payload ciphertext: there is no bit to flip");
  }
  ciphertext[0] ^= 0x01;
  return {};
}

// The command's one report line, with the directory of the target that keeps the object when it
// is a local-filesystem target's.
std::string flipped_line(const norvocore::ObjectId& id, std::optional<std::string_view> at) {
  std::string line = "DEBUG: flipped one ciphertext bit on stored object " + id.to_string();
  if (at) {
    line += " at ";
    line += *at;
  }
  line +=
      ". This simulates storage-layer corruption or tampering; it is not a production "
      "command.\n";
  return line;
}

}  // namespace

CommandResult handle(CommandContext& ctx, const TamperArgs& args, StateSession& session) {
  State& state = session.state();
  NORVO_ASSIGN_OR_RETURN(const norvocore::ObjectId id, parse_id<norvocore::ObjectId>(args.object));

  const norvocore::BackupId* manifest_id = nullptr;
  // The largest payload ciphertext size that this manifest's entries for the object sign.
  std::uint64_t signed_size = 0;
  for (const auto& [key, manifest] : state.manifests) {
    for (const norvocore::BackupObjectEntry& entry : manifest.manifest.objects) {
      if (entry.object_reference.object_id == id) {
        manifest_id = &key;
        signed_size = std::max(signed_size, entry.size);
      }
    }
    if (manifest_id) break;
  }
  if (!manifest_id) {
    return norvo::fail("object " + id.to_string() + " is not referenced by any known manifest");
  }
  NORVO_ASSIGN_OR_RETURN(const BackupTarget* target, snapshot_target(state, *manifest_id));

  if (target->target_type == TargetType::LocalFilesystem) {
    if (!target->local_path) return norvo::fail(no_target_path_error());
    const std::string& path = *target->local_path;
    auto adapter = LocalFilesystemAdapter::create(std::filesystem::path(path));
    if (!adapter) return norvo::fail(storage_error_to_string(std::move(adapter).error()));
    // The object is held whole, in a block of its signed size: refused when memory cannot hold
    // it (object_memory_budget), as restore refuses it, unless there is no such file.
    if (signed_size > object_memory_budget() && object_file_exists(*adapter, id)) {
      return norvo::fail(cannot_hold_object_error(id, signed_size));
    }
    // Read no further than the signed size allows, as verify and restore read it: a file that
    // goes on past it holds no object of this manifest, and is corrupt all the same.
    auto read = adapter->get_within(id, signed_size);
    if (!read) return norvo::fail(storage_error_to_string(std::move(read).error()));
    auto* object = std::get_if<StoredObject>(&*read);
    if (!object) return norvo::fail(storage_error_to_string(StorageError::undecodable(id)));
    NORVO_TRY(flip_first_bit(*object));
    // Made before the object is rewritten: once it is, nothing may fail for want of memory, and
    // only showing the line is left.
    const std::string line = flipped_line(id, path);
    auto put = adapter->put(*object);
    if (!put) return norvo::fail(storage_error_to_string(std::move(put).error()));
    ctx.out << line;
    // The object has been rewritten already (the line reports what was done), so a line that
    // cannot be shown is this command's error all the same, with its message.
    NORVO_TRY(flush_report(ctx));
    return Exit{0};
  }

  NORVO_ASSIGN_OR_RETURN(StoredObject * object, find_record(state.objects, id, "object"));
  NORVO_TRY(flip_first_bit(*object));
  // Shown before the state holding the flipped bit is saved, which is the change.
  ctx.out << flipped_line(id, std::nullopt);
  NORVO_TRY(flush_report(ctx));
  NORVO_TRY(session.save());
  return Exit{0};
}

}  // namespace norvobackup::cli
