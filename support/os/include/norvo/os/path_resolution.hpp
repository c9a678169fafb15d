// The symbolic links on the way to a file: following them as the system would, freeing a path of
// them before something is made there, and recognising a path that names one of the process's
// own descriptors. Every walk of links in this library is here.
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
  // the way fails (resolve_for_writing). For a path this process was given.
  OwnOrRoot,
  // Any, as the system follows them: for a path that whoever could make such a link may name
  // directly anyway, so that a link adds nothing (a backup target's directory, which the state
  // file records).
  Any,
};

// The path a write to `path` lands on: `path` itself, or, when it is a symbolic link (or a chain
// of them), the path it finally names. A link cycle fails with ELOOP. Every link is followed,
// whoever it belongs to: for a path this process was given to create, lock or replace a file at,
// resolve_for_writing.
Result<std::filesystem::path, OsError> resolve_symlinks(const std::filesystem::path& path);

// A symbolic link that resolve_for_writing does not follow: the link, named as the walk met it
// (inside the target of an earlier link, it is named within that target), and its owner.
struct ForeignLink {
  std::filesystem::path link;
  uid_t owner;
};

// "refusing to follow {link}: it is a symbolic link that belongs to another user (uid {owner})",
// the link in its display form.
std::string foreign_link_message(const ForeignLink& link);

// Why resolve_for_writing gives no path: a symbolic link on the way that belongs to another user,
// or the system's error while it examined the way.
class WritePathError {
 public:
  explicit WritePathError(ForeignLink link) : link_(std::move(link)) {}
  explicit WritePathError(OsError error) : error_(std::move(error)) {}

  // The link refused, when that is the failure.
  const std::optional<ForeignLink>& foreign_link() const noexcept { return link_; }
  // The failure as an OsError: the system's, or the refusal in words of this system's own
  // (foreign_link_message).
  OsError os_error() const;
  std::string message() const { return os_error().message(); }

 private:
  std::optional<ForeignLink> link_;
  OsError error_ = OsError::from_errno(0);
};

// The path at which a file is created, locked or replaced, for a path this process was given:
// `path` with every symbolic link on the way to it replaced by what the link names, so that the
// system meets no link when it walks the result. The way is every directory of the path, the
// links inside the targets of links, and the final name itself when `follow_final` (when it is
// not, a link at the final name is left there, to be replaced or refused, never followed).
//
// A link is followed only when it belongs to this process's effective user or to root. One that
// belongs to anyone else ends the walk with ForeignLink, before anything is created: otherwise
// whoever may write a directory on the way could have a process run by root (a `sudo` command on
// a user's files) create, lock or replace a file anywhere, such as an empty /etc/nologin, which
// stops every login but root's.
//
// A path on which no link lies comes back as it is, byte for byte. A name that does not exist
// ends the walk, and it and the names after it are kept as they are (what is created there is
// created by this process); so is a name that cannot be examined, whose error the write that
// follows reports. "." and ".." are kept as they are, after what the links before them named, as
// the system reads them. More links than the system follows in one walk fail with ELOOP.
//
// The result names what the path names only while nobody changes the way: who may rename a
// directory on it may put a link in its place afterwards. So what is made there is made in a
// directory opened once through the result with the system refusing every link on the way
// (Directory), and everything done to the file after that goes through that directory.
Result<std::filesystem::path, WritePathError> resolve_for_writing(const std::filesystem::path& path,
                                                                  bool follow_final = true);

// The number of the descriptor `path` names, when it names one of this process's descriptors by
// what it is: an entry of a directory of the process's descriptors (/dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/<own pid>/fd/N), reached directly or through symbolic links
// (/dev/stdout, /dev/stderr, a link of one's own to any of these). The number is that of the
// entry's name, whether or not such a descriptor is open. Nothing otherwise: a path that names
// the same file as a descriptor does is not a descriptor. The directories of descriptors are
// recognised by what they resolve to; that is the one part that differs between systems.
std::optional<int> descriptor_named_by(const std::filesystem::path& path);

namespace internal {

// What resolve_for_writing learns on its walk, for the code of this library that makes
// directories on the way.
struct WritePath {
  std::filesystem::path path;  // what resolve_for_writing gives
  // The walk ended at a name that does not exist and that the text of a symbolic link named: a
  // dangling link lies on the way, and what is made at the result would be made where it points.
  bool dangling_link = false;
};

// resolve_for_writing, with what it met at the end of its walk.
Result<WritePath, WritePathError> resolve_way(const std::filesystem::path& path, bool follow_final);

}  // namespace internal

}  // namespace norvo::os
