// The files of a restore that writes plaintext: one file per restored object directly inside the
// output directory, named by the object's sanitised path label, or by its id when it has none.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/result.hpp"
#include "norvobackup/engine/restore.hpp"

namespace norvobackup::cli {

// Every '/' and '\' becomes '_', then every leading '_' goes; nothing else changes, and the
// result may be empty.
std::string sanitize_file_name(std::string_view label);

// One restored object and the file name it is written under.
struct PlannedFile {
  const RestoredObject* object;
  std::string name;
};

// The file name of every restored object, in order. Refused, before anything is written, when
// a label holds a NUL byte (no file can be named by it) or when two objects would be written
// to one file (the later would destroy the earlier's plaintext).
norvo::Result<std::vector<PlannedFile>, std::string> plan_files(
    const std::vector<RestoredObject>& restored);

// Writes every restored object's plaintext into `dir`, in order, printing "  wrote {}" after
// each file. First the names are planned (the refusals of plan_files), then `dir` and its
// missing parents are created with mode 0700 ("failed to create {}: {}"), then each file is
// written whole with mode 0600, never through a symbolic link at its own name ("failed to write
// {}: {}"); files written before a failure stay.
norvo::Result<void, std::string> write_restored_files(std::ostream& out,
                                                      const std::filesystem::path& dir,
                                                      const std::vector<RestoredObject>& restored);

}  // namespace norvobackup::cli
