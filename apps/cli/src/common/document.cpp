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

DocumentPlace::DocumentPlace(std::filesystem::path path) : path_(std::move(path)) {
  auto place = norvo::os::Place::find(path_, {.descriptors = true, .directories_to_make = true});
  if (place) {
    place_ = std::move(*place);
  } else {
    error_ = std::move(place).error();
  }
}

std::optional<std::string> DocumentPlace::refusal() const {
  if (error_ && error_->foreign_link()) return error_->message();
  return std::nullopt;
}

bool DocumentPlace::exists() const {
  if (place_) return place_->complete() && place_->directory().entry_status(place_->name());
  // A way that could not be walked is looked at as reading looks at it: nothing is written there.
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0;
}

norvo::Result<void, norvo::os::OsError> DocumentPlace::read_text_in(norvo::os::FileBytes& out) {
  if (!place_) return read_text_file(path_, out);
  if (!place_->complete()) return norvo::fail(norvo::os::OsError::from_errno(ENOENT));
  NORVO_ASSIGN_OR_RETURN(const norvo::os::FileHandle file,
                         place_->directory().open_entry(place_->name(), O_RDONLY));
  struct stat st {};
  if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode)) read_ = st;
  return read_text(file, out);
}

norvo::Result<void, std::string> DocumentPlace::write_bytes(std::string_view bytes, bool owner_only,
                                                            const SaveConfirmation& confirm) {
  const auto write_failed = [this](const norvo::os::OsError& error) {
    return norvo::fail(write_failure_words("writing ", path_) + error.message());
  };
  const std::filesystem::path parent = path_.parent_path();
  const auto create_failed = [&parent](const norvo::os::OsError& error) {
    return norvo::fail("failed to create " + display_path(parent) + ": " + error.message());
  };
  // Refused before the directories on the way are made, which it would otherwise leave behind.
  if (auto named = norvo::os::refuse_directory_form(path_); !named) {
    return write_failed(named.error());
  }
  if (error_) {
    if (const auto refused = refusal()) return norvo::fail(*refused);
    // The way to the document's directory could not be walked, or the final name's links
    // could not be followed.
    if (error_->at_final_name()) return write_failed(error_->os_error());
    return create_failed(error_->os_error());
  }
  norvo::os::Place& place = *place_;
  // A dangling link where a directory is wanted is something other than a directory: nothing is
  // made where it points.
  if (place.dangling() && !place.complete()) {
    return create_failed(norvo::os::OsError::from_errno(EEXIST));
  }
  if (auto made = place.make_directories(norvo::os::kDefaultDirMode); !made) {
    return create_failed(made.error().os_error());
  }
  // A directory at the name would fail the rename at the end, after the report, and one held by
  // the descriptor named fails the write: refused first.
  std::optional<struct stat> at_name;
  if (const auto own = place.descriptor()) {
    struct stat st {};
    if (::fstat(*own, &st) == 0) at_name = st;
  } else {
    at_name = place.directory().entry_status(place.name());
  }
  if (at_name && S_ISDIR(at_name->st_mode)) {
    return write_failed(norvo::os::OsError::from_errno(EISDIR));
  }
  std::optional<std::string> refused;  // the confirmation's failure
  // A document rewritten by root in a user's directory stays the user's.
  const norvo::os::AtomicWriteOptions options{
      .mode = owner_only ? mode_t{0600} : mode_t{0666},
      .keep_existing_mode = !owner_only,
      .keep_existing_owner = true,
      .replaced = read_,
      .before_install = confirm_before_install(confirm, refused),
      .special_files_in_place = true,
  };
  std::string failed = write_failure_words("writing ", path_);
  auto written = norvo::os::write_file_atomic(
      place,
      [bytes](norvo::os::BufferedFileWriter& out) -> norvo::Result<void, norvo::os::OsError> {
        out.write(bytes);
        return {};
      },
      options);
  if (!written) {
    if (refused) return norvo::fail(std::move(*refused));
    return norvo::fail(with_reason(std::move(failed), written.error().os_error()));
  }
  return {};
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
