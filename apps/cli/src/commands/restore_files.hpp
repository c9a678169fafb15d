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
#include <vector>

#include "norvo/base/result.hpp"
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
// named like any other; write_restored_files refuses it first.
std::vector<std::string> restored_file_names(const std::vector<RestoredObject>& restored,
                                             std::size_t name_limit);

// Writes every restored object's plaintext into `dir`, in order, printing "  wrote {}" after
// each file. A label holding a NUL byte (no file can be named by it) is refused before anything
// is created, and so is a `dir` reached through a symbolic link of another user (path_to_write's
// refusal). Then `dir` and its missing parents are created with mode 0700 ("failed to create
// {}: {}"), every file name is decided (restored_file_names, under the limit of `dir`'s file
// system), and each file is written ("failed to write {}: {}"): to a new temporary file in `dir`
// (mode 0600, ".restore-" plus a fresh UUID plus ".tmp"), which is then renamed over the name,
// so whatever lay there before is replaced, never written through. A symbolic link at the name
// is refused rather than replaced. The files are not flushed to stable storage. Files written
// before a failure stay; the failing file's temporary is removed.
norvo::Result<void, std::string> write_restored_files(std::ostream& out,
                                                      const std::filesystem::path& dir,
                                                      const std::vector<RestoredObject>& restored);

// The steps of write_restored_files, for a restore whose plaintexts are not all held at once.
// First, with the objects in order (their plaintexts not looked at): a label holding a NUL byte
// refused, `dir` created and every file name decided, as write_restored_files does before it
// writes a file; returns the names.
norvo::Result<std::vector<std::string>, std::string> prepare_restored_files(
    const std::filesystem::path& dir, const std::vector<RestoredObject>& objects);
// Then, part after part in order: writes `restored` (the next objects of the restore, with
// their plaintexts) under `names` (their names, from prepare_restored_files) as
// write_restored_files writes them, printing "  wrote {}" after each; the first file that
// fails ends the call, the files before it written.
norvo::Result<void, std::string> install_restored_files(
    std::ostream& out, const std::filesystem::path& dir, std::span<const std::string> names,
    const std::vector<RestoredObject>& restored);

}  // namespace norvobackup::cli
