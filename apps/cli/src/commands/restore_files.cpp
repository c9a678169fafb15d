#include "commands/restore_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <unordered_set>
#include <utility>

#include "common/errors.hpp"
#include "norvo/base/parallel.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/memory_limit.hpp"
#include "norvocore/contracts/ids.hpp"

namespace norvobackup::cli {
namespace {

// What a name made for an object ends with: "~" and its object id, and from the second try on
// "~" and the try's number.
// Built by appending: g++ 12 warns (-Wrestrict) about the copies of prepending to a std::string.
std::string id_suffix(const RestoredRecord& record, int attempt) {
  std::string suffix = "~";
  suffix.append(record.object_id.to_string());
  if (attempt > 1) suffix.append("~").append(std::to_string(attempt));
  return suffix;
}

// The longest prefix of `name` of at most `limit` bytes that ends between two characters.
std::string_view whole_characters(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::size_t end = limit;
  // A UTF-8 continuation byte (10xxxxxx) lies inside a character: cut before that character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// Whether `name` can name a file of its own within `limit` bytes.
bool usable_as_is(const std::string& name, std::size_t limit) {
  return !name.empty() && name != "." && name != ".." && name.size() <= limit;
}

// A label holding a NUL byte can name no file: refused before anything is created.
norvo::Result<void, std::string> refuse_unnameable_labels(std::span<const RestoredRecord> records) {
  for (const RestoredRecord& record : records) {
    if (record.path && record.path->find('\0') != std::string::npos) {
      return norvo::fail(fmt::format(
          "object {} has a path label holding a NUL byte, which cannot name a file; nothing "
          "was written",
          record.object_id.to_string()));
    }
  }
  return {};
}

// Why plaintext must not go to the entry `name` of `dir`: a symbolic link there would be replaced
// harmlessly, but someone put it there to have plaintext written elsewhere, so that is said
// instead.
std::optional<std::string> refusal(const norvo::os::Directory& dir, const std::string& name) {
  if (const auto st = dir.entry_status(name); st && S_ISLNK(st->st_mode)) {
    return "it is a symbolic link; refusing to write plaintext through it";
  }
  return std::nullopt;
}

// Writes `plaintext` to a new temporary file in `dir` and, in its turn, renames it over the
// entry `name`. On failure returns the reason: a symbolic link at the name whatever else failed,
// else the system's error.
std::optional<std::string> install_file(const norvo::os::Directory& dir, const std::string& name,
                                        std::span<const std::uint8_t> plaintext,
                                        norvo::CommitTurn& turn, std::size_t unflushed_limit) {
  norvo::os::AtomicWriteOptions options{
      .mode = norvo::os::kPrivateFileMode,
      .flush = false,
      .unflushed_limit = unflushed_limit,
      .temporary_name = [] { return ".restore-" + norvocore::Uuid::new_v4().to_string() + ".tmp"; },
  };
  std::optional<std::string> refused;
  options.before_install = [&]() -> norvo::Result<void, norvo::os::OsError> {
    if (!turn.wait()) return norvo::fail(norvo::os::OsError::custom("not written"));
    refused = refusal(dir, name);
    if (refused) return norvo::fail(norvo::os::OsError::custom(*refused));
    return {};
  };
  auto write = norvo::os::write_file_atomic(dir, name, plaintext, options);
  if (write) return std::nullopt;
  if (!refused) refused = refusal(dir, name);
  return refused ? *refused : write.error().message();
}

// Puts every file in place, in order, stopping at the first that fails; returns how many are in
// place, and the failing file's reason in its slot of `errors`.
//
// Plaintext goes only into a file this process has just created; the rename then replaces
// whatever held the name (a file of another owner, a hard link, a FIFO), never writing through
// it. The files are not flushed: a restore is simply run again after a power loss, and a flush
// per file would dominate the restore of many small files.
//
// The temporary files are written on a few threads, but each is renamed into place only in its
// turn, once every file before it is in place: when one fails, the files before it are written,
// no file after it is (their temporary files are removed), and its error is the one reported, as
// writing them one after another would have it. Memory running out on any thread ends the
// restore the same way at that file.
//
// In a memory control group, whose limit the page cache of these files counts against, the
// threads share the group's allowance for written data that the disk does not hold yet
// (norvo::os::current_unflushed_share): each file keeps its part of it, and has it all on
// the disk before it is renamed. Elsewhere the files are written at the system's own pace.
std::size_t install_files(const norvo::os::Directory& dir, std::span<const std::string> names,
                          std::span<const RestoredObject> restored,
                          std::vector<std::string>& errors) {
  const std::size_t threads = norvo::parallel_threads(restored.size());
  // Each thread's share of the allowance; 0, no bound, where no group's limit binds.
  const std::size_t unflushed_limit = norvo::os::current_unflushed_share(threads);
  return norvo::commit_in_order(restored.size(), threads, [&](norvo::CommitTurn& turn) {
    const std::size_t i = turn.index();
    // Each slot of `errors` is written by its file's thread only.
    auto failed =
        install_file(dir, names[i], restored[i].plaintext.expose(), turn, unflushed_limit);
    if (failed) errors[i] = std::move(*failed);
    return !failed;
  });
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

std::vector<std::string> restored_file_names(std::span<const RestoredRecord> records,
                                             std::size_t name_limit) {
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const RestoredRecord& record : records) {
    names.push_back(record.path ? sanitize_file_name(*record.path) : record.object_id.to_string());
  }
  // First every name that can stay as it is, the earliest object winning; only then the names
  // made for the others, so that a made name never displaces a name that needed no change.
  std::unordered_set<std::string> taken;
  std::vector<bool> kept(names.size(), false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    kept[i] = usable_as_is(names[i], name_limit) && taken.insert(names[i]).second;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (kept[i]) continue;
    const std::string_view stem =
        names[i] == "." || names[i] == ".." ? std::string_view() : std::string_view(names[i]);
    // Each attempt's suffix differs from every earlier one, so this ends once the attempts
    // outnumber the names taken.
    for (int attempt = 1;; ++attempt) {
      const std::string suffix = id_suffix(records[i], attempt);
      const std::size_t room = name_limit > suffix.size() ? name_limit - suffix.size() : 0;
      std::string name = std::string(whole_characters(stem, room)) + suffix;
      if (taken.insert(name).second) {
        names[i] = std::move(name);
        break;
      }
    }
  }
  return names;
}

norvo::Result<RestoredFiles, std::string> RestoredFiles::create(
    std::ostream& out, std::filesystem::path dir, std::span<const RestoredRecord> records) {
  NORVO_TRY(refuse_unnameable_labels(records));
  // The directory is walked once, made (or found) and held open: every file goes into it,
  // whatever becomes of the path meanwhile. Plaintext never goes into a directory reached through
  // a symbolic link of another user: that is refused in the words every command refuses it in.
  auto held = norvo::os::Directory::create(dir, norvo::os::kPrivateDirMode);
  if (!held) {
    if (held.error().foreign_link()) return norvo::fail(held.error().message());
    return norvo::fail(
        fmt::format("failed to create {}: {}", display_path(dir), held.error().message()));
  }
  std::vector<std::string> names = restored_file_names(records, held->name_limit());
  return RestoredFiles(out, std::move(dir), std::move(*held), std::move(names));
}

norvo::Result<void, std::string> RestoredFiles::write(std::span<const RestoredObject> objects) {
  const std::span<const std::string> names = std::span(names_).subspan(written_, objects.size());
  std::vector<std::string> errors(objects.size());
  const std::size_t installed = install_files(held_, names, objects, errors);
  written_ += installed;
  for (std::size_t i = 0; i < installed; ++i) {
    *out_ << fmt::format("  wrote {}\n", display_path(dir_ / names[i]));
  }
  if (installed < objects.size()) {
    return norvo::fail(fmt::format("failed to write {}: {}", display_path(dir_ / names[installed]),
                                   errors[installed]));
  }
  return {};
}

}  // namespace norvobackup::cli
