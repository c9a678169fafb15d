#include "common/document.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "norvo/base/byte_view.hpp"
#include "norvo/text/utf8.hpp"

namespace norvobackup::cli {

std::function<norvo::Result<void, norvo::os::OsError>()> confirm_before_install(
    const SaveConfirmation& confirm, std::optional<std::string>& refused) {
  if (!confirm) return {};
  return [&confirm, &refused]() -> norvo::Result<void, norvo::os::OsError> {
    auto confirmed = confirm();
    if (confirmed) return {};
    refused = std::move(confirmed).error();
    return norvo::fail(norvo::os::OsError::custom(*refused));
  };
}

namespace {

// Keeps the whole-file read `bytes` in `out` when it is UTF-8 text.
norvo::Result<void, norvo::os::OsError> keep_text(
    norvo::Result<norvo::os::FileBytes, norvo::os::OsError> bytes, norvo::os::FileBytes& out) {
  if (!bytes) return norvo::fail(std::move(bytes).error());
  out = std::move(bytes).value();
  const std::string_view text = norvo::text_view(out);
  if (!norvo::text::is_valid_utf8(text)) {
    norvo::secure_wipe(out.data(), out.size());
    return norvo::fail(norvo::os::OsError::custom("stream did not contain valid UTF-8"));
  }
  return {};
}

}  // namespace

norvo::Result<void, norvo::os::OsError> read_text_file(const std::filesystem::path& path,
                                                       norvo::os::FileBytes& out) {
  return keep_text(norvo::os::read_file(path), out);
}

norvo::Result<void, norvo::os::OsError> read_text(const norvo::os::FileHandle& file,
                                                  norvo::os::FileBytes& out) {
  return keep_text(norvo::os::read_whole(file), out);
}

namespace {

// The atomic write of a document at `path` by `write`, given the options every document is
// written with, and its failure in the words of a document's.
template <class Write>
norvo::Result<void, std::string> write_document_with(const std::filesystem::path& path,
                                                     bool owner_only,
                                                     const SaveConfirmation& confirm,
                                                     const Write& write) {
  std::optional<std::string> refused;  // the confirmation's failure
  // A document rewritten by root in a user's directory stays the user's.
  const norvo::os::AtomicWriteOptions options{
      .mode = owner_only ? mode_t{0600} : mode_t{0666},
      .keep_existing_mode = !owner_only,
      .keep_existing_owner = true,
      .before_install = confirm_before_install(confirm, refused),
      .special_files_in_place = true,
  };
  std::string failed = write_failure_words("writing ", path);
  auto written = write(options);
  if (!written) {
    if (refused) return norvo::fail(std::move(*refused));
    return norvo::fail(with_reason(std::move(failed), written.error().os_error()));
  }
  return {};
}

}  // namespace

norvo::Result<void, std::string> write_document_bytes(const std::filesystem::path& path,
                                                      std::string_view bytes, bool owner_only,
                                                      const SaveConfirmation& confirm) {
  const auto write_failed = [&path](const norvo::os::OsError& error) {
    return norvo::fail(write_failure_words("writing ", path) + error.message());
  };
  // Refused before the directories on the way are made, which it would otherwise leave behind.
  if (auto named = norvo::os::refuse_directory_form(path); !named) {
    return write_failed(named.error());
  }
  NORVO_TRY(path_to_write(path));
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = norvo::os::create_dir_all(parent); !made) {
      return norvo::fail("failed to create " + display_path(parent) + ": " +
                         made.error().message());
    }
  }
  // A directory at the path would fail the rename at the end, after the report: refused first.
  if (auto is_dir = norvo::os::path_is_directory(path); is_dir && *is_dir) {
    return write_failed(norvo::os::OsError::from_errno(EISDIR));
  }
  return write_document_with(
      path, owner_only, confirm, [&](const norvo::os::AtomicWriteOptions& options) {
        return norvo::os::write_file_atomic(path, norvo::byte_view(bytes), options);
      });
}

DocumentPlace::DocumentPlace(std::filesystem::path path) : path_(std::move(path)) {
  const auto target = norvo::os::resolve_for_writing(path_);
  if (!target) {
    // A link of another user on the way: the write refuses it as path_to_write does, after
    // everything the command checks before it, and nothing read here is ever written. A way that
    // cannot be examined is left to the steps that follow, by the path.
    if (target.error().foreign_link()) refusal_ = target.error().message();
    return;
  }
  auto dir = norvo::os::Directory::open(target->parent_path());
  if (!dir) {
    // A link put on the way since it was examined (the system refused it), or of another user:
    // this command writes nothing. Any other failure (no such directory yet, say) is left to the
    // steps that follow, by the path, as for a document written whole.
    if (dir.error().foreign_link()) {
      refusal_ = dir.error().message();
    } else if (dir.error().os_error().code() == ELOOP) {
      refusal_ = write_failure_words("writing ", path_) + dir.error().message();
    }
    return;
  }
  dir_ = std::move(*dir);
  name_ = target->filename().string();
}

bool DocumentPlace::exists() const {
  struct stat st {};
  if (!dir_) return ::stat(path_.c_str(), &st) == 0;
  return ::fstatat(dir_->fd(), name_.c_str(), &st, 0) == 0;
}

norvo::Result<void, norvo::os::OsError> DocumentPlace::read_text_in(
    norvo::os::FileBytes& out) const {
  if (!dir_) return read_text_file(path_, out);
  NORVO_ASSIGN_OR_RETURN(const norvo::os::FileHandle file, dir_->open_entry(name_, O_RDONLY));
  return read_text(file, out);
}

norvo::Result<void, std::string> DocumentPlace::write_bytes(std::string_view bytes, bool owner_only,
                                                            const SaveConfirmation& confirm) const {
  if (refusal_) return norvo::fail(*refusal_);
  if (!dir_) return write_document_bytes(path_, bytes, owner_only, confirm);
  if (auto named = norvo::os::refuse_directory_form(path_); !named) {
    return norvo::fail(write_failure_words("writing ", path_) + named.error().message());
  }
  // A directory at the name would fail the rename at the end, after the report: refused first.
  if (const auto st = dir_->entry_status(name_); st && S_ISDIR(st->st_mode)) {
    return norvo::fail(write_failure_words("writing ", path_) +
                       norvo::os::OsError::from_errno(EISDIR).message());
  }
  return write_document_with(
      path_, owner_only, confirm, [&](const norvo::os::AtomicWriteOptions& options) {
        return norvo::os::write_file_atomic(*dir_, name_, norvo::byte_view(bytes), options);
      });
}

std::string write_failure_words(std::string_view what, const std::filesystem::path& path) {
  std::string words = std::string(what) + display_path(path) + ": ";
  words.reserve(words.size() + norvo::os::kMessageRoom);
  return words;
}

std::string with_reason(std::string words, const norvo::os::OsError& error) noexcept {
  error.append_message_to(words);
  return words;
}

}  // namespace norvobackup::cli
