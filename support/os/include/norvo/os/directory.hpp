// A directory held open, so that what is made, replaced, removed and flushed in it by name stays
// in the directory that was examined, whatever becomes of the path it was opened by: whoever may
// rename a directory on that path can put a symbolic link in its place at any moment, and a
// second walk of the path would follow it. Creating directories with their parents is here too.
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

class Directory {
 public:
  Directory() noexcept = default;
  Directory(Directory&&) noexcept = default;
  Directory& operator=(Directory&&) noexcept = default;

  // Opens the directory at `path` (empty: the working directory). With Links::OwnOrRoot the
  // symbolic links on the way are those resolve_for_writing follows (one of another user fails
  // with its refusal, before anything is opened), and the directory is then opened through the
  // path it gives with the system refusing every link on the way, so that a directory replaced by
  // a link meanwhile fails with ELOOP; with Links::Any every link is followed. Fails with the
  // system's error when there is no directory there (ENOENT, ENOTDIR).
  static Result<Directory, WritePathError> open(const std::filesystem::path& path,
                                                Links links = Links::OwnOrRoot);

  // Creates the directory `path` and every missing parent (each new one with `mode` before the
  // umask), and opens it. An existing directory, or a symbolic link to one that may be followed,
  // is accepted. Anything else that exists at `path` (a file, a dangling link) fails with the
  // system's file-exists error (EEXIST), and anything but a directory on the way with its
  // not-a-directory error (ENOTDIR). With Links::OwnOrRoot a symbolic link of another user on the
  // way, the last name included, fails with resolve_for_writing's refusal (nothing is created),
  // and the path it gives is walked a directory at a time, each made and opened in its parent
  // held open, never through a link: a link put in place of a directory meanwhile fails with
  // ELOOP. `made`, when given, receives the directories this call made, the outermost first.
  static Result<Directory, WritePathError> create(const std::filesystem::path& path,
                                                  unsigned mode = kDefaultDirMode,
                                                  Links links = Links::OwnOrRoot,
                                                  std::vector<MadeDirectory>* made = nullptr);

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
  // The longest file name, in bytes, its file system takes (kFallbackFileNameLimit when the
  // system cannot tell).
  std::size_t name_limit() const noexcept;

 private:
  Directory(FileHandle handle, std::filesystem::path path, bool readable) noexcept
      : handle_(std::move(handle)), path_(std::move(path)), readable_(readable) {}

  FileHandle handle_;
  std::filesystem::path path_;
  // Opened for reading; otherwise (a directory this process may not read) only to be walked and
  // made in.
  bool readable_ = false;
};

// A directory that Directory::create made: its parent, held open, and its name there, so that it
// can be removed again where it was made.
struct MadeDirectory {
  Directory parent;
  std::string name;
};

// The longest file name when the system cannot tell.
inline constexpr std::size_t kFallbackFileNameLimit = 255;

// Creates `path` and every missing parent as Directory::create does, without keeping it open.
// With Links::Any each missing directory is made by name, as the system follows the links.
Result<void, OsError> create_dir_all(const std::filesystem::path& path,
                                     unsigned mode = kDefaultDirMode,
                                     Links links = Links::OwnOrRoot);

}  // namespace norvo::os
