// Key custody through the built program: ruleset keygen and sign, trust add and trust list.
#include "e2e/keys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;
using norvo::testing::names_in;

// Reads whatever is waiting in a descriptor opened without blocking, up to its end.
std::string read_available(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

mode_t type_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & S_IFMT;
}

constexpr std::string_view kUnlockFailed =
    "could not unlock the ruleset-signing key \u2014 wrong passphrase, or a corrupted/tampered "
    "key file";

TEST_F(KeysTest, KeygenSealsTheKeyForItsOwnerAndPrintsOnlyThePublicKey) {
  const fs::path key = path("keys/signing.json");
  const Transcript t = keygen(key);
  ASSERT_EQ(t.status, 0) << t.err;
  const std::string pubkey = after(t.out, "pubkey: ");
  EXPECT_EQ(t.out, "ruleset-signing key generated; private key sealed (never printed) at " +
                       key.string() + "\npubkey: " + pubkey +
                       "\ntrust it wherever this key's rulesets must be accepted:\n"
                       "  norvobackupctl trust add --store <trust-store.json> --name <name> "
                       "--pubkey " +
                       pubkey + "\n");
  EXPECT_EQ(t.err, "");
  const std::string file = read_file(key);
  EXPECT_NE(file.find("\"pubkey_hex\": \"" + pubkey + "\""), std::string::npos);
  EXPECT_EQ(t.out.find(kPassphrase), std::string::npos);
  EXPECT_EQ(mode_of(key), 0600u);
  // A second keygen replaces the first key.
  const Transcript again = keygen(key);
  ASSERT_EQ(again.status, 0);
  EXPECT_NE(after(again.out, "pubkey: "), pubkey);
  EXPECT_EQ(mode_of(key), 0600u);
}

TEST_F(KeysTest, SignVerifiesTheRulesetBeforeTouchingTheKeyFile) {
  write_file(path("zero.json"), ruleset_json("allow", "{}", ", \"decision_ttl_seconds\": 0"));
  const Transcript t = sign(path("zero.json"), path("no-such-key.json"), path("out.json"));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "error: ruleset sets decision_ttl_seconds to 0, so every decision would expire the "
            "moment it was issued \u2014 omit the field to mean \"no expiry\"\n");
  EXPECT_FALSE(fs::exists(path("out.json")));
}

TEST_F(KeysTest, WrongPassphraseLeavesOutUntouched) {
  ASSERT_EQ(keygen(path("key.json")).status, 0);
  write_file(path("allow.json"), ruleset_json("allow"));
  write_file(path("out.json"), "previous");
  const Transcript t = sign(path("allow.json"), path("key.json"), path("out.json"), "wrong");
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: " + std::string(kUnlockFailed) + "\n");
  EXPECT_EQ(read_file(path("out.json")), "previous");
}

TEST_F(KeysTest, SignRefusesToWriteOverItsOwnInputs) {
  ASSERT_EQ(keygen(path("key.json")).status, 0);
  write_file(path("allow.json"), ruleset_json("allow"));
  const std::string key_before = read_file(path("key.json"));
  const std::string input_before = read_file(path("allow.json"));
  fs::create_directory(path("sub"));
  const fs::path key_other_spelling = path("sub/../key.json");
  Transcript t = sign(path("allow.json"), path("key.json"), key_other_spelling);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: --out " + key_other_spelling.string() +
                       " names the same file as --signing-key " + path("key.json").string() +
                       "; refusing to replace the sealed key\n");
  fs::create_hard_link(path("allow.json"), path("allow-link.json"));
  t = sign(path("allow.json"), path("key.json"), path("allow-link.json"));
  EXPECT_EQ(t.err, "error: --out " + path("allow-link.json").string() +
                       " names the same file as --input " + path("allow.json").string() +
                       "; refusing to replace the ruleset document\n");
  EXPECT_EQ(read_file(path("key.json")), key_before);
  EXPECT_EQ(read_file(path("allow.json")), input_before);
}

TEST_F(KeysTest, SignPrintsTheKeyThatReallySigned) {
  const Transcript k = keygen(path("key.json"));
  ASSERT_EQ(k.status, 0);
  const std::string pubkey = after(k.out, "pubkey: ");
  std::string file = read_file(path("key.json"));
  file = std::regex_replace(file, std::regex("\"pubkey_hex\": \"[0-9a-f]+\""),
                            "\"pubkey_hex\": \"" + std::string(64, '0') + "\"");
  write_file(path("key.json"), file);
  write_file(path("allow.json"), ruleset_json("allow"));
  const Transcript t = sign(path("allow.json"), path("key.json"), path("signed/allow.json"));
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "signed policy ruleset written to " + path("signed/allow.json").string() +
                       " (signer pubkey " + pubkey + ")\n");
}

TEST_F(KeysTest, TrustAddNormalisesAndListShowsTheStore) {
  const fs::path store = path("trust/store.json");
  Transcript t = run({"trust", "list", "--store", store.string()}, {}, false);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out, "trust store " + store.string() +
                       " has no trusted signers \u2014 every ruleset will be refused\n");
  EXPECT_FALSE(fs::exists(store.parent_path()));

  const std::string pubkey = after(keygen(path("key.json")).out, "pubkey: ");
  std::string upper = pubkey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  t = trust_add(store, "security team", "  " + upper + "\n");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, "trusted signer \"security team\" added to " + store.string() +
                       " (1 signer(s) now trusted)\n");
  t = trust_add(store, "other", pubkey);
  EXPECT_EQ(t.err, "error: this public key is already trusted, under a different name\n");
  t = trust_add(store, "security team", pubkey.substr(1));
  EXPECT_EQ(t.err,
            "error: expected a 64-character hex Ed25519 public key: expected 64 hex characters "
            "(32 bytes), got 63\n");
  t = run({"trust", "list", "--store", store.string()}, {}, false);
  EXPECT_EQ(mask(t.out), "security team  <key>  (added <time>)\n");
  EXPECT_NE(t.out.find(pubkey), std::string::npos);

  t = run({"trust", "list", "--store", dir().string()}, {}, false);
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(t.err.starts_with("error: reading " + dir().string() + ": ")) << t.err;
}

// A document path that can name only a directory fails where the write would, but before the
// report and before any directory on the way is made.
TEST_F(KeysTest, APathEndingInASeparatorIsRefusedBeforeAnythingIsPrintedOrMade) {
  const std::string is_a_directory = ": Is a directory (os error 21)\n";
  set_state_path(path("newdir/"));
  Transcript t = run({"init"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: failed to write " + path("newdir/").string() + is_a_directory);
  const std::vector<std::pair<fs::path, Transcript>> documents{
      {path("newk/"), keygen(path("newk/"))},
      {path("deep/newk/"), keygen(path("deep/newk/"))},
      {path("news/"),
       trust_add(path("news/"), "n",
                 read_file(fs::path(NORVO_E2E_DATA_DIR) / "ruleset-key.pub").substr(0, 64))},
  };
  for (const auto& [out, transcript] : documents) {
    SCOPED_TRACE(out);
    EXPECT_EQ(transcript.status, 1);
    EXPECT_EQ(transcript.out, "");
    EXPECT_EQ(transcript.err, "error: writing " + out.string() + is_a_directory);
  }
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{});
}

// Only an absent or regular file is replaced by a new one: a FIFO, or a pipe reached through
// /dev/stdout, is written where it is, and whoever reads it gets the document.
TEST_F(KeysTest, DocumentsGoIntoAFifoOrAPipeWhereTheyAre) {
  const fs::path fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    SCOPED_TRACE("ruleset keygen --out FIFO");
    // A reader is there first, so the writer's open does not wait; a FIFO replaced instead
    // leaves the reader with nothing.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Transcript t = keygen(fifo);
    const std::string got = read_available(reader);
    ::close(reader);
    EXPECT_EQ(t.status, 0) << t.err;
    const std::string pubkey = after(t.out, "pubkey: ");
    EXPECT_TRUE(got.starts_with("{")) << got;
    EXPECT_NE(got.find("\"pubkey_hex\": \"" + pubkey + "\""), std::string::npos) << got;
  }
  {
    SCOPED_TRACE("trust add --store FIFO");
    // The store is read from the FIFO first (here an empty one), then written back into it.
    Child add = start({"trust", "add", "--store", fifo.string(), "--name", "ops", "--pubkey",
                       read_file(fs::path(NORVO_E2E_DATA_DIR) / "ruleset-key.pub").substr(0, 64)});
    int writer = -1;
    ASSERT_TRUE(eventually([&] {
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    }));
    const std::string_view empty = "{\"signers\": []}";
    EXPECT_EQ(::write(writer, empty.data(), empty.size()), static_cast<ssize_t>(empty.size()));
    ::close(writer);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Transcript t = add.wait();
    const std::string got = read_available(reader);
    ::close(reader);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out,
              "trusted signer \"ops\" added to " + fifo.string() + " (1 signer(s) now trusted)\n");
    EXPECT_TRUE(got.starts_with("{\n  \"signers\": [\n    {\n      \"name\": \"ops\",")) << got;
  }
  EXPECT_EQ(type_of(fifo), S_IFIFO);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"fifo"});

  {
    SCOPED_TRACE("ruleset sign --out /dev/stdout into a pipe");
    const fs::path data = NORVO_E2E_DATA_DIR;
    write_file(path("allow.json"), ruleset_json("allow"));
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const Transcript t =
        run({"ruleset", "sign", "--input", path("allow.json").string(), "--signing-key",
             (data / "ruleset-key.json").string(), "--out", "/dev/stdout"},
            {.env = with_passphrase().env, .stdout_fd = fds[1]}, false);
    ::close(fds[1]);
    const std::string got = read_available(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    const std::string pubkey = read_file(data / "ruleset-key.pub").substr(0, 64);
    EXPECT_TRUE(got.starts_with("{\n  \"format_version\": 1,")) << got;
    EXPECT_TRUE(got.ends_with("}signed policy ruleset written to /dev/stdout (signer pubkey " +
                              pubkey + ")\n"))
        << got;
  }
}

// A path that names one of the program's own descriptors (/dev/stdout, /dev/fd/N, a link of
// one's own to /proc/self/fd/1) is written through that descriptor where it stands, whatever
// file it holds: a file opened for appending keeps what it held, and the report follows the
// document on standard output. Replacing the file instead would lose both.
TEST_F(KeysTest, DocumentsSentToTheProgramsOwnDescriptorsGoThroughThemWhereTheyStand) {
  const fs::path data = NORVO_E2E_DATA_DIR;
  const std::string pubkey = read_file(data / "ruleset-key.pub").substr(0, 64);
  write_file(path("allow.json"), ruleset_json("allow"));
  const auto sign_into = [&](const std::string& out, std::optional<int> stdout_fd) {
    return run({"ruleset", "sign", "--input", path("allow.json").string(), "--signing-key",
                (data / "ruleset-key.json").string(), "--out", out},
               {.env = with_passphrase().env, .stdout_fd = stdout_fd}, false);
  };
  const std::string signed_report = " (signer pubkey " + pubkey + ")\n";
  const std::string signed_start = "{\n  \"format_version\": 1,";
  {
    SCOPED_TRACE("ruleset sign --out /dev/stdout >> signed.txt");
    write_file(path("signed.txt"), "kept line\n");
    const int appending = ::open(path("signed.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appending, 0);
    const Transcript t = sign_into("/dev/stdout", appending);
    ::close(appending);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    const std::string got = read_file(path("signed.txt"));
    EXPECT_TRUE(got.starts_with("kept line\n" + signed_start)) << got;
    EXPECT_TRUE(got.ends_with("}signed policy ruleset written to /dev/stdout" + signed_report))
        << got;
  }
  {
    SCOPED_TRACE("ruleset keygen --out LINK-TO-/proc/self/fd/1 > key.txt");
    fs::create_symlink("/proc/self/fd/1", path("to-stdout"));
    const int truncated =
        ::open(path("key.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(truncated, 0);
    const Transcript t = run({"ruleset", "keygen", "--out", path("to-stdout").string()},
                             {.env = with_passphrase().env, .stdout_fd = truncated}, false);
    ::close(truncated);
    EXPECT_EQ(t.status, 0) << t.err;
    const std::string got = read_file(path("key.txt"));
    const std::string report =
        "ruleset-signing key generated; private key sealed (never printed) at " +
        path("to-stdout").string() + "\n";
    const std::size_t split = got.find(report);
    ASSERT_NE(split, std::string::npos) << got;
    // The document, whole, ahead of the report: a key that signs.
    write_file(path("key.json"), got.substr(0, split));
    const std::string key_pubkey = after(got.substr(split), "pubkey: ");
    const Transcript s = sign(path("allow.json"), path("key.json"), path("out.json"));
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(s.out.ends_with("(signer pubkey " + key_pubkey + ")\n")) << s.out;
    EXPECT_EQ(type_of(path("to-stdout")), S_IFLNK);
  }
  {
    SCOPED_TRACE("ruleset sign --out /dev/fd/N, another descriptor opened for appending");
    write_file(path("fd.txt"), "kept\n");
    // Inherited by the program, as a shell's `N>>fd.txt` is.
    const int other = ::open(path("fd.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    const std::string out = "/dev/fd/" + std::to_string(other);
    const Transcript t = sign_into(out, std::nullopt);
    ::close(other);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "signed policy ruleset written to " + out + signed_report);
    const std::string got = read_file(path("fd.txt"));
    EXPECT_TRUE(got.starts_with("kept\n" + signed_start)) << got;
    EXPECT_TRUE(got.ends_with("\n}")) << got;
  }
}

// trust add reads the store and writes it back whole, which one of the program's own descriptors
// cannot do: appended to, the store would hold the old document and then the new one; on a pipe,
// the read would wait for ever on the program itself. Such a store is refused before anything is
// read or written.
TEST_F(KeysTest, TrustAddRefusesAStoreThatNamesOneOfTheProgramsOwnDescriptors) {
  const fs::path data = NORVO_E2E_DATA_DIR;
  const std::string first = read_file(data / "ruleset-key.pub").substr(0, 64);
  ASSERT_EQ(trust_add(path("store.json"), "first", first).status, 0);
  const std::string before = read_file(path("store.json"));
  const std::string second = after(keygen(path("second.json")).out, "pubkey: ");
  const int appending = ::open(path("store.json").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(appending, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  struct Case {
    std::string store;
    std::optional<int> stdout_fd;
  };
  const std::vector<Case> cases{
      {"/dev/stdout", appending},
      {"/dev/fd/" + std::to_string(appending), std::nullopt},  // inherited, as `N>>` gives it
      {"/proc/self/fd/1", pipe_fds[1]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    const Transcript t =
        run({"trust", "add", "--store", c.store, "--name", "second", "--pubkey", second},
            {.stdout_fd = c.stdout_fd}, false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.err, "error: cannot add to the trust store " + c.store +
                         ": it names one of the program's own descriptors; trust add reads the "
                         "store and writes it back whole, so name the store's file\n");
  }
  ::close(appending);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_file(path("store.json")), before);
}

// A descriptor that cannot take the document (open only for reading, closed, a directory)
// fails the write as any other write fails, and nothing is made in its place.
TEST_F(KeysTest, ADescriptorThatCannotTakeTheDocumentFailsTheWrite) {
  write_file(path("read-only.txt"), "as it was\n");
  const int read_only = ::open(path("read-only.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  fs::create_directory(path("dir"));
  // Inherited by the program.
  const int directory = ::open(path("dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  constexpr int kClosed = 100;
  ASSERT_EQ(::fcntl(kClosed, F_GETFD), -1);
  const std::vector<std::string> names = names_in(dir());
  struct Case {
    std::string out;
    std::optional<int> stdout_fd;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"/dev/stdout", read_only, "Bad file descriptor (os error 9)"},
      {"/dev/fd/" + std::to_string(kClosed), std::nullopt, "Bad file descriptor (os error 9)"},
      {"/dev/fd/" + std::to_string(directory), std::nullopt, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    const Transcript t = run({"ruleset", "keygen", "--out", c.out},
                             {.env = with_passphrase().env, .stdout_fd = c.stdout_fd}, false);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "error: writing " + c.out + ": " + c.reason + "\n");
  }
  ::close(read_only);
  ::close(directory);
  EXPECT_EQ(read_file(path("read-only.txt")), "as it was\n");
  EXPECT_EQ(names_in(dir()), names);
  EXPECT_TRUE(fs::is_empty(path("dir")));
}

// A device named as the document is written where it is, and its write errors are the
// command's: devices made here stand in for /dev/full and /dev/null, so that a fault cannot
// replace the machine's own.
TEST_F(KeysTest, DocumentsGoIntoADeviceWhereItIsAndItsWriteErrorsAreReported) {
  const fs::path full = path("full");
  const fs::path null = path("null");
  if (::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) != 0 ||
      ::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device here (needs root)";
  }
  const int probe = ::open(null.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) GTEST_SKIP() << "devices cannot be opened on this file system (nodev)";
  ::close(probe);
  Transcript t = keygen(full);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: writing " + full.string() + ": No space left on device (os error 28)\n");
  t = keygen(null);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(
      t.out.starts_with("ruleset-signing key generated; private key sealed (never "
                        "printed) at " +
                        null.string() + "\n"))
      << t.out;
  EXPECT_EQ(type_of(full), S_IFCHR);
  EXPECT_EQ(type_of(null), S_IFCHR);
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"full", "null"}));
}

// A member the trust store does not know is skipped, but its nesting counts: the document is
// refused at its 128th opening bracket.
TEST_F(KeysTest, TrustListRefusesAStoreNested128LevelsDeepInASkippedMember) {
  const fs::path store = path("store.json");
  const auto nested = [](std::size_t depth) {
    return "{\"signers\": [], \"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  write_file(store, nested(126));
  Transcript t = run({"trust", "list", "--store", store.string()}, {}, false);
  EXPECT_EQ(t.status, 0) << t.err;
  write_file(store, nested(127));
  t = run({"trust", "list", "--store", store.string()}, {}, false);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "error: parsing " + store.string() +
                       " as zirirariduvudu::trust_store::TrustStore: recursion limit exceeded at "
                       "line 1 column 148\n");
}

}  // namespace
}  // namespace norvobackup::cli::e2e
