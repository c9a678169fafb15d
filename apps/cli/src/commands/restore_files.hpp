// The files of a restore that writes plaintext: one file per restored object directly inside the
// output directory, named by the object's sanitised path label, or by its id when it has none.
// Every object of the restore gets a file of its own: a name that is taken, too long or no file
// name at all is replaced by one made from it and the object's id.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvo/os/directory.hpp"
#include "norvobackup/engine/restore.hpp"

namespace norvobackup::cli {

// Every '/' and '\' becomes '_', then every leading '_' goes; nothing else changes, and the
// result may be empty.
std::string sanitize_file_name(std::string_view label);

// The file name of each restored object, in order: all distinct, none longer than `name_limit`
// bytes, none empty, "." or "..". An object's wanted name is sanitize_file_name of its label, or
// its object id's text when it has none. An object keeps its wanted name when that is a file
// name within the limit that no earlier object wants. Each other object, in order, gets its
// wanted name (nothing in place of an empty name, "." or "..") cut to whole characters, followed
// by "~" and its object id, the cut leaving room for that suffix; when that name is taken too,
// "~2", "~3" and so on are added after the id until it is free. A label holding a NUL byte is
// named like any other; RestoredFiles::create refuses it first.
std::vector<std::string> restored_file_names(std::span<const RestoredRecord> records,
                                             std::size_t name_limit);

// The files of one restore, written into a directory part after part, in the restore's order.
class RestoredFiles {
 public:
  // Readies the files of `records` (every object of the restore, in order) in `dir`, writing
  // none: a label holding a NUL byte (no file can be named by it) is refused before anything is
  // created, and so is a `dir` reached through a symbolic link of another user ("refusing to
  // follow {link}: ..."); then `dir` and its missing parents are created with mode 0700 ("failed to
  // create
  // {}: {}") and `dir` is held open, and every file name is decided (restored_file_names, under
  // the limit of `dir`'s file system). The lines of write go to `out`.
  static norvo::Result<RestoredFiles, std::string> create(std::ostream& out,
                                                          std::filesystem::path dir,
                                                          std::span<const RestoredRecord> records);

  // Writes the plaintexts of the next objects of the restore, in order, each under its name,
  // printing "  wrote {}" after each file ("failed to write {}: {}"): to a new temporary file in
  // the directory (mode 0600, ".restore-" plus a fresh UUID plus ".tmp"), which is then renamed
  // over the name, so whatever lay there before is replaced, never written through. Both go
  // through the directory held open since create. A symbolic link at the name is refused rather
  // than replaced. The files are not flushed to stable storage. The first file that fails ends
  // the call: the files before it stay, and its temporary is removed.
  norvo::Result<void, std::string> write(std::span<const RestoredObject> objects);

 private:
  RestoredFiles(std::ostream& out, std::filesystem::path dir, norvo::os::Directory held,
                std::vector<std::string> names)
      : out_(&out), dir_(std::move(dir)), held_(std::move(held)), names_(std::move(names)) {}

  std::ostream* out_;
  std::filesystem::path dir_;       // as given, for the lines and messages
  norvo::os::Directory held_;       // opened once, where every file goes
  std::vector<std::string> names_;  // of every object, in order
  std::size_t written_ = 0;         // the objects written so far
};

}  // namespace norvobackup::cli
