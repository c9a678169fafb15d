// Directories held open, and the one walk from a path to them. Whoever may rename a directory on
// a path can put a symbolic link in its place at any moment, and a second walk of the path would
// follow it; so a path is walked once, a name at a time, each name opened in the directory held
// before it with no link followed by the system, and what the walk ends at is held open. From
// then on everything is done through that directory: what is made, read, locked, replaced,
// removed and flushed in it by name stays in the directory that was examined, whatever becomes
// of the path. Creating directories with their parents is here too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/os/file_handle.hpp"
#include "norvo/os/path_resolution.hpp"
#include "norvo/os/system_error.hpp"

namespace norvo::os {

struct MadeDirectory;

// Whether `a` and `b` (the metadata of two names or descriptors) describe one file: the same
// device and inode.
inline bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class Directory {
 public:
  Directory() noexcept = default;
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

  // Opens the directory at `path` (empty: the working directory). With Links::OwnOrRoot the path
  // is walked a name at a time (Place::find's walk): a symbolic link of the process's own user or
  // of root on the way is followed, one of another user fails with its refusal, and a link put in
  // place of a directory after it was looked at is never followed (it fails, ELOOP or the
  // refusal). With Links::Any the system opens the path, following every link. Fails with the
  // system's error when there is no directory there (ENOENT, ENOTDIR).
  static Result<Directory, WritePathError> open(const std::filesystem::path& path,
                                                Links links = Links::OwnOrRoot);

  // Creates the directory `path` and every missing parent (each new one with `mode` before the
  // umask), and opens it. An existing directory, or a symbolic link to one that may be followed,
  // is accepted. Anything else that exists at `path` (a file, a dangling link) fails with the
  // system's file-exists error (EEXIST), and anything but a directory on the way with its
  // not-a-directory error (ENOTDIR). With Links::OwnOrRoot the path is walked as by open, and
  // each missing directory is made and opened in its parent held open, never through a link: a
  // symbolic link of another user on the way, the last name included, fails with its refusal
  // before anything is made. `made`, when given, receives the directories this call made, the
  // outermost first.
  // With Links::Private (an absolute path whose "." and ".." are refused) only the last name may
  // be missing: a missing directory before it fails (ENOENT).
  static Result<Directory, WritePathError> create(const std::filesystem::path& path,
                                                  unsigned mode = kDefaultDirMode,
                                                  Links links = Links::OwnOrRoot,
                                                  std::vector<MadeDirectory>* made = nullptr);

  // Opens its entry `name` as a directory, never through a symbolic link at the name (ELOOP), for
  // reading where this process may read it.
  Result<Directory, OsError> subdirectory(const std::string& name) const;

  bool is_open() const noexcept { return handle_.is_open(); }
  int fd() const noexcept { return handle_.fd(); }
  // Whether it was opened for reading: otherwise (a directory this process may not read) it can
  // only be walked and made in, and listing or flushing it opens it again for reading.
  bool readable() const noexcept { return readable_; }
  // The path it was opened at, free of the links that were followed: what messages name.
  const std::filesystem::path& path() const noexcept { return path_; }
  // The path of its entry `name`, for messages.
  std::filesystem::path entry_path(const std::string& name) const { return path_ / name; }

  // Opens its entry `name` as openat(2) does with `flags` (close-on-exec added; `mode` for a file
  // it creates), a symbolic link at the name never followed (ELOOP).
  Result<FileHandle, OsError> open_entry(const std::string& name, int flags, mode_t mode = 0) const;
  // The metadata of its entry `name`, of a symbolic link itself; nothing when there is none or it
  // cannot be examined.
  std::optional<struct stat> entry_status(const std::string& name) const;
  // Renames its entry `from` to `to`, replacing what `to` holds.
  Result<void, OsError> rename(const std::string& from, const std::string& to) const;
  // Renames its entry `from` over `to` only while `to` is still the file `expected` (its device
  // and inode, as a descriptor of it said): whatever else has taken the name since (a symbolic
  // link swapped in, another file) is left there, and the call fails (ELOOP for a link, "replaced
  // by another file while this one was written" otherwise) with `from` still holding what it
  // held. The file that was at `to` is removed. Where the system can exchange two names in one
  // step (renameat2 RENAME_EXCHANGE), `from` and `to` are exchanged once and what that exchange
  // displaced is looked at in `from`: the call succeeds only when it is the file expected, which
  // is then removed; anything else is exchanged back once and the call fails. Should another
  // party rename something over either name between the two exchanges, what `from` holds
  // afterwards may be theirs: the caller removes it only while it is still its own file (device
  // and inode). Elsewhere (a file system that cannot exchange names, or nothing at `to`), `to` is
  // looked at just before a plain rename.
  Result<void, OsError> rename_over(const std::string& from, const std::string& to,
                                    const struct stat& expected) const;
  // Renames its entry `from` to `to` when nothing exists at `to`; EEXIST otherwise.
  Result<void, OsError> rename_without_replacing(const std::string& from,
                                                 const std::string& to) const;
  // Removes its entry `name`, a file (or a link).
  Result<void, OsError> remove(const std::string& name) const;
  // Removes its entry `name`, an empty directory.
  Result<void, OsError> remove_directory(const std::string& name) const;
  // The names of its entries, "." and ".." left out, in the order the system gives them. Memory
  // running out is thrown as std::bad_alloc, as by any other allocation (std::filesystem's
  // directory iterators end the process instead).
  Result<std::vector<std::string>, OsError> entries() const;
  // Brings its entries to stable storage (full_flush). Fails as opening it for reading fails
  // when it was opened without read permission.
  Result<void, OsError> flush() const;
  // A new descriptor of it, open for reading (fails as opening it for reading fails): for a
  // listing whose position is nobody else's, or a flush of a directory held only to walk.
  Result<FileHandle, OsError> reopen_readable() const;
  // The longest file name, in bytes, its file system takes (kFallbackFileNameLimit when the
  // system cannot tell).
  std::size_t name_limit() const noexcept;
  // Whether only root and the user `self` can rename or replace what it holds: it belongs to one
  // of them, and its group and others may not write it, or it has the sticky bit (as /tmp has),
  // which keeps each name to the user who made it. False when it cannot be examined.
  bool changed_only_by(uid_t self) const noexcept;

 private:
  friend class Place;
  Directory(FileHandle handle, std::filesystem::path path, bool readable) noexcept
      : handle_(std::move(handle)), path_(std::move(path)), readable_(readable) {}
  // The directory `at` (AT_FDCWD: the working directory) that a walk reached, which `walked`
  // holds when it is open, shown as `shown`: opened again for reading where this process may read
  // it, else kept as the walk opened it, to be walked and made in.
  static Result<Directory, OsError> hold(FileHandle walked, int at, std::filesystem::path shown);

  FileHandle handle_;
  std::filesystem::path path_;
  // Opened for reading; otherwise (a directory this process may not read) only to be walked and
  // made in.
  bool readable_ = false;
};

// A directory that Directory::create or Place::make_directories made: its parent, held open, and
// its name there, so that it can be removed again where it was made.
struct MadeDirectory {
  Directory parent;
  std::string name;
};

// What Place::find is asked to tell.
struct PlaceOptions {
  // Whether a symbolic link at the final name is followed, as one on the way is (when it may be).
  // When not, a link there is the final name itself: to be replaced, or refused, never followed.
  bool follow_final = true;
  // Whether a path that names one of this process's own descriptors (/dev/stdout, /dev/fd/N,
  // /proc/self/fd/N, /proc/thread-self/fd/N, /proc/{own pid}/fd/N, directly or through links
  // that may be followed) is told apart: its number is then the place's descriptor, and the
  // link that the system keeps at such a name is not followed.
  bool descriptors = false;
  // The directories on the way are to be made where missing (make_directories): something other
  // than a directory where the final name's directory would be then exists already (EEXIST), as
  // Directory::create says of it, rather than not being a directory (ENOTDIR).
  bool directories_to_make = false;
};

// Where a path leads that this process creates, locks, reads back or replaces a file at: the
// directory its final name lies in, held open, and that name. Found by one walk of the path
// (find), the only look at it by name: the lock, the read, the owner and mode of what is there,
// the temporary file, the rename and the flush all go through the directory held.
class Place {
 public:
  Place(Place&&) noexcept = default;
  Place& operator=(Place&&) noexcept = default;

  // Walks `path` from the root or the working directory, a name at a time, each directory opened
  // in the one before it with no link followed by the system. A symbolic link met on the way
  // (and at the final name, when options.follow_final) is followed when it belongs to this
  // process's effective user or to root, by walking its text from where it lies; one of anyone
  // else ends the walk with ForeignLink, before anything is made. More links than the system
  // follows in one walk fail with ELOOP, a name on the way that is not a directory with ENOTDIR,
  // and one that cannot be opened with the system's error. A directory on the way that does not
  // exist ends the walk there: it and those after it are missing() (a name inside the text of a
  // dangling link included: see dangling()). "." and ".." are walked as the system walks them,
  // after what the links before them named. A final name that cannot be examined is kept: what
  // is done to it reports its own error.
  static Result<Place, WritePathError> find(const std::filesystem::path& path,
                                            const PlaceOptions& options = {});

  // The deepest directory the walk reached: the final name's own when nothing is missing.
  const Directory& directory() const noexcept { return dir_; }
  Directory take_directory() && noexcept { return std::move(dir_); }
  // The directories still to be made, in order, between directory() and the final name.
  const std::vector<std::string>& missing() const noexcept { return missing_; }
  bool complete() const noexcept { return missing_.empty(); }
  // The final name. With a trailing separator on the path it names a directory (directory_form).
  const std::string& name() const noexcept { return name_; }
  // The path ended with a separator: only a directory can be meant.
  bool directory_form() const noexcept { return directory_form_; }
  // The walk ended at a name that does not exist and that the text of a symbolic link named: a
  // dangling link lies on the way, and what is made here would be made where it points.
  bool dangling() const noexcept { return dangling_; }
  // The descriptor the path names, with options.descriptors.
  std::optional<int> descriptor() const noexcept { return descriptor_; }
  // The final name's path, free of the links that were followed: what messages name. A path on
  // which no link lies is kept as it was given.
  std::filesystem::path path() const;

  // Makes the missing directories, each with `mode` before the umask, in the one before it held
  // open, never through a link (one put there meanwhile fails, ELOOP); one made meanwhile by
  // someone else is taken. Afterwards directory() is the final name's own. `made`, when given,
  // receives those this call made, the outermost first.
  Result<void, WritePathError> make_directories(unsigned mode,
                                                std::vector<MadeDirectory>* made = nullptr);

 private:
  friend class Directory;
  struct Walk;
  Place() = default;
  // The walk of find, to a file's place (`to_file`: the last name is the final name, examined but
  // not entered) or to a directory (every name entered, none final), following the links
  // `links` lets it (OwnOrRoot or Private).
  static Result<Place, WritePathError> walk(const std::filesystem::path& path, bool to_file,
                                            const PlaceOptions& options,
                                            Links links = Links::OwnOrRoot);
  // Holds the directory the walk reached as dir_, shown as `shown`.
  Result<void, WritePathError> hold(Walk& walk, std::filesystem::path shown);

  Directory dir_;
  std::vector<std::string> missing_;
  std::string name_;
  // The final name's directory, as messages show it: the path as given where no link was
  // followed.
  std::filesystem::path shown_;
  bool followed_ = false;  // a link was followed on the way
  bool directory_form_ = false;
  bool dangling_ = false;
  std::optional<int> descriptor_;
};

// The longest file name when the system cannot tell.
inline constexpr std::size_t kFallbackFileNameLimit = 255;

// Creates `path` and every missing parent as Directory::create does, without keeping it open.
// With Links::Any each missing directory is made by name, as the system follows the links.
Result<void, OsError> create_dir_all(const std::filesystem::path& path,
                                     unsigned mode = kDefaultDirMode,
                                     Links links = Links::OwnOrRoot);

}  // namespace norvo::os
