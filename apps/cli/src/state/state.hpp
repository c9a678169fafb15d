// The control-plane state: everything the control plane knows, kept as one JSON file that every
// command reads whole and, when it changed something, writes back whole.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/document.hpp"
#include "norvo/base/result.hpp"
#include "norvo/base/secret.hpp"
#include "norvo/json/json.hpp"
#include "norvo/os/directory.hpp"
#include "norvobackup/contracts/ids.hpp"
#include "norvobackup/contracts/job.hpp"
#include "norvobackup/contracts/object.hpp"
#include "norvobackup/contracts/run.hpp"
#include "norvobackup/contracts/snapshot.hpp"
#include "norvobackup/contracts/target.hpp"
#include "norvocore/backup/manifest.hpp"
#include "norvocore/contracts/ids.hpp"
#include "norvocore/crypto/sign.hpp"

// Secret text in JSON: a string, read straight into a wiping buffer.
template <>
struct norvo::json::Codec<norvo::SecretString> {
  static Result<SecretString, Error> read(Reader& r) {
    return r.read_str("a string", [](std::string_view text) -> Result<SecretString, Error> {
      return SecretString(text);
    });
  }
  static void write(Writer& w, const SecretString& v) { w.write_string(v.expose()); }
};

namespace norvobackup::cli {

struct State {
  std::optional<norvocore::TenantId> tenant_id;
  std::optional<norvocore::WorkspaceId> workspace_id;
  // The manifest-signing key's 32-byte seed and the master key, each as 64 hex characters;
  // checked only where they are used.
  std::optional<norvo::SecretString> signing_seed_hex;
  std::optional<norvo::SecretString> master_key_hex;
  std::optional<norvocore::KeyId> master_key_id;
  std::map<BackupTargetId, BackupTarget> targets;
  std::map<BackupJobId, BackupJob> jobs;
  std::map<BackupRunId, BackupRun> runs;
  std::map<norvocore::BackupId, norvocore::SignedBackupManifest> manifests;
  std::map<norvocore::BackupId, BackupSnapshot> snapshots;
  std::map<norvocore::ObjectId, StoredObject> objects;

  // Reads the state at `path`. Checks, first failure wins: the path's metadata ("no state file
  // at {}; run `zirirariduvudu init` first"), reading it whole as UTF-8 ("failed to read {}:
  // {}"), parsing it ("state file is corrupt: {}").
  static norvo::Result<State, std::string> load(const std::filesystem::path& path);

  // Writes the whole record into the entry `name` of the directory `dir` that the caller holds
  // open (and read the state through): the text goes into a temporary file there (mode 0600),
  // which is flushed and renamed over the name ("failed to write {}: {}" naming `path`); no
  // directory is made and no path walked again. `replaced`, the file being replaced as the
  // caller read it (from its descriptor), gives the new file its owner and group where this
  // process may: a state saved by root in a user's directory stays the user's. Writing a record
  // as JSON cannot fail, so no failure names it. The file is always the old or the new record.
  norvo::Result<void, std::string> save_in(const norvo::os::Directory& dir, const std::string& name,
                                           const std::filesystem::path& path,
                                           const std::optional<struct stat>& replaced) const;

  // As save_in, but never replaces anything at the name: when something appeared there
  // meanwhile, fails with the "already initialised at {}" message of `init`. `confirm`, when
  // given, runs once the whole record is in its temporary file, flushed, just before the file
  // takes its name: its failure is the save's failure, and the temporary file is removed.
  norvo::Result<void, std::string> save_new_in(const norvo::os::Directory& dir,
                                               const std::string& name,
                                               const std::filesystem::path& path,
                                               const SaveConfirmation& confirm = {}) const;

  // The manifest-signing key: "control plane not initialised; run `zirirariduvudu init` first"
  // without a seed, else the message of decode_hex32 for a seed that is not 64 hex digits.
  norvo::Result<norvocore::SigningKey, std::string> signing_key() const;
  norvo::Result<std::pair<norvocore::TenantId, norvocore::WorkspaceId>, std::string>
  tenant_and_workspace() const;
  // The master key id (the member itself is `master_key_id`).
  norvo::Result<norvocore::KeyId, std::string> require_master_key_id() const;

  static constexpr std::string_view json_name = "State";
  static constexpr auto json_fields() {
    namespace json = norvo::json;
    return std::tuple{
        json::field("tenant_id", &State::tenant_id),
        json::field("workspace_id", &State::workspace_id),
        json::field("signing_seed_hex", &State::signing_seed_hex),
        json::field("master_key_hex", &State::master_key_hex),
        json::field("master_key_id", &State::master_key_id),
        json::default_field("targets", &State::targets),
        json::default_field("jobs", &State::jobs),
        json::default_field("runs", &State::runs),
        json::default_field("manifests", &State::manifests),
        json::default_field("snapshots", &State::snapshots),
        json::default_field("objects", &State::objects),
    };
  }
};

// "control plane not initialised; run `zirirariduvudu init` first"
std::string not_initialised_hint();
// "already initialised at {}; delete it first if you really want to start over (doing so
// orphans every backup already recorded there)"
std::string already_initialised(const std::filesystem::path& path);

namespace internal {
// "no state file at {}; run `zirirariduvudu init` first"
std::string no_state_file(const std::filesystem::path& path);
// The steps of State::load after the metadata check, for the session that locks in between.
norvo::Result<State, std::string> read_state(const std::filesystem::path& path);
// The same read, of the entry `name` of `dir`, never through a symbolic link at the name;
// messages name `path`. `read_from`, when given, receives the metadata of the descriptor the
// state was read from.
norvo::Result<State, std::string> read_state(const norvo::os::Directory& dir,
                                             const std::string& name,
                                             const std::filesystem::path& path,
                                             std::optional<struct stat>* read_from = nullptr);
// Parses state text; the message is the reader's, without the "state file is corrupt" prefix.
norvo::Result<State, std::string> parse_state(std::string_view text);
// Reads and parses the state at `path` through a small window, checking as it goes that the
// file is UTF-8 text: the state when the file is a regular file that reads whole, is UTF-8
// and parses; nothing otherwise, and read_state then reads the file whole to say why, with
// the messages and positions of reading it from memory.
std::optional<State> read_state_streaming(const std::filesystem::path& path);
std::optional<State> read_state_streaming(const norvo::os::FileHandle& file);
// The pretty text the state file holds.
std::string serialise_state(const State& state);
}  // namespace internal

}  // namespace norvobackup::cli
