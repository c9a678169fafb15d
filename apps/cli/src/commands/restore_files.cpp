#include "commands/restore_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <ostream>
#include <span>
#include <system_error>

#include "common/errors.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/system_error.hpp"
#include "norvo/text/debug_str.hpp"

namespace norvobackup::cli {
namespace {

// Creates `dir` and its missing parents, each new one with mode 0700.
norvo::Result<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return norvo::fail(fmt::format("failed to create {}: {}", display_path(dir),
                                     norvo::os::OsError::last().message()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return norvo::fail(fmt::format("failed to create {}: {}", display_path(dir),
                                   norvo::os::OsError::last().message()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return norvo::fail(fmt::format("failed to create {}: {}", display_path(dir),
                                   norvo::os::OsError::from_errno(EEXIST).message()));
  }
  return {};
}

// Writes `bytes` as the whole content of `target` with mode 0600, never through a symbolic
// link at the last path component.
norvo::Result<void, std::string> write_restored_file(const std::filesystem::path& target,
                                                     std::span<const std::uint8_t> bytes) {
  const auto failed = [&](const std::string& why) {
    return norvo::fail(fmt::format("failed to write {}: {}", display_path(target), why));
  };
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return failed("it is a symbolic link; refusing to write plaintext through it");
    }
    return failed(norvo::os::OsError::from_errno(err).message());
  }
  norvo::os::FileHandle file(fd);
  // A file that existed keeps its mode when truncated; plaintext is for the owner alone.
  if (::fchmod(fd, 0600) != 0) return failed(norvo::os::OsError::last().message());
  if (auto written = norvo::os::write_all(fd, bytes); !written) {
    return failed(written.error().message());
  }
  return {};
}

}  // namespace

std::string sanitize_file_name(std::string_view label) {
  // '/' and '\' are ASCII, so they never occur inside a multi-byte character: replacing bytes
  // replaces characters.
  std::string name(label);
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  const std::size_t first = name.find_first_not_of('_');
  return first == std::string::npos ? std::string() : name.substr(first);
}

norvo::Result<std::vector<PlannedFile>, std::string> plan_files(
    const std::vector<RestoredObject>& restored) {
  std::vector<PlannedFile> plan;
  plan.reserve(restored.size());
  std::map<std::string, const RestoredObject*> taken;
  for (const RestoredObject& object : restored) {
    std::string name;
    if (object.path) {
      if (object.path->find('\0') != std::string::npos) {
        return norvo::fail(fmt::format(
            "object {} has a path label holding a NUL byte, which cannot name a file; nothing "
            "was written",
            object.object_id.to_string()));
      }
      name = sanitize_file_name(*object.path);
    } else {
      name = object.object_id.to_string();
    }
    const auto [it, inserted] = taken.emplace(name, &object);
    if (!inserted) {
      return norvo::fail(fmt::format(
          "objects {} and {} would both be restored to the file name {}, one overwriting the "
          "other; nothing was written",
          it->second->object_id.to_string(), object.object_id.to_string(),
          norvo::text::debug_str(name)));
    }
    plan.push_back(PlannedFile{&object, std::move(name)});
  }
  return plan;
}

norvo::Result<void, std::string> write_restored_files(std::ostream& out,
                                                      const std::filesystem::path& dir,
                                                      const std::vector<RestoredObject>& restored) {
  NORVO_ASSIGN_OR_RETURN(const std::vector<PlannedFile> plan, plan_files(restored));
  NORVO_TRY(create_private_dirs(dir));
  for (const PlannedFile& file : plan) {
    const std::filesystem::path target = dir / file.name;
    NORVO_TRY(write_restored_file(target, file.object->plaintext.expose()));
    out << fmt::format("  wrote {}\n", display_path(target));
  }
  return {};
}

}  // namespace norvobackup::cli
