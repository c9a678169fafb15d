// Symbolic links of another user on the way to what a command creates, locks or replaces. The
// README invites `sudo zirirariduvudu ...` on a user's files: run so, a command follows none of
// the user's links to make a file, since the user could point one at /etc/passwd or at a
// /etc/nologin that does not exist yet. It ends before anything is made, with one line that
// names the link. The user's own links, and root's, are followed as before; reading through any
// link is unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/hex.hpp"
#include "e2e/keys.hpp"
#include "e2e/memory_limits.hpp"
#include "norvo/os/atomic_file.hpp"
#include "norvocore/crypto/sign.hpp"
#include "state/session.hpp"
#include "state/state.hpp"
#include "support/state_fixture.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody
constexpr gid_t kGroup = 65534;

std::string refusal(const fs::path& link) {
  return "error: refusing to follow " + link.string() +
         ": it is a symbolic link that belongs to another user (uid 65534)\n";
}

std::string already_initialised(const fs::path& state) {
  return "error: already initialised at " + state.string() +
         "; delete it first if you really want to start over (doing so orphans every backup "
         "already recorded there)\n";
}

// Everything under `root`, each name with what it holds (a link: where it points), so that a
// test sees whether anything was made or changed there.
std::map<std::string, std::string> everything_under(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      found[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      found[name] = read_file(entry.path());
    } else {
      found[name] = "(directory)";
    }
  }
  return found;
}

// Exchanges the directory `dir` with a symbolic link at `dir`.swap (both in one directory of the
// user) to `elsewhere`, as the user: a link of the user's own takes the directory's name and the
// directory the link's, and back.
void exchange(const fs::path& dir) {
  const fs::path swap = dir.string() + ".swap";
  ASSERT_EQ(::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0)
      << dir << ": " << std::strerror(errno);
}

// A process of the user that swaps a directory on the way to what root's commands write (or a
// file's own name) with a link of its own to a directory of root's (`elsewhere`), over and over,
// thousands of times a second, from the moment it is made until it goes away, which leaves the
// directory in its place again. (Swapping directories in a loop without pauses takes the kernel's
// rename lock so often that it slows every command of the machine, on two cores several times
// over.)
class Swapper {
 public:
  // `pauses`: the link stays a short while, the directory a longer one, so that every command
  // meets swaps and many still find the way as it was at every step, and both ends are seen.
  // Without pauses the swaps come as fast as one processor can make them. `relink`: a link that
  // a command replaced with a file of its own is made again (the file at the link's side
  // removed), so that the race goes on; only for a file that nobody reads back.
  Swapper(fs::path dir, const fs::path& elsewhere, bool pauses = true, bool relink = false)
      : dir_(std::move(dir)) {
    const fs::path swap = dir_.string() + ".swap";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!norvo::testing::become_user(kUser, kGroup) ||
          ::symlink(elsewhere.c_str(), swap.c_str()) != 0) {
        ::_exit(1);
      }
      const struct timespec link_stays = {.tv_sec = 0, .tv_nsec = 20'000};
      const struct timespec directory_stays = {.tv_sec = 0, .tv_nsec = 100'000};
      for (;;) {
        (void)::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        if (pauses) (void)::nanosleep(&link_stays, nullptr);
        (void)::renameat2(AT_FDCWD, dir_.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        if (pauses) (void)::nanosleep(&directory_stays, nullptr);
        struct stat at_name {
        }, at_swap{};
        if (relink && ::lstat(dir_.c_str(), &at_name) == 0 && !S_ISLNK(at_name.st_mode) &&
            ::lstat(swap.c_str(), &at_swap) == 0 && !S_ISLNK(at_swap.st_mode)) {
          (void)::unlink(swap.c_str());
          (void)::symlink(elsewhere.c_str(), swap.c_str());
        }
      }
    }
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;
  ~Swapper() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (fs::is_symlink(dir_)) exchange(dir_);
    fs::remove(dir_.string() + ".swap");
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// The names under `dir` that a command run as root left behind it: its temporary files.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Counts a command of a race: one that succeeded in `succeeded`, the message of one that failed
// in `errors` (each once, to show when a check fails). Either way it ended with status 0 or 1.
void tally(const Transcript& t, int& succeeded, std::set<std::string>& errors) {
  EXPECT_TRUE(t.status == 0 || t.status == 1) << t.status << t.err;
  if (t.status == 0) {
    ++succeeded;
  } else {
    errors.insert(t.err);
  }
}

// A fresh public key, as trust add takes it.
std::string fresh_pubkey() {
  return hex_encode(norvocore::SigningKey::generate().verifying_key().to_bytes());
}

class LinkOwnerTest : public KeysTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a link of another user needs root";
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    // The build directory may be private to root: the user runs a copy of the program.
    fs::copy_file(program_path(), program());
    ASSERT_EQ(::chmod(program().c_str(), 0755), 0);
    // The user's home, and root's stand-in for /etc, which the user may not write.
    fs::create_directory(home());
    ASSERT_EQ(::chown(home().c_str(), kUser, kGroup), 0);
    fs::create_directory(etc());
    write_file(etc() / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
  }

  fs::path home() const { return path("home"); }
  // A directory of the user's at `home()`/`relative`, with every directory on the way to it.
  fs::path user_dir(const fs::path& relative) const {
    fs::path made = home();
    for (const fs::path& name : relative) {
      made /= name;
      fs::create_directory(made);
      EXPECT_EQ(::chown(made.c_str(), kUser, kGroup), 0) << made;
    }
    return made;
  }
  fs::path etc() const { return path("etc"); }
  fs::path program() const { return path("zirirariduvudu"); }

  // A symbolic link at `link` to `target`, as the user makes it.
  static void user_link(const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kUser, kGroup), 0) << link;
  }

  Transcript as_user(const std::vector<std::string>& args) const {
    return start(args, {.user = std::pair{kUser, kGroup}}, program()).wait();
  }

  // A snapshot of `files` files on a local target, restorable to staging with the allow ruleset
  // and trust store of the test data; returns the arguments of its restore, without --out.
  std::vector<std::string> restorable_snapshot(int files = 1) {
    std::vector<std::string> backup{"run", "--job", ""};
    for (int i = 0; i < files; ++i) {
      const std::string name = i == 0 ? "in.txt" : "in" + std::to_string(i) + ".txt";
      write_file(path(name), "alpha " + std::to_string(i) + "\n");
      backup.insert(backup.end(), {"--file", name});
    }
    const Transcript init = run({"init"});
    EXPECT_EQ(init.status, 0) << init.err;
    Transcript t = run({"target", "create", "--name", "disk", "--type", "local-filesystem",
                        "--path", path("objects").string()});
    EXPECT_EQ(t.status, 0) << t.err;
    t = run({"job", "create", "--name", "nightly", "--target", after(t.out, "created target ")});
    EXPECT_EQ(t.status, 0) << t.err;
    backup[2] = after(t.out, "created job ");
    t = run(backup, {.cwd = dir()});
    EXPECT_EQ(t.status, 0) << t.err;
    const fs::path data = NORVO_E2E_DATA_DIR;
    fs::copy_file(data / "ruleset-key.json", path("key.json"));
    fs::copy_file(data / "allow.signed.json", path("allow.signed.json"));
    write_file(path("trust.json"), data_trust_store());
    return {"restore",
            "--manifest",
            after(t.out, "  manifest:       "),
            "--mode",
            "restore-to-staging",
            "--master-key",
            after(init.out, "  master key:  "),
            "--policy-ruleset",
            path("allow.signed.json").string(),
            "--trust-store",
            path("trust.json").string(),
            "--state",
            state_path().string()};
  }
};

// Root refuses a link of the user wherever it lies on the way: at the state's name, at a
// directory on the way, inside the target of a link of its own, at a document's name or a
// directory of it, at restore's --out or above it. The refusal comes before anything is made:
// no lock file beside the file the link names, no document, no directory, no restored file, and
// the file the link names is unchanged. `init` takes any link at the state path, dangling or
// not, for something that exists there, whoever made it: root's own, or the user's own when the
// user runs it.
TEST_F(LinkOwnerTest, RootFollowsNoLinkOfAnotherUserToCreateLockOrReplaceAFile) {
  std::vector<std::string> restore = restorable_snapshot();
  write_file(path("ruleset.json"), ruleset_json("allow"));
  write_file(etc() / "trust.json", read_file(path("trust.json")));
  user_link(etc() / "passwd", home() / "state.json");
  user_link(etc(), home() / "d");
  user_link(etc() / "nologin", home() / "nologin");
  user_link(etc() / "trust.json", home() / "trust.json");
  // Root's own links: one whose target goes through the user's, one that names nothing.
  fs::create_symlink("d/passwd", home() / "via");
  fs::create_symlink(etc() / "absent", home() / "roots-dangling");
  // The user's own dangling link, to a place the user may write.
  user_link(home() / "made-by-init.json", home() / "users-dangling");

  const std::string unknown = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const auto job_create = [&](const fs::path& state) {
    return std::vector<std::string>{"job",      "create", "--name",  "j",
                                    "--target", unknown,  "--state", state.string()};
  };
  const auto with_out = [&](const fs::path& out) {
    std::vector<std::string> args = restore;
    args.insert(args.end(), {"--out", out.string()});
    return args;
  };
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string err;
    bool as_user = false;
  };
  const std::vector<Case> cases = {
      {"init over the user's dangling link",
       {"init", "--state", (home() / "nologin").string()},
       already_initialised(home() / "nologin")},
      {"init over root's own dangling link",
       {"init", "--state", (home() / "roots-dangling").string()},
       already_initialised(home() / "roots-dangling")},
      {"init, run by the user, over the user's own dangling link",
       {"init", "--state", (home() / "users-dangling").string()},
       already_initialised(home() / "users-dangling"),
       true},
      {"init under a link at a directory",
       {"init", "--state", (home() / "d" / "state.json").string()},
       refusal(home() / "d")},
      {"a changing command on a state that is a link", job_create(home() / "state.json"),
       refusal(home() / "state.json")},
      {"a changing command under a link at a directory", job_create(home() / "d" / "passwd"),
       refusal(home() / "d")},
      {"a changing command through root's link to the user's", job_create(home() / "via"),
       refusal(home() / "d")},
      {"ruleset keygen --out a dangling link",
       {"ruleset", "keygen", "--out", (home() / "nologin").string()},
       refusal(home() / "nologin")},
      {"ruleset keygen --out under a link at a directory",
       {"ruleset", "keygen", "--out", (home() / "d" / "key.json").string()},
       refusal(home() / "d")},
      {"ruleset sign --out under a link at a directory",
       {"ruleset", "sign", "--input", path("ruleset.json").string(), "--signing-key",
        path("key.json").string(), "--out", (home() / "d" / "signed.json").string()},
       refusal(home() / "d")},
      {"trust add --store a link",
       {"trust", "add", "--store", (home() / "trust.json").string(), "--name", "theirs", "--pubkey",
        std::string(64, 'a')},
       refusal(home() / "trust.json")},
      {"restore --out a link", with_out(home() / "d"), refusal(home() / "d")},
      {"restore --out under a link", with_out(home() / "d" / "staging"), refusal(home() / "d")},
  };
  const auto etc_before = everything_under(etc());
  const auto home_before = everything_under(home());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Transcript t =
        c.as_user ? as_user(c.args) : run(c.args, with_passphrase(), /*with_state=*/false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, c.err);
    // A restore has shown its decision and report by then; it wrote nothing.
    if (c.args.front() != "restore") {
      EXPECT_EQ(t.out, "");
    }
    EXPECT_EQ(t.out.find("  wrote"), std::string::npos) << t.out;
    EXPECT_EQ(everything_under(etc()), etc_before);
    EXPECT_EQ(everything_under(home()), home_before);
  }
}

// The user's own links, and root's, are followed as before, by root and by the user: a state
// that is a link is changed where the link leads, and its lock is beside the file it names.
TEST_F(LinkOwnerTest, OwnLinksAndRootsAreFollowedAsBefore) {
  const fs::path real = home() / "real";
  fs::create_directory(real);
  ASSERT_EQ(::chown(real.c_str(), kUser, kGroup), 0);
  const fs::path state = real / "state.json";
  ASSERT_TRUE(testing::save_state(testing::make_initialised_state(), state));
  ASSERT_EQ(::chown(state.c_str(), kUser, kGroup), 0);
  user_link(state, home() / "users-state");
  fs::create_symlink(state, home() / "roots-state");
  fs::create_symlink(real, home() / "roots-dir");

  struct Case {
    std::string what;
    fs::path state;
    bool as_user;
  };
  const std::vector<Case> cases = {
      {"root, through its own link", home() / "roots-state", false},
      {"the user, through the user's own link", home() / "users-state", true},
      {"the user, through root's link at a directory", home() / "roots-dir" / "state.json", true},
  };
  std::size_t targets = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(real / "state.json.lock");
    const std::vector<std::string> args{"target", "create",       "--name",  "t",
                                        "--type", "test-fixture", "--state", c.state.string()};
    const Transcript t = c.as_user ? as_user(args) : run(args, {}, false);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    auto loaded = State::load(state);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->targets.size(), ++targets);
    EXPECT_TRUE(fs::is_regular_file(real / "state.json.lock"));
  }
  for (const std::string link : {"users-state", "roots-state"}) {
    EXPECT_TRUE(fs::is_symlink(home() / link));
    EXPECT_FALSE(fs::exists(home() / (link + ".lock")));
  }
  // The state stays the user's, whoever saved it.
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
}

// A changing command examines the state's directory once and holds it open: a directory on the
// way that the user swaps for a link of their own to a directory of root's while the command
// waits for the state's lock changes nothing of where it reads, locks and saves. The state is
// read from the directory that was examined and saved there, and root's stand-in state beyond the
// link is neither read nor written.
TEST_F(LinkOwnerTest, AChangingCommandReadsAndSavesTheStateInTheDirectoryItExamined) {
  const fs::path st = user_dir("s/st");
  const fs::path state = st / "state.json";
  const State users = testing::make_state({.snapshots = 1});
  ASSERT_TRUE(testing::save_state(users, state));
  ASSERT_EQ(::chown(state.c_str(), kUser, kGroup), 0);
  ASSERT_TRUE(testing::save_state(testing::make_state({.snapshots = 1}),
                                  etc() / "state.json"));  // root's, of other targets
  const auto etc_before = everything_under(etc());
  user_link(etc(), home() / "s" / "st.swap");

  std::ostringstream notices;
  auto lock = StateSession::lock(state, notices);
  ASSERT_TRUE(lock) << lock.error();
  Child job = start({"job", "create", "--name", "j", "--target",
                     users.targets.begin()->first.to_string(), "--state", state.string()});
  ASSERT_TRUE(eventually([&] { return job.err_so_far().starts_with("waiting for another"); }));
  exchange(st);  // st is now the user's link to etc; the state's directory is at st.swap
  *lock = norvo::os::FileLock();
  const Transcript t = job.wait();
  exchange(st);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("created job ")) << t.out;
  auto saved = State::load(state);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->jobs.size(), users.jobs.size() + 1);
  EXPECT_EQ(everything_under(etc()), etc_before);
  EXPECT_EQ(temporaries_in(st), std::vector<std::string>{});
}

// The user swaps a directory on the way, in a loop, for a link of their own to a directory of
// root's, while root changes the user's state, adds to the user's trust store and restores into
// the user's directory, each a few hundred times. Each command either ends with an error, having
// changed nothing, or does its work in the directory it examined: nothing ever lands beyond the
// link, every command that says it succeeded has its change in the user's file, and no temporary
// file is left behind.
TEST_F(LinkOwnerTest, AUserSwappingADirectoryOnTheWayNeverRedirectsWhatRootWrites) {
  // Under a sanitizer each command takes many times as long: fewer rounds still run every road.
  constexpr int kRounds = kSanitized ? 30 : 300;
  std::vector<std::string> restore = restorable_snapshot(/*files=*/20);
  std::set<std::string> errors;  // every distinct failure, shown when a check fails
  const auto count = [&](const Transcript& t, int& succeeded) { tally(t, succeeded, errors); };

  // The state, its own directory swapped, then the directory two levels above it.
  for (const fs::path& swapped : {fs::path("s1/st"), fs::path("s2/w")}) {
    SCOPED_TRACE(swapped);
    const bool own = swapped.filename() == "st";  // the state's own directory is swapped
    const fs::path dir = user_dir(swapped);
    const fs::path st = own ? dir : user_dir(swapped / "st");
    const fs::path state = st / "state.json";
    const State users = testing::make_state({.snapshots = 1});
    ASSERT_TRUE(testing::save_state(users, state));
    ASSERT_EQ(::chown(state.c_str(), kUser, kGroup), 0);
    // Beyond the link, a copy of the user's state where the path would lead through it.
    const fs::path beyond = own ? etc() : etc() / "w";
    const fs::path st_beyond = own ? beyond : beyond / "st";
    fs::create_directories(st_beyond);
    ASSERT_TRUE(testing::save_state(users, st_beyond / "state.json"));
    const auto etc_before = everything_under(etc());
    int succeeded = 0;
    {
      const Swapper swapper(dir, beyond);
      for (int i = 0; i < kRounds; ++i) {
        count(run({"job", "create", "--name", "j" + std::to_string(i), "--target",
                   users.targets.begin()->first.to_string(), "--state", state.string()},
                  {}, false),
              succeeded);
      }
    }
    auto saved = State::load(state);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->jobs.size(), users.jobs.size() + static_cast<std::size_t>(succeeded))
        << ::testing::PrintToString(errors);
    EXPECT_GT(succeeded, 0);
    EXPECT_EQ(everything_under(etc()), etc_before) << ::testing::PrintToString(errors);
    EXPECT_EQ(temporaries_in(st), std::vector<std::string>{});
  }

  // The trust store, its directory swapped.
  {
    const fs::path d = user_dir("t/d");
    const fs::path store = d / "trust.json";
    write_file(store, read_file(path("trust.json")));
    ASSERT_EQ(::chown(store.c_str(), kUser, kGroup), 0);
    write_file(etc() / "trust.json", read_file(path("trust.json")));
    const auto etc_before = everything_under(etc());
    int succeeded = 0;
    {
      const Swapper swapper(d, etc());
      for (int i = 0; i < kRounds; ++i) {
        count(trust_add(store, "k" + std::to_string(i), fresh_pubkey()), succeeded);
      }
    }
    const std::string stored = read_file(store);
    std::size_t signers = 0;
    for (std::size_t at = stored.find("\"name\""); at != std::string::npos;
         at = stored.find("\"name\"", at + 1)) {
      ++signers;
    }
    EXPECT_EQ(signers, 1u + static_cast<std::size_t>(succeeded))
        << ::testing::PrintToString(errors);
    EXPECT_GT(succeeded, 0);
    EXPECT_EQ(everything_under(etc()), etc_before) << ::testing::PrintToString(errors);
    EXPECT_EQ(temporaries_in(d), std::vector<std::string>{});
  }

  // A restore's --out, swapped.
  {
    const fs::path out = user_dir("o/out");
    restore.insert(restore.end(), {"--out", out.string()});
    const auto etc_before = everything_under(etc());
    int succeeded = 0;
    {
      const Swapper swapper(out, etc());
      for (int i = 0; i < kRounds / 2; ++i) count(run(restore, {}, false), succeeded);
    }
    EXPECT_GT(succeeded, 0);
    EXPECT_EQ(everything_under(etc()), etc_before) << ::testing::PrintToString(errors);
    EXPECT_EQ(temporaries_in(out), std::vector<std::string>{});
  }
}

// The user exchanges the final name itself, of the state or of a document, with a link of their
// own, in a loop, while root changes the user's state and signs a ruleset into the user's
// directory, each a few hundred times. The path is walked once, and everything after goes through
// the directory it ends in and the name there, never through a link found at it: nothing changes
// in root's directory (no state saved there, no lock made), every job said created is in the
// user's state, the state stays the user's, and no signed document reaches root's standard output.
// A job whose command failed may be in the state too: the command's new file held the name for a
// moment, and the user, who exchanges names there, may have taken it and put it back at the name;
// and the file such a command read may be left at its temporary name until the next one.
TEST_F(LinkOwnerTest, AUserSwappingTheFinalNameNeverRedirectsWhatRootWrites) {
  constexpr int kRounds = kSanitized ? 30 : 300;
  std::set<std::string> errors;  // every distinct failure, shown when a check fails
  const auto count = [&](const Transcript& t, int& succeeded) { tally(t, succeeded, errors); };
  const fs::path dir = user_dir("f");

  const fs::path state = dir / "state.json";
  const State users = testing::make_state({.snapshots = 1});
  ASSERT_TRUE(testing::save_state(users, state));
  ASSERT_EQ(::chown(state.c_str(), kUser, kGroup), 0);
  ASSERT_TRUE(testing::save_state(testing::make_state({.snapshots = 1}), etc() / "state.json"));
  const auto etc_before = everything_under(etc());
  int created = 0;
  std::vector<std::string> said_created;
  {
    const Swapper swapper(state, etc() / "state.json");
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "j" + std::to_string(i);
      const Transcript t =
          run({"job", "create", "--name", name, "--target",
               users.targets.begin()->first.to_string(), "--state", state.string()},
              {}, false);
      if (t.status == 0) {
        EXPECT_TRUE(t.out.starts_with("created job ")) << t.out;
        said_created.push_back(name);
      }
      count(t, created);
    }
  }
  auto saved = State::load(state);
  ASSERT_TRUE(saved) << saved.error();
  std::set<std::string> in_state;
  for (const auto& [id, job] : saved->jobs) in_state.insert(job.name.to_string());
  for (const std::string& name : said_created) {
    EXPECT_TRUE(in_state.contains(name)) << name << ::testing::PrintToString(errors);
  }
  EXPECT_LE(saved->jobs.size(), users.jobs.size() + static_cast<std::size_t>(kRounds));
  EXPECT_GT(created, 0);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(everything_under(etc()), etc_before) << ::testing::PrintToString(errors);
  // The file a command read may be left at its temporary name, where the user's exchanges put it
  // between the command's exchange and its exchange back: a whole state of the user's, which the
  // next changing command removes once it holds the lock.
  for (const std::string& name : temporaries_in(dir)) {
    SCOPED_TRACE(name);
    struct stat left {};
    ASSERT_EQ(::lstat((dir / name).c_str(), &left), 0);
    EXPECT_TRUE(S_ISREG(left.st_mode));
    EXPECT_EQ(left.st_uid, kUser);
    EXPECT_TRUE(State::load(dir / name));
  }
  const Transcript next = run({"job", "create", "--name", "next", "--target",
                               users.targets.begin()->first.to_string(), "--state", state.string()},
                              {}, false);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{});

  // A signed ruleset written to the user's file, whose name the user exchanges with a link to
  // /dev/stdout: it never comes out there.
  write_file(path("ruleset.json"), ruleset_json("allow"));
  fs::copy_file(fs::path(NORVO_E2E_DATA_DIR) / "ruleset-key.json", path("key.json"));
  const fs::path out = dir / "signed.json";
  write_file(out, "");
  ASSERT_EQ(::chown(out.c_str(), kUser, kGroup), 0);
  int signed_documents = 0;
  {
    const Swapper swapper(out, "/dev/stdout", /*pauses=*/false, /*relink=*/true);
    for (int i = 0; i < kRounds / 2; ++i) {
      const Transcript t = sign(path("ruleset.json"), path("key.json"), out);
      EXPECT_EQ(t.out.find('{'), std::string::npos) << t.out;
      if (t.status == 0) {
        EXPECT_TRUE(t.out.starts_with("signed policy ruleset written to " + out.string())) << t.out;
      }
      count(t, signed_documents);
    }
  }
  EXPECT_GT(signed_documents, 0) << ::testing::PrintToString(errors);
  EXPECT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(temporaries_in(dir), std::vector<std::string>{});
}

// A lock file found with another name too (a hard link at the lock's name to a file of root's) is
// locked as it is: the command gives neither its owner nor its mode to the state's owner, since
// they are the other file's too.
TEST_F(LinkOwnerTest, AHardLinkAtTheLocksNameIsNeitherGivenAwayNorNarrowed) {
  const fs::path dir = user_dir("h");
  const fs::path state = dir / "state.json";
  const State users = testing::make_state({.snapshots = 1});
  ASSERT_TRUE(testing::save_state(users, state));
  ASSERT_EQ(::chown(state.c_str(), kUser, kGroup), 0);
  for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    SCOPED_TRACE(mode);
    const fs::path secret = etc() / "secret";
    write_file(secret, "root's own");
    ASSERT_EQ(::chmod(secret.c_str(), mode), 0);
    fs::remove(dir / "state.json.lock");
    fs::create_hard_link(secret, dir / "state.json.lock");
    const Transcript t = run({"job", "create", "--name", "j" + std::to_string(mode), "--target",
                              users.targets.begin()->first.to_string(), "--state", state.string()},
                             {}, false);
    EXPECT_EQ(t.status, 0) << t.err;
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(secret), "root's own");
    fs::remove(dir / "state.json.lock");
    fs::remove(secret);
  }
  // A lock file of one name is still made the state owner's alone.
  const Transcript t = run({"job", "create", "--name", "last", "--target",
                            users.targets.begin()->first.to_string(), "--state", state.string()},
                           {}, false);
  EXPECT_EQ(t.status, 0) << t.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace norvobackup::cli::e2e
