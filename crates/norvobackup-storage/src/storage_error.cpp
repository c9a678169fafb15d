/*
 * Builds a StorageError for each kind of storage failure and turns it into text. Each factory
 * fills only the fields its kind's sentence uses: the id text for the three object kinds, the
 * step, display path and OS error for Io, and none for ProbeMismatch. message() adds any note from
 * with_unremoved after that sentence, so the note follows whichever failure it was attached to.
 */
#include "norvobackup/storage/storage_error.hpp"

#include <cstddef>
#include <string>
#include <utility>

#include "norvo/os/display_path.hpp"

namespace norvobackup {

StorageError StorageError::not_found(const norvocore::ObjectId& id) {
  // The empty custom OsError only fills the source slot; kind_message reads source_ for Io alone.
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

// Replaces any earlier note rather than adding to it. For example, count 2, root /t and reason "Is
// a directory (os error 21)" give "; 2 object file(s) stored after it could not be removed from
// /t: Is a directory (os error 21)".
StorageError StorageError::with_unremoved(std::size_t count, const std::filesystem::path& root,
                                          const norvo::os::OsError& reason) && {
  unremoved_ = "; " + std::to_string(count) + " object file(s) stored after it could not be " +
               "removed from " + norvo::os::display_path(root) + ": " + reason.message();
  return std::move(*this);
}

std::string StorageError::message() const {
  std::string text = kind_message();
  text += unremoved_;
  return text;
}

std::string StorageError::kind_message() const {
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
  // Reached only when kind_ holds a value outside the listed kinds, which gives empty text.
  return {};
}

}  // namespace norvobackup
