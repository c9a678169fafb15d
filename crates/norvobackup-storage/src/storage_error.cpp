#include "norvobackup/storage/storage_error.hpp"

#include <cstddef>
#include <string>

#include "norvo/os/display_path.hpp"

namespace norvobackup {

StorageError StorageError::not_found(const norvocore::ObjectId& id) {
  return StorageError(Kind::NotFound, id.to_string(), {}, {}, norvo::os::OsError::custom({}));
}

StorageError StorageError::undecodable(const norvocore::ObjectId& id) {
  return StorageError(Kind::Undecodable, id.to_string(), {}, {}, norvo::os::OsError::custom({}));
}

StorageError StorageError::identity_mismatch(const norvocore::ObjectId& id) {
  return StorageError(Kind::IdentityMismatch, id.to_string(), {}, {},
                      norvo::os::OsError::custom({}));
}

StorageError StorageError::io(std::string_view op, const std::filesystem::path& path,
                              norvo::os::OsError source) {
  return StorageError(Kind::Io, {}, std::string(op), norvo::os::display_path(path),
                      std::move(source));
}

StorageError StorageError::probe_mismatch() {
  return StorageError(Kind::ProbeMismatch, {}, {}, {}, norvo::os::OsError::custom({}));
}

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "object " + id_text_ + " not found on this target";
    case Kind::Undecodable:
      return "object " + id_text_ +
             " is corrupt on this target: stored bytes do not decode as a stored object";
    case Kind::IdentityMismatch:
      return "object " + id_text_ +
             " is corrupt on this target: on-disk contents identify as a different object";
    case Kind::Io:
      return "failed to " + op_ + " at " + path_ + ": " + source_.message();
    case Kind::ProbeMismatch:
      return "target probe failed: wrote a probe payload but read back different bytes";
  }
  return {};
}

}  // namespace norvobackup
