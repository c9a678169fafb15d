// StorageError: the five ways the local-filesystem storage target fails, each with its fixed
// message (which a batch put that could not undo all it did extends with a count of what it left).
// The control plane shows the message and tells a missing object (NotFound) apart from every
// other failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "norvo/os/system_error.hpp"
#include "norvocore/contracts/ids.hpp"

namespace norvobackup {

class StorageError {
 public:
  enum class Kind : std::uint8_t { NotFound, Undecodable, IdentityMismatch, Io, ProbeMismatch };

  // The object file of `id` does not exist.
  static StorageError not_found(const norvocore::ObjectId& id);
  // The object file of `id` holds bytes that do not decode as one stored object.
  static StorageError undecodable(const norvocore::ObjectId& id);
  // The object file of `id` decodes as a stored object of another id.
  static StorageError identity_mismatch(const norvocore::ObjectId& id);
  // An input/output step failed: `op` names the step in fixed words ("create temp file"), `path`
  // the file or directory it worked on (its display text is taken at once), `source` the system
  // error.
  static StorageError io(std::string_view op, const std::filesystem::path& path,
                         norvo::os::OsError source);
  // The probe file read back other bytes than were written.
  static StorageError probe_mismatch();

  // This failure of a batch put (an Io failure), told together with what undoing the rest of
  // the batch could not undo: `count` object files stored after the failed object that could not
  // be removed again from the target directory `root`, the first of them for `reason`.
  StorageError with_unremoved(std::size_t count, const std::filesystem::path& root,
                              const norvo::os::OsError& reason) &&;

  Kind kind() const noexcept { return kind_; }
  // The operation words and path of an Io failure (empty for the other kinds).
  const std::string& op() const noexcept { return op_; }
  const std::string& path() const noexcept { return path_; }

  // The message of the kind, then, after a batch put whose undoing failed, "; {count} object
  // file(s) stored after it could not be removed from {root}: {reason}".
  std::string message() const;

 private:
  // The message of the kind alone.
  std::string kind_message() const;

  StorageError(Kind kind, std::string id_text, std::string op, std::string path,
               norvo::os::OsError source)
      : kind_(kind),
        id_text_(std::move(id_text)),
        op_(std::move(op)),
        path_(std::move(path)),
        source_(std::move(source)) {}

  Kind kind_;
  std::string id_text_;
  std::string op_;
  std::string path_;
  norvo::os::OsError source_;
  std::string unremoved_;  // the clause of with_unremoved, empty without it
};

}  // namespace norvobackup
