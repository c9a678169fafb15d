#include "state/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "common/document.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvo/os/file.hpp"
#include "norvo/os/json_sink.hpp"

namespace norvobackup::cli {
namespace {

constexpr mode_t kStateFileMode = 0600;

// Nesting is limited in the whole document, members skipped for being unknown included.
constexpr norvo::json::ReadOptions kStateReadOptions{.limit_skipped_depth = true};
// The window through which a state file is read: large enough that its pieces cost little to
// refill, small enough to stay in the processor's caches.
constexpr std::size_t kStateWindow = std::size_t{256} << 10;

// Writes the state into the entry `name` of `dir` (a file of mode 0600 renamed over the name;
// when not `replace`, never over anything), naming `path` in its messages.
norvo::Result<void, std::string> write_state(const State& state, const norvo::os::Directory& dir,
                                             const std::string& name,
                                             const std::filesystem::path& path, bool replace,
                                             const SaveConfirmation& confirm,
                                             const std::optional<struct stat>& replaced) {
  std::optional<std::string> refused;  // the confirmation's failure
  // A state saved by root in a user's directory stays the user's: the owner is that of the file
  // that was read, whatever lies at its name now.
  const norvo::os::AtomicWriteOptions options{
      .mode = kStateFileMode,
      .keep_existing_owner = replaced.has_value(),
      .replaced = replaced,
      .replace = replace,
      .before_install = confirm_before_install(confirm, refused),
  };
  std::string failed = write_failure_words("failed to write ", path);
  // The text goes straight into the temporary file: the writer cannot fail, so nothing on disk
  // changes before the whole record has been serialised and renamed into place.
  auto written = norvo::os::write_file_atomic(
      dir, name,
      [&state](norvo::os::BufferedFileWriter& out) -> norvo::Result<void, norvo::os::OsError> {
        norvo::os::JsonFileSink sink(out);
        norvo::json::write_pretty(sink, state);
        return {};
      },
      options);
  if (!written) {
    if (refused) return norvo::fail(std::move(*refused));
    if (!replace && written.error().code() == EEXIST) return norvo::fail(already_initialised(path));
    return norvo::fail(with_reason(std::move(failed), written.error().os_error()));
  }
  return {};
}

}  // namespace

std::string not_initialised_hint() {
  return not_initialised_error() + "; run `zirirariduvudu init` first";
}

std::string already_initialised(const std::filesystem::path& path) {
  return "already initialised at " + display_path(path) +
         "; delete it first if you really want to start over (doing so orphans every backup "
         "already recorded there)";
}

namespace internal {

std::string no_state_file(const std::filesystem::path& path) {
  return "no state file at " + display_path(path) + "; run `zirirariduvudu init` first";
}

norvo::Result<State, std::string> parse_state(std::string_view text) {
  auto state = norvo::json::from_str<State>(text, kStateReadOptions);
  if (!state) return norvo::fail(json_error_to_string(state.error()));
  return std::move(state).value();
}

std::optional<State> read_state_streaming(const std::filesystem::path& path) {
  auto file = norvo::os::FileHandle::open_regular_read(path);
  if (!file) return std::nullopt;
  return read_state_streaming(*file);
}

std::optional<State> read_state_streaming(const norvo::os::FileHandle& file) {
  norvo::json::ReadOptions options = kStateReadOptions;
  options.check_utf8 = true;
  options.wipe_window = true;
  norvo::json::Reader reader(file.fd(), kStateWindow, options);
  auto state = norvo::json::read_document<State>(reader);
  if (!state || reader.read_error() != 0 || !reader.utf8_valid()) return std::nullopt;
  return std::move(state).value();
}

namespace {

// The state read whole from `file` (once a streaming read found anything amiss), with the
// messages that say why it cannot be read or parsed, naming `path`.
norvo::Result<State, std::string> read_state_whole(
    norvo::Result<norvo::os::FileHandle, norvo::os::OsError> file,
    const std::filesystem::path& path) {
  if (!file) return norvo::fail(failed_to_read(path, file.error()));
  norvo::os::FileBytes bytes;
  if (auto read = read_text(*file, bytes); !read) {
    return norvo::fail(failed_to_read(path, read.error()));
  }
  auto state = parse_state(norvo::text_view(bytes));
  norvo::secure_wipe(bytes.data(), bytes.size());
  if (!state) return norvo::fail("state file is corrupt: " + state.error());
  return state;
}

}  // namespace

norvo::Result<State, std::string> read_state(const std::filesystem::path& path) {
  if (auto state = read_state_streaming(path)) return std::move(*state);
  return read_state_whole(norvo::os::FileHandle::open_read(path), path);
}

norvo::Result<State, std::string> read_state(const norvo::os::Directory& dir,
                                             const std::string& name,
                                             const std::filesystem::path& path,
                                             std::optional<struct stat>* read_from) {
  const auto note = [read_from](const norvo::os::FileHandle& file) {
    struct stat st {};
    if (read_from != nullptr && ::fstat(file.fd(), &st) == 0) *read_from = st;
  };
  if (auto file = dir.open_entry(name, O_RDONLY | O_NONBLOCK)) {
    if (auto regular = norvo::os::regular_file(std::move(*file))) {
      if (auto state = read_state_streaming(*regular)) {
        note(*regular);
        return std::move(*state);
      }
    }
  }
  auto file = dir.open_entry(name, O_RDONLY);
  if (file) note(*file);
  return read_state_whole(std::move(file), path);
}

std::string serialise_state(const State& state) { return norvo::json::to_string_pretty(state); }

}  // namespace internal

norvo::Result<State, std::string> State::load(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return norvo::fail(internal::no_state_file(path));
  return internal::read_state(path);
}

norvo::Result<void, std::string> State::save_in(const norvo::os::Directory& dir,
                                                const std::string& name,
                                                const std::filesystem::path& path,
                                                const std::optional<struct stat>& replaced) const {
  return write_state(*this, dir, name, path, /*replace=*/true, {}, replaced);
}

norvo::Result<void, std::string> State::save_new_in(const norvo::os::Directory& dir,
                                                    const std::string& name,
                                                    const std::filesystem::path& path,
                                                    const SaveConfirmation& confirm) const {
  return write_state(*this, dir, name, path, /*replace=*/false, confirm, std::nullopt);
}

norvo::Result<norvocore::SigningKey, std::string> State::signing_key() const {
  if (!signing_seed_hex) return norvo::fail(not_initialised_hint());
  NORVO_ASSIGN_OR_RETURN(const norvo::SecretArray<32> seed, decode_hex32(*signing_seed_hex));
  return norvocore::SigningKey::from_bytes(seed.expose());
}

norvo::Result<std::pair<norvocore::TenantId, norvocore::WorkspaceId>, std::string>
State::tenant_and_workspace() const {
  if (!tenant_id || !workspace_id) return norvo::fail(not_initialised_hint());
  return std::pair{*tenant_id, *workspace_id};
}

norvo::Result<norvocore::KeyId, std::string> State::require_master_key_id() const {
  if (!master_key_id) return norvo::fail(not_initialised_hint());
  return *master_key_id;
}

}  // namespace norvobackup::cli
