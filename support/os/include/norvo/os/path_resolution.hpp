// Which symbolic links a walk to a file this process creates, locks or replaces may follow, and
// the words of its refusal of the others. The walk itself, which holds every directory it passes
// open, is Place::find and Directory::open (directory.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "norvo/base/result.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

// The symbolic links that a path this process creates, locks or replaces a file at may lead
// through.
enum class Links : std::uint8_t {
  // Only those that belong to this process's effective user or to root: one of anyone else on
  // the way fails. For a path this process was given. Otherwise whoever may write a directory on
  // the way could have a process run by root (a `sudo` command on a user's files) create, lock or
  // replace a file anywhere, such as an empty /etc/nologin, which stops every login but root's.
  OwnOrRoot,
  // Any, as the system follows them: for a path that whoever could make such a link may name
  // directly anyway, so that a link adds nothing (a backup target's directory, which the state
  // file records).
  Any,
  // None at all, and the way only through directories that nobody but root and this process's
  // effective user can change (each belongs to one of them, and its group and others may not
  // write it, unless it has the sticky bit, as /tmp has, which keeps each name to the user who
  // made it): for an absolute path to a place whose contents no other user may open, replace or
  // hold. A link on the way fails (ELOOP), and so does such a directory, named ("{directory}:
  // another user may change what it holds").
  Private,
};

// A symbolic link that a walk with Links::OwnOrRoot does not follow: the link, named as the walk
// met it (inside the target of an earlier link, it is named within that target), and its owner.
struct ForeignLink {
  std::filesystem::path link;
  uid_t owner;
};

// "refusing to follow {link}: it is a symbolic link that belongs to another user (uid {owner})",
// the link in its display form.
std::string foreign_link_message(const ForeignLink& link);

// Why a walk gives no place: a symbolic link on the way that belongs to another user, or the
// system's error while it walked.
class WritePathError {
 public:
  explicit WritePathError(ForeignLink link) : link_(std::move(link)) {}
  explicit WritePathError(OsError error, bool at_final_name = false)
      : error_(std::move(error)), at_final_name_(at_final_name) {}

  // The link refused, when that is the failure.
  const std::optional<ForeignLink>& foreign_link() const noexcept { return link_; }
  // The failure as an OsError: the system's, or the refusal in words of this system's own
  // (foreign_link_message).
  OsError os_error() const;
  std::string message() const { return os_error().message(); }
  // The system's error came from the final name itself (following its links), not from the way
  // to the directory it lies in.
  bool at_final_name() const noexcept { return at_final_name_; }

 private:
  std::optional<ForeignLink> link_;
  OsError error_ = OsError::from_errno(0);
  bool at_final_name_ = false;
};

}  // namespace norvo::os
