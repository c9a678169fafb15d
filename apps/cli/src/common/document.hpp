// The control plane's JSON documents other than the state file: the trust store, the sealed
// signing-key file and the policy rulesets. Read whole and parsed as one record; written in the
// pretty form through a temporary file renamed over the final name, so an interrupted write
// never destroys the document that was there (a FIFO or a device named as the file is written
// in place instead, and one of the process's own descriptors, /dev/stdout say, through itself).
//
// A document type names itself for parse failures, and may ask for owner-only permissions:
//
//   struct TrustStore {
//     static constexpr std::string_view document_type_name =
//         "zirirariduvudu::trust_store::TrustStore";
//     static constexpr bool document_owner_only = false;  // optional; true: mode 0600
//     ...
//   };
//
// Library types that cannot carry the member get a specialisation of DocumentType instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/json/json.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvo/os/file.hpp"

namespace norvobackup::cli {

// The type-name texts that parse failures show.
inline constexpr std::string_view kTrustStoreTypeName = "zirirariduvudu::trust_store::TrustStore";
inline constexpr std::string_view kSealedSigningKeyFileTypeName =
    "zirirariduvudu::keystore::SealedSigningKeyFile";
inline constexpr std::string_view kPolicyRulesetTypeName = "vuzoduzed_evizor::eval::PolicyRuleset";
inline constexpr std::string_view kSignedPolicyRulesetTypeName =
    "rividirov_urudid::envelope::SignedEnvelope<vuzoduzed_evizor::eval::PolicyRuleset>";

// How a document type is named and written. The primary template reads the members of T.
template <class T>
struct DocumentType {
  static constexpr std::string_view name = T::document_type_name;
  static constexpr bool owner_only = [] {
    if constexpr (requires { T::document_owner_only; }) {
      return T::document_owner_only;
    } else {
      return false;
    }
  }();
};

// A command's last word on a file it is about to put in place: called once the new content is
// complete and flushed in its temporary file, before that file takes its name. A command shows
// its report there, so that a report that cannot be shown leaves nothing behind. Its failure
// message becomes the write's.
using SaveConfirmation = std::function<norvo::Result<void, std::string>()>;

// The step of an atomic write that runs `confirm` (when it is set) just before the new file
// takes its name, keeping its failure message in `refused` for the caller to return.
std::function<norvo::Result<void, norvo::os::OsError>()> confirm_before_install(
    const SaveConfirmation& confirm, std::optional<std::string>& refused);

// The start of the message of a failed atomic write, "{what}{path}: ", made before the write with
// room for the system's reason: a write can fail once its new file has its name (the flush of
// its directory), and that failure must then be told without allocating.
std::string write_failure_words(std::string_view what, const std::filesystem::path& path);

// `words` (from write_failure_words) followed by the reason `error` gives, within the room they
// have: never allocates.
std::string with_reason(std::string words, const norvo::os::OsError& error) noexcept;

// The message of a failed read of a whole file as UTF-8 text, whose bytes are then in `out`.
// Not UTF-8 reads as the system's "stream did not contain valid UTF-8".
norvo::Result<void, norvo::os::OsError> read_text_file(const std::filesystem::path& path,
                                                       norvo::os::FileBytes& out);
// The same, of the open file `file`.
norvo::Result<void, norvo::os::OsError> read_text(const norvo::os::FileHandle& file,
                                                  norvo::os::FileBytes& out);

// Parses the UTF-8 text `bytes` of the document at `path` as one T ("parsing {} as {}: {}", the
// JSON reader's message ending with its position), then wipes them. Arrays and objects nested
// 128 or more levels deep are refused anywhere in the document, in members skipped for being
// unknown too.
template <class T>
norvo::Result<T, std::string> parse_json_document(const std::filesystem::path& path,
                                                  norvo::os::FileBytes& bytes) {
  const std::string_view text = norvo::text_view(bytes);
  auto doc = norvo::json::from_str<T>(text, {.limit_skipped_depth = true});
  norvo::secure_wipe(bytes.data(), bytes.size());
  if (!doc) {
    return norvo::fail("parsing " + display_path(path) + " as " +
                       std::string(DocumentType<T>::name) + ": " +
                       json_error_to_string(doc.error()));
  }
  return std::move(doc).value();
}

// 1. Reads the whole file as UTF-8 ("reading {}: {}"), 2. parses it as one T
// (parse_json_document).
template <class T>
norvo::Result<T, std::string> read_json_file(const std::filesystem::path& path) {
  norvo::os::FileBytes bytes;
  if (auto read = read_text_file(path, bytes); !read) {
    return norvo::fail("reading " + display_path(path) + ": " + read.error().message());
  }
  return parse_json_document<T>(path, bytes);
}

// Where a document that a command writes lies, and one that it reads and then writes back whole:
// the path walked once (norvo::os::Place::find), the directory its final name lies in held open,
// and that name, so that the read and the write meet one file whatever becomes of the path
// meanwhile (whoever may rename a directory on the way, or the final name itself, can put a
// symbolic link in its place at any moment). The owner and mode the write keeps are those of the
// file that was read, from its descriptor. Where a symbolic link of another user lies on the way
// (at the final name too), the write fails with its refusal. Whether the path names one of the
// program's own descriptors (/dev/stdout, /dev/fd/N) is decided by the same walk, through the
// links it may follow.
class DocumentPlace {
 public:
  explicit DocumentPlace(std::filesystem::path path);

  // The refusal of a symbolic link of another user met on the way, when the walk met one:
  // "refusing to follow {link}: it is a symbolic link that belongs to another user (uid {N})".
  std::optional<std::string> refusal() const;
  // Whether the path names one of the program's own descriptors.
  bool names_descriptor() const noexcept { return place_ && place_->descriptor().has_value(); }

  // Whether anything is there, through the symbolic links that may be followed: a dangling link
  // is nothing.
  bool exists() const;

  // read_json_file, through the directory.
  template <class T>
  norvo::Result<T, std::string> read_json() {
    norvo::os::FileBytes bytes;
    if (auto read = read_text_in(bytes); !read) {
      return norvo::fail("reading " + display_path(path_) + ": " + read.error().message());
    }
    return parse_json_document<T>(path_, bytes);
  }

  // Writes the pretty JSON of `doc` as the whole content of the document: 1. a path that can
  // name only a directory is refused ("writing {}: " and the is-a-directory error), 2. so is a
  // symbolic link of another user on the way (its refusal), 3. the missing directories are made,
  // each in the one before it ("failed to create {}: {}", the document's directory), 4. a
  // directory at the name is refused ("writing {}: Is a directory"), 5. a temporary file is
  // written beside the name and renamed over it ("writing {}: {}"). A new file gets mode 0666
  // before the umask (0600 for an owner-only document); a replaced file keeps its mode (an
  // owner-only document gets 0600) and, rewritten by root, its owner and group. `confirm`, when
  // given, runs just before the rename (see SaveConfirmation). Only an absent or regular file is
  // replaced so: a FIFO or a device at the name is opened and written in place; a path that names
  // one of the program's own descriptors (whatever file or pipe it holds) is written through that
  // descriptor, at its offset (at the end when it appends), and a regular file so reached is
  // flushed; `confirm` then runs after that write. Writing a record as JSON cannot fail, so no
  // failure names it.
  template <class T>
  norvo::Result<void, std::string> write_json(const T& doc, const SaveConfirmation& confirm = {}) {
    std::string text = norvo::json::to_string_pretty(doc);
    auto written = write_bytes(text, DocumentType<T>::owner_only, confirm);
    norvo::secure_wipe(text.data(), text.size());
    return written;
  }

 private:
  norvo::Result<void, norvo::os::OsError> read_text_in(norvo::os::FileBytes& out);
  norvo::Result<void, std::string> write_bytes(std::string_view bytes, bool owner_only,
                                               const SaveConfirmation& confirm);

  std::filesystem::path path_;
  // Where the walk ended, or why it could not go on.
  std::optional<norvo::os::Place> place_;
  std::optional<norvo::os::WritePathError> error_;
  // The file that was read, as its descriptor said: the write keeps its mode and owner.
  std::optional<struct stat> read_;
};

// Writes the pretty JSON of `doc` as the whole content of `path`, as DocumentPlace::write_json
// does.
template <class T>
norvo::Result<void, std::string> write_json_file(const std::filesystem::path& path, const T& doc,
                                                 const SaveConfirmation& confirm = {}) {
  return DocumentPlace(path).write_json(doc, confirm);
}

}  // namespace norvobackup::cli
