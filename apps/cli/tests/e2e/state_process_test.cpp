// The state file under several processes: saves killed at random moments, and commands that
// change one state file at the same time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvo/os/file.hpp"
#include "state/session.hpp"
#include "support/state_fixture.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;
using norvo::testing::names_in;

const fs::path kStateTool = NORVO_STATE_TOOL_BIN;

// The state text with the one member the save loop changes blanked out.
std::string without_master_key_id(const std::string& text) {
  static const std::regex kMember("\"master_key_id\": \"[0-9a-f-]{36}\"");
  return std::regex_replace(text, kMember, "\"master_key_id\": \"\"");
}

class StateProcessTest : public ProgramTest {};

TEST_F(StateProcessTest, ASaveKilledAtAnyMomentLeavesTheOldOrTheNewRecord) {
  // Large enough that a save is many writes; small enough that twelve rounds of loading it back
  // stay quick under the sanitizers.
  const State base = testing::make_state({.snapshots = 20});
  ASSERT_TRUE(testing::save_state(base, state_path()));
  const std::string expected = without_master_key_id(internal::serialise_state(base));
  ASSERT_GT(expected.size(), 150'000u);

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 40'000);
  for (int round = 0; round < 12; ++round) {
    Child child = start({"save-loop", state_path().string()}, {}, kStateTool);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    const Transcript t = child.wait();
    ASSERT_EQ(t.status, 128 + SIGKILL) << t.err;

    auto loaded = State::load(state_path());
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    // Compared without printing: the text runs to megabytes.
    const std::string text = without_master_key_id(internal::serialise_state(*loaded));
    ASSERT_TRUE(text == expected) << "round " << round << ": " << text.size() << " bytes, "
                                  << expected.size() << " expected";
  }
}

TEST_F(StateProcessTest, ASaveThatFailsPartWayLeavesTheOldFileWhole) {
  ASSERT_TRUE(testing::save_state(testing::make_state({.snapshots = 5}), state_path()));
  const std::string before = read_file(state_path());
  // The file system refuses to let the file grow past its present size.
  const Transcript t =
      start({"save-limited", state_path().string(), std::to_string(before.size())}, {}, kStateTool)
          .wait();
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "failed to write " + state_path().string() + ": File too large (os error 27)\n");
  EXPECT_EQ(read_file(state_path()), before);
  EXPECT_TRUE(State::load(state_path()));
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_TRUE(entry.path().filename() == "state.json" ||
                entry.path().filename() == "state.json.lock")
        << entry.path();
  }
}

// A command run as root (with sudo, say) on a user's state file, trust store or sealed key
// leaves each the user's, with the mode it had: the user's next command reads and changes it.
TEST_F(StateProcessTest, WhatRootSavesOverAUsersFilesStaysTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kUser = 65534;  // nobody
  constexpr gid_t kGroup = 65534;
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  // The build directory may be private to root: the user runs a copy of the program.
  const fs::path program = path("zirirariduvudu");
  fs::copy_file(program_path(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const auto as_user = [&](const std::vector<std::string>& args) {
    return start(args, {.user = std::pair{kUser, kGroup}}, program).wait();
  };
  const auto expect_users = [&](const fs::path& file, mode_t mode) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, kUser) << file;
    EXPECT_EQ(st.st_gid, kGroup) << file;
    EXPECT_EQ(st.st_mode & 07777, mode) << file;
  };
  const fs::path home = path("home");
  fs::create_directory(home);
  ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
  const std::string state = (home / "state.json").string();
  set_state_path(state);

  Transcript t = as_user({"init", "--state", state});
  ASSERT_EQ(t.status, 0) << t.err;
  t = run({"target", "create", "--name", "by-root", "--type", "test-fixture"});
  ASSERT_EQ(t.status, 0) << t.err;
  expect_users(state, 0600);
  t = as_user(
      {"target", "create", "--name", "by-user", "--type", "test-fixture", "--state", state});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(State::load(state)->targets.size(), 2u);

  // A store the user keeps private.
  const std::string store = (home / "trust.json").string();
  const auto trust_add = [&](const std::string& name, char digit) {
    return std::vector<std::string>{"trust",  "add", "--store",  store,
                                    "--name", name,  "--pubkey", std::string(64, digit)};
  };
  t = as_user(trust_add("user", 'a'));
  ASSERT_EQ(t.status, 0) << t.err;
  ASSERT_EQ(::chmod(store.c_str(), 0600), 0);
  t = run(trust_add("root", 'b'), {}, false);
  ASSERT_EQ(t.status, 0) << t.err;
  expect_users(store, 0600);
  t = as_user({"trust", "list", "--store", store});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(std::count(t.out.begin(), t.out.end(), '\n'), 2) << t.out;

  // A sealed key made anew over the user's.
  const std::string key = (home / "key.json").string();
  const std::vector<std::string> keygen{"ruleset", "keygen",       "--out",
                                        key,       "--passphrase", "a passphrase"};
  t = as_user(keygen);
  ASSERT_EQ(t.status, 0) << t.err;
  t = run(keygen, {}, false);
  ASSERT_EQ(t.status, 0) << t.err;
  expect_users(key, 0600);
}

TEST_F(StateProcessTest, EightSimultaneousCommandsKeepEveryChange) {
  // A state large enough that loading and saving take a while, so the commands overlap.
  ASSERT_TRUE(testing::save_state(testing::make_state({.snapshots = 60}), state_path()));
  std::vector<Child> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(start({"add-target", state_path().string()}, {}, kStateTool));
  }
  for (Child& child : children) {
    const Transcript t = child.wait();
    EXPECT_EQ(t.status, 0) << t.err;
  }
  auto loaded = State::load(state_path());
  ASSERT_TRUE(loaded) << loaded.error();
  // The fixture's own target and the eight added ones.
  EXPECT_EQ(loaded->targets.size(), 9u);
  const Transcript doctor = run({"doctor"});
  EXPECT_NE(doctor.out.find("  targets:      9\n"), std::string::npos) << doctor.out;
}

// A command that only reads the state takes no lock: it runs to its end while another command
// holds the lock, as a long `run` does from its load to its save.
TEST_F(StateProcessTest, VerifyFinishesWhileAnotherCommandHoldsTheStateLock) {
  const State state = testing::make_state({.snapshots = 1, .objects_in_state = true});
  ASSERT_TRUE(testing::save_state(state, state_path()));
  const std::string manifest = state.manifests.begin()->first.to_string();
  std::ostringstream notices;
  auto lock = StateSession::lock(state_path(), notices);
  ASSERT_TRUE(lock) << lock.error();

  Child verify = start({"verify", "--manifest", manifest, "--state", state_path().string()});
  const bool finished = eventually([&] { return verify.exited(); });
  *lock = norvo::os::FileLock();  // released, so that a verify that waits for it ends too
  EXPECT_TRUE(finished) << "verify waited for the state lock";
  const Transcript t = verify.wait();
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out.substr(0, t.out.find('\n')), "verification of " + manifest + ": Passed");
}

// A command that changes the state and finds the lock held says so on standard error, once,
// and goes on waiting; it finishes as usual once the lock is free.
TEST_F(StateProcessTest, ACommandWaitingForTheStateLockSaysSoAndFinishesOnceItIsFree) {
  ASSERT_TRUE(testing::save_state(testing::make_initialised_state(), state_path()));
  fs::path lock_path;
  std::ostringstream notices;
  auto lock = StateSession::lock(state_path(), notices, &lock_path);
  ASSERT_TRUE(lock) << lock.error();

  Child create = start({"target", "create", "--name", "t", "--type", "test-fixture", "--state",
                        state_path().string()});
  const std::string line = "waiting for another command to finish with " + state_path().string() +
                           " (lock " + lock_path.string() + ")\n";
  const bool said = eventually([&] { return create.err_so_far() == line; });
  EXPECT_FALSE(create.exited()) << "the command did not wait for the lock";
  *lock = norvo::os::FileLock();
  EXPECT_TRUE(said) << create.err_so_far();

  const Transcript t = create.wait();
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, line);
  EXPECT_EQ(t.out.substr(0, t.out.find(' ')), "created");
  EXPECT_EQ(State::load(state_path())->targets.size(), 1u);
}

// A save killed part-way leaves its temporary file, a copy of the state with both keys. The
// next command that takes the lock removes it. So too beside a state file whose name is too near
// the file system's limit for the usual temporary name: a save then names its temporary file in
// a shortened form.
TEST_F(StateProcessTest, TheNextChangingCommandRemovesWhatAKilledSaveLeft) {
  const std::size_t limit = norvo::os::file_name_limit(dir());
  for (const std::string& name :
       {std::string("state.json"), std::string(limit - 20, 's') + ".json"}) {
    SCOPED_TRACE(name.size());
    fs::create_directory(path(std::to_string(name.size())));
    set_state_path(path(std::to_string(name.size())) / name);
    const fs::path state_dir = state_path().parent_path();
    ASSERT_TRUE(testing::save_state(testing::make_state({.snapshots = 20}), state_path()));
    const auto leftovers = [&] {
      std::vector<std::string> found;
      for (const std::string& entry : names_in(state_dir)) {
        if (entry.starts_with(".")) found.push_back(entry);
      }
      return found;
    };
    // Saving again and again, the process is killed while a temporary file exists (one is there
    // nearly all the time; a kill just after a rename is tried again).
    for (int round = 0; round < 20 && leftovers().empty(); ++round) {
      Child child = start({"save-loop", state_path().string()}, {}, kStateTool);
      ASSERT_TRUE(eventually([&] { return !leftovers().empty(); }));
      ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
      child.wait();
    }
    ASSERT_EQ(leftovers().size(), 1u);
    EXPECT_LE(leftovers().front().size(), limit);

    // Reading commands take no lock and leave it; a changing command removes it.
    EXPECT_EQ(run({"doctor"}).status, 0);
    EXPECT_EQ(leftovers().size(), 1u);
    const Transcript t = run({"target", "create", "--name", "t", "--type", "test-fixture"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(State::load(state_path())->targets.size(), 2u);
  }
}

// A state file whose name leaves no room for the usual temporary name is created and saved like
// any other, up to the longest name the file system takes.
TEST_F(StateProcessTest, AStateFileNamedNearTheFileSystemsLimitIsSaved) {
  const std::size_t limit = norvo::os::file_name_limit(dir());
  for (const std::size_t length : {limit - 21, limit - 15, limit}) {
    SCOPED_TRACE(length);
    const fs::path state_dir = path(std::to_string(length));
    fs::create_directory(state_dir);
    const std::string name = std::string(length - 5, 's') + ".json";
    set_state_path(state_dir / name);
    ASSERT_EQ(run({"init"}).status, 0);
    Transcript t = run({"target", "create", "--name", "t", "--type", "test-fixture"});
    ASSERT_EQ(t.status, 0) << t.err;
    const std::string target = t.out.substr(15, 36);
    t = run({"target", "disable", "--target", target});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    auto state = State::load(state_path());
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->targets.size(), 1u);
    // The lock file beside it, its name shortened too where ".lock" does not fit.
    fs::path lock_path;
    std::ostringstream notices;
    ASSERT_TRUE(StateSession::lock(state_path(), notices, &lock_path));
    const std::string lock = lock_path.filename().string();
    EXPECT_TRUE(lock.ends_with(".lock")) << lock;
    EXPECT_LE(lock.size(), limit);
    std::vector<std::string> expected{name, lock};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(state_dir), expected);
  }
}

// Only regular files named exactly as a save names its temporaries are removed, and only by a
// command that holds the lock.
TEST_F(StateProcessTest, OnlyTheSavesOwnTemporariesAreRemovedAndOnlyUnderTheLock) {
  ASSERT_TRUE(testing::save_state(testing::make_initialised_state(), state_path()));
  const std::vector<std::string> removed = {".state.json.tmp-0123456789abcdef",
                                            ".state.json.tmp-fedcba9876543210"};
  const std::vector<std::string> kept = {
      ".state.json.tmp-0123456789ABCDEF",   // upper case
      ".state.json.tmp-0123456789abcde",    // fifteen digits
      ".state.json.tmp-0123456789abcdef0",  // seventeen
      ".state.json.tmp-0123456789abcdeg",   // not a hex digit
      "state.json.tmp-0123456789abcdef",    // no leading dot
      ".other.json.tmp-0123456789abcdef",   // another file's
      ".state.json.tmp-0123456789abcdef.x", ".state.json.lock.tmp-0123456789abcdef", "keep.txt",
  };
  for (const auto& name : removed) write_file(path(name), "{\"master_key_hex\": \"...\"}");
  for (const auto& name : kept) write_file(path(name), "x");
  // Names that match, but not of regular files.
  fs::create_directory(path(".state.json.tmp-aaaaaaaaaaaaaaaa"));
  fs::create_symlink("keep.txt", path(".state.json.tmp-bbbbbbbbbbbbbbbb"));

  // No lock to be had: the command ends, and removes nothing.
  fs::create_directory(path("state.json.lock"));
  std::vector<std::string> all = names_in(dir());
  ASSERT_EQ(run({"target", "create", "--name", "a", "--type", "test-fixture"}).status, 1);
  EXPECT_EQ(names_in(dir()), all);
  fs::remove(path("state.json.lock"));

  // Under the lock.
  ASSERT_EQ(run({"target", "create", "--name", "b", "--type", "test-fixture"}).status, 0);
  std::vector<std::string> expected;
  for (const auto& name : all) {
    if (std::find(removed.begin(), removed.end(), name) == removed.end()) {
      expected.push_back(name);
    }
  }
  EXPECT_EQ(names_in(dir()), expected);
  EXPECT_EQ(read_file(path("keep.txt")), "x");
}

// The lock file holds nothing, and only those who may change the state may hold it: made by a
// command run as root, whatever its umask, it is the state file's owner's, mode 0600, so the user
// whose state it is can lock it and nobody else can open it to keep the user's commands waiting;
// one left readable by all is made so too by the next command that may. One that the user cannot
// open (a lock file of mode 0600 that root left, not given to the user) ends the user's changing
// commands with one line that says so, and changes nothing. In a directory the user may not
// write, an existing lock file is locked through a descriptor open for reading.
TEST_F(StateProcessTest, ALockFileTheUserCannotOpenEndsTheCommandAndOneTheProgramMadeDoesNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kUser = 65534;  // nobody
  constexpr gid_t kGroup = 65534;
  const RunOptions as_user{.user = std::pair{kUser, kGroup}};
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  // The build directory may be private to root (a checkout under a directory of mode 0700): the
  // other user runs a copy of the program in the test's own directory.
  const fs::path program = path("zirirariduvudu");
  fs::copy_file(program_path(), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const auto run_as_user = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--state", state_path().string()});
    return start(args, as_user, program).wait();
  };
  const fs::path home = path("home");
  fs::create_directory(home);
  set_state_path(home / "state.json");
  ASSERT_TRUE(testing::save_state(testing::make_initialised_state(), state_path()));
  ASSERT_EQ(::chown(home.c_str(), kUser, kGroup), 0);
  ASSERT_EQ(::chown(state_path().c_str(), kUser, kGroup), 0);
  const fs::path lock = home / "state.json.lock";
  const std::vector<std::string> create{"target", "create", "--name",
                                        "t",      "--type", "test-fixture"};

  write_file(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  const std::string before = read_file(state_path());
  Transcript t = run_as_user(create);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "error: failed to lock " + lock.string() + ": Permission denied (os error 13)\n");
  EXPECT_EQ(read_file(state_path()), before);

  fs::remove(lock);
  const std::string unknown = "0f0e0d0c-0b0a-4908-8706-050403020100";
  t = run({"job", "disable", "--job", unknown}, {.umask = 077});
  EXPECT_EQ(t.err, "error: unknown job " + unknown + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
  t = run_as_user(create);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(State::load(state_path())->targets.size(), 1u);
  // A third user cannot open it, to hold it or otherwise.
  const auto third_user_opens = [&lock] {
    const pid_t child = ::fork();
    if (child == 0) {
      const bool as_third = norvo::testing::become_user(65533, 65533);
      ::_exit(as_third && ::open(lock.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(third_user_opens());
  // One left readable by all, by an earlier build, is made the user's alone by the user's next
  // command.
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  ASSERT_TRUE(third_user_opens());
  t = run_as_user({"job", "disable", "--job", unknown});
  EXPECT_EQ(t.err, "error: unknown job " + unknown + "\n");
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(third_user_opens());

  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  t = run_as_user({"job", "disable", "--job", unknown});
  EXPECT_EQ(t.err, "error: unknown job " + unknown + "\n");
}

// The lock file is never reached through a symbolic link at its name: whoever may write the
// state's directory could otherwise have a command run by root make a file anywhere (an empty
// /etc/nologin stops logins). A link there, dangling or not, ends a changing command before it
// saves anything, and nothing is made or changed where it points.
TEST_F(StateProcessTest, ALinkAtTheLocksNameEndsAChangingCommandAndIsNeverFollowed) {
  ASSERT_TRUE(testing::save_state(testing::make_initialised_state(), state_path()));
  const std::string state = read_file(state_path());
  const fs::path lock = path("state.json.lock");
  write_file(path("existing"), "keep");
  ASSERT_EQ(::chmod(path("existing").c_str(), 0600), 0);
  for (const fs::path& target : {path("nologin"), path("existing")}) {
    SCOPED_TRACE(target);
    fs::create_symlink(target, lock);
    const Transcript t = run({"target", "create", "--name", "t", "--type", "test-fixture"});
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "error: failed to lock " + lock.string() +
                         ": Too many levels of symbolic links (os error 40)\n");
    EXPECT_TRUE(fs::is_symlink(lock));
    fs::remove(lock);
  }
  EXPECT_FALSE(fs::exists(path("nologin")));
  EXPECT_EQ(read_file(path("existing")), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(path("existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(state_path()), state);
}

// A --state that names a directory is refused as reading it is refused, before any lock file is
// made for it: beside it, inside it (a trailing separator), or in the working directory for `.`
// and `..` (which would have been "..lock" and "...lock").
TEST_F(StateProcessTest, AStateThatIsADirectoryIsRefusedAndNoLockFileIsMade) {
  const fs::path work = path("work");
  fs::create_directories(work / "d");
  const auto everything = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      names.push_back(entry.path().lexically_relative(dir()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = everything();
  for (const std::string state : {"d/", "d", ".", ".."}) {
    SCOPED_TRACE(state);
    const Transcript t =
        run({"--state", state, "job", "disable", "--job", "x"}, {.cwd = work}, false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "error: failed to read " + state + ": Is a directory (os error 21)\n");
    EXPECT_EQ(everything(), before);
  }
}

}  // namespace
}  // namespace norvobackup::cli::e2e
