/*
 * Tests reading, writing and locking the command-line state file. `internal::parse_state` turns
 * text into a `State` or a positioned error message, and `internal::serialise_state` writes one
 * back. `State::load` and `testing::save_state` add the file-system checks around them: existence,
 * readability, UTF-8, directory creation, permissions and symbolic links. The session tests check
 * two things: a new-state session never overwrites a file that appeared after it began, and an
 * existing-state session locks beside the file only when the file is already there.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "norvo/testing/test_util.hpp"
#include "state/session.hpp"
#include "support/state_fixture.hpp"

namespace norvobackup::cli {
namespace {

namespace fs = std::filesystem;
using norvo::testing::read_file;
using norvo::testing::TempDir;
using norvo::testing::write_file;

// The canonical lower-case hyphenated text that every accepted tenant id form must print back as.
constexpr std::string_view kTenant = "7c2a4c8e-3f0e-4a52-9b1e-0d4f6c1a2b3c";
// Every accessor on a `State` without a tenant reports this same message.
const std::string kNotInitialised =
    "control plane not initialised; run `zirirariduvudu init` first";

TEST(StateReaderTest, AcceptedForms) {
  struct Case {
    std::string text;
    bool initialised;
  };
  // Both an object and a positional array are accepted. The array cases show that five elements
  // are enough and eleven is the most. Keys match case-sensitively, so "Tenant_Id" is skipped as
  // unknown. The 126 nested arrays plus the outer object make 127 levels, one below the limit.
  const Case cases[] = {
      {"{}", false},
      {" \t\r\n{}\n\n", false},
      {"[null,null,null,null,null]", false},
      {"[null,null,null,null,null,{},{},{},{},{},{}]", false},
      {R"({"tenant_id": null, "Tenant_Id": 5, "unknown": [1, {"a": null}]})", false},
      {"{\"x\": " + std::string(126, '[') + std::string(126, ']') + "}", false},
      {"{\"tenant_id\": \"" + std::string(kTenant) + "\"}", true},
      // Other UUID forms and cases are read; the id is kept as its 16 bytes.
      {R"({"tenant_id": "{7C2A4C8E-3F0E-4A52-9B1E-0D4F6C1A2B3C}"})", true},
      {R"(["urn:uuid:7c2a4c8e-3f0e-4a52-9b1e-0d4f6c1a2b3c", null, "x", null, null])", true},
  };
  for (const Case& c : cases) {
    auto state = internal::parse_state(c.text);
    ASSERT_TRUE(state) << c.text << ": " << state.error();
    EXPECT_EQ(state->tenant_id.has_value(), c.initialised) << c.text;
    if (state->tenant_id) {
      // Braced upper-case and urn forms both come back as kTenant, because only the 16 bytes are
      // kept.
      EXPECT_EQ(state->tenant_id->to_string(), kTenant);
    }
  }
}

TEST(StateReaderTest, RefusedForms) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Worked depth case: `{"x": ` is six characters, so the 127th `[` sits at column 133, the 128th
  // level counting the object. In the 200,000-bracket case the prefix ends at column 13 on level
  // 3. Level 128 is then reached at column 138, so parsing stops there rather than walking every
  // bracket.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid length 0, expected struct State with 11 elements at line 1 column 2"},
      {"[null,null,null,null]",
       "invalid length 4, expected struct State with 11 elements at line 1 column 21"},
      {"[null,null,null,null,null,{},{},{},{},{},{},{}]",
       "trailing characters at line 1 column 45"},
      {"5", "invalid type: integer `5`, expected struct State at line 1 column 1"},
      {R"({"targets": null})", "invalid type: null, expected a map at line 1 column 16"},
      {R"({"jobs": []})", "invalid type: sequence, expected a map at line 1 column 9"},
      {R"({"tenant_id": null, "tenant_id": null})",
       "duplicate field `tenant_id` at line 1 column 31"},
      {R"({"tenant_id": "nope"})",
       "UUID parsing failed: invalid character: found `n` at 1 at line 1 column 20"},
      {R"({"signing_seed_hex": 5})",
       "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"objects": {"x": 1}})",
       "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 16"},
      {"{} x", "trailing characters at line 1 column 4"},
      // An unknown member must still be well formed, and nest less than 128 levels deep in the
      // whole document.
      {R"({"x": [1,})", "expected value at line 1 column 10"},
      {"{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 133"},
      {"{\"x\": {\"y\": [" + std::string(200'000, '[') + "]}}",
       "recursion limit exceeded at line 1 column 138"},
  };
  for (const Case& c : cases) {
    auto state = internal::parse_state(c.text);
    ASSERT_FALSE(state) << c.text;
    EXPECT_EQ(state.error(), c.message) << c.text;
  }
}

// The seed's length is not checked while parsing; `signing_key` reports it lazily, so a malformed
// seed does not stop the file from loading.
TEST(StateReaderTest, AShortSeedLoadsAndFailsOnlyWhenTheKeyIsAskedFor) {
  auto state = internal::parse_state("{\"signing_seed_hex\": \"" + std::string(63, 'a') + "\"}");
  ASSERT_TRUE(state);
  auto key = state->signing_key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), "expected 64 hex characters (32 bytes), got 63");
}

// A default `State` has no tenant, so all three accessors fail alike instead of returning partial
// data.
TEST(StateAccessorTest, AnEmptyStateIsNotInitialised) {
  const State state;
  EXPECT_EQ(state.signing_key().error(), kNotInitialised);
  EXPECT_EQ(state.tenant_and_workspace().error(), kNotInitialised);
  EXPECT_EQ(state.require_master_key_id().error(), kNotInitialised);
}

// The saved form lists all eleven members in the same order as the eleven-element array form.
// Empty maps are written as `{}` and unset values as null.
TEST(StateFileTest, SavesEveryMemberInOrderWithoutAFinalNewline) {
  TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(testing::save_state(State{}, path));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"tenant_id\": null,\n"
            "  \"workspace_id\": null,\n"
            "  \"signing_seed_hex\": null,\n"
            "  \"master_key_hex\": null,\n"
            "  \"master_key_id\": null,\n"
            "  \"targets\": {},\n"
            "  \"jobs\": {},\n"
            "  \"runs\": {},\n"
            "  \"manifests\": {},\n"
            "  \"snapshots\": {},\n"
            "  \"objects\": {}\n"
            "}");
}

TEST(StateFileTest, AFullStateSavesAndLoadsBackToTheSameRecord) {
  TempDir dir;
  const auto path = dir / "state.json";
  // Three snapshots with objects kept in state and one deletion, so that the nested maps are
  // exercised on the way out and back.
  const State state = testing::make_state({.snapshots = 3, .objects_in_state = true, .deleted = 1});
  ASSERT_TRUE(testing::save_state(state, path));
  const std::string saved = read_file(path);
  EXPECT_EQ(saved, internal::serialise_state(state));
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(internal::serialise_state(*loaded), saved);
  EXPECT_EQ(loaded->snapshots, state.snapshots);
  EXPECT_EQ(loaded->signing_seed_hex, state.signing_seed_hex);
  EXPECT_EQ(loaded->objects.size(), 3u);
}

// The checks run in a fixed order: existence, then the read itself (a directory fails here), then
// UTF-8 validity, and only then parsing. The corrupt-JSON message wraps the parser's positioned
// error.
TEST(StateFileTest, LoadMessagesInTheirOrder) {
  TempDir dir;
  const auto path = dir / "state.json";
  EXPECT_EQ(State::load(path).error(),
            "no state file at " + path.string() + "; run `zirirariduvudu init` first");
  fs::create_directory(path);
  EXPECT_EQ(State::load(path).error(),
            "failed to read " + path.string() + ": Is a directory (os error 21)");
  fs::remove(path);
  write_file(path, "{\"x\": \"\xff\"}");
  EXPECT_EQ(State::load(path).error(),
            "failed to read " + path.string() + ": stream did not contain valid UTF-8");
  write_file(path, "{");
  EXPECT_EQ(State::load(path).error(),
            "state file is corrupt: EOF while parsing an object at line 1 column 1");
}

// A state far larger than the window it is read through: it loads whole, and every fault in
// it, however far in, is reported as reading the whole text from memory reports it, its line
// and column counted from the start of the file.
TEST(StateFileTest, ALargeStateLoadsAndItsFaultsKeepTheirPositions) {
  TempDir dir;
  const auto path = dir / "state.json";
  // Folds success and failure into one string so each damaged text can be compared with a single
  // expectation.
  const auto load_error = [](const fs::path& at) {
    auto loaded = State::load(at);
    return loaded ? std::string("loaded") : loaded.error();
  };
  const State state = testing::make_state({.snapshots = 4, .files_per_run = 12});
  const std::string clean = internal::serialise_state(state);
  // More than 512 KiB, so the text cannot fit in a single read window.
  ASSERT_GT(clean.size(), 512u * 1024);
  write_file(path, clean);
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(internal::serialise_state(*loaded), clean);

  // The first element of the last sealed label, made a letter.
  std::string letter = clean;
  // Finds the last `"path_encrypted"`, then the `[` after it, then its first digit. Replacing that
  // digit puts the fault near the end of the file, far past the first window.
  const std::size_t at =
      letter.find_first_of("0123456789", letter.find('[', letter.rfind("\"path_encrypted\"")));
  letter[at] = 'x';
  // The expected line is one plus the newlines before the fault, counted in the clean text, which
  // has the same layout as the damaged one.
  const auto line =
      1 + std::count(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  std::string deep = clean;
  // Inserted before the final `}` so the document stays well formed apart from the 128-level
  // unknown member.
  deep.insert(deep.rfind('}'),
              ",\n  \"unknown\": " + std::string(127, '[') + std::string(127, ']'));
  std::string skipped_not_utf8 = clean;
  // An invalid byte inside an unknown member that the parser would skip must still fail the UTF-8
  // check on reading, not pass as a loaded state.
  skipped_not_utf8.insert(skipped_not_utf8.rfind('}'), ",\n  \"unknown\": \"\xff\"");

  write_file(path, letter);
  const std::string letter_error = load_error(path);
  EXPECT_EQ(letter_error, "state file is corrupt: " + internal::parse_state(letter).error());
  EXPECT_NE(letter_error.find("expected value at line " + std::to_string(line) + " column "),
            std::string::npos)
      << letter_error;
  // Cutting the last seven characters leaves an unterminated document; both texts must give the
  // loader exactly the in-memory parser's message.
  for (const std::string& text : {clean.substr(0, clean.size() - 7), deep}) {
    write_file(path, text);
    EXPECT_EQ(load_error(path), "state file is corrupt: " + internal::parse_state(text).error());
  }
  EXPECT_NE(internal::parse_state(deep).error().find("recursion limit exceeded at line "),
            std::string::npos);
  write_file(path, skipped_not_utf8);
  EXPECT_EQ(load_error(path),
            "failed to read " + path.string() + ": stream did not contain valid UTF-8");
}

TEST(StateFileTest, SaveCreatesMissingDirectoriesOwnerOnly) {
  TempDir dir;
  const auto path = dir / "a" / "b" / "state.json";
  State state;
  state.tenant_id = norvocore::TenantId::create();
  ASSERT_TRUE(testing::save_state(state, path));
  struct stat st {};
  // Each created directory is owner-only (0700) and the file 0600, so other users can read neither
  // the keys nor the ids.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = State::load(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->tenant_id, state.tenant_id);

  // A plain file where a directory is needed makes save fail with the operating system's "File
  // exists" error, naming the blocking path.
  write_file(dir / "file", "x");
  EXPECT_EQ(testing::save_state(state, dir / "file" / "state.json").error(),
            "failed to create " + (dir / "file").string() + ": File exists (os error 17)");
}

TEST(StateFileTest, ANewStateNeverReplacesWhatAppearedAtThePath) {
  TempDir dir;
  const auto path = dir / "state.json";
  auto session = NewStateSession::create(path);
  ASSERT_TRUE(session) << session.error();
  // The file appears after the session began, standing in for a concurrent `init`.
  write_file(path, "someone else's");
  EXPECT_EQ(session->save().error(),
            "already initialised at " + path.string() +
                "; delete it first if you really want to start over (doing so orphans every "
                "backup already recorded there)");
  EXPECT_EQ(read_file(path), "someone else's");
  // Only the other writer's file remains, so the refused save leaves no temporary or lock file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(StateFileTest, SavingThroughASymbolicLinkKeepsTheLink) {
  TempDir dir;
  fs::create_directory(dir / "real");
  ASSERT_TRUE(testing::save_state(State{}, dir / "real" / "state.json"));
  // A relative link target, resolved against `dir`, so the link points into `real`.
  fs::create_symlink("real/state.json", dir / "state.json");
  State state;
  state.tenant_id = norvocore::TenantId::create();
  ASSERT_TRUE(testing::save_state(state, dir / "state.json"));
  // The save rewrites the link's target in place instead of replacing the link with a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(dir / "state.json"));
  EXPECT_EQ(State::load(dir / "real" / "state.json")->tenant_id, state.tenant_id);
}

TEST(StateSessionTest, LocksBesideAnExistingStateFileOnly) {
  TempDir dir;
  const auto path = dir / "state.json";
  std::ostringstream notices;
  // A missing file makes the session fail without creating a lock, and `load_state_or_empty`
  // yields an empty state, also without touching the directory.
  EXPECT_FALSE(StateSession::load(path, notices));
  EXPECT_FALSE(fs::exists(dir / "state.json.lock"));
  auto empty = load_state_or_empty(path);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->tenant_id);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  ASSERT_TRUE(testing::save_state(State{}, path));
  auto session = StateSession::load(path, notices);
  ASSERT_TRUE(session);
  // The lock is a separate `.lock` file beside the state file, present while the session is held.
  EXPECT_TRUE(fs::exists(dir / "state.json.lock"));
  session->state().tenant_id = norvocore::TenantId::create();
  ASSERT_TRUE(session->save());
  EXPECT_EQ(State::load(path)->tenant_id, session->state().tenant_id);
  // An ordinary load and save produce no notices.
  EXPECT_EQ(notices.str(), "");
}

}  // namespace
}  // namespace norvobackup::cli
