// The policy-gated restore through the built program: the road to staging, the refusals with
// their audit lines, chains, and the files restore writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/keys.hpp"

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoKeyVerifies =
    "ruleset failed signature verification against every key in the trust store \u2014 refusing "
    "to evaluate an unverifiable ruleset (unsigned, tampered, expired, signed for a different "
    "product, or signed by a key nobody deliberately trusted)";
constexpr std::string_view kEmptyStore =
    "trust store has no trusted ruleset-signing keys \u2014 refusing every ruleset until one is "
    "established with `zirirariduvudu trust add`";

constexpr std::string_view kMatched =
    "matched rule \"r1\" (unnamed) in ruleset <uuid> v1 for action norvobackup:restore.execute";

std::string decision_lines(std::string_view effect, std::string_view why) {
  return "policy decision for <uuid>: " + std::string(effect) + "\n  ruleset:  <uuid> v1\n" +
         "  why:      " + std::string(why) + "\n";
}

// A control plane with one snapshot of three files on a local target, a sealed key, a trust
// store holding it and a signed allow ruleset.
class RestoreTest : public KeysTest {
 protected:
  void SetUp() override {
    fs::create_directories(path("docs/x"));
    write_file(path("docs/x/a.txt"), "alpha\n");
    write_file(path("docs/b.bin"), std::string("\0\1\2\3binary", 10));
    const Transcript init = run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
    master_key_ = after(init.out, "  master key:  ");
    const Transcript target = run({"target", "create", "--name", "disk", "--type",
                                   "local-filesystem", "--path", path("objects").string()});
    ASSERT_EQ(target.status, 0) << target.err;
    target_ = after(target.out, "created target ");
    job_ = create_job("full", "operational");
    manifest_ = backup(job_, {"x/a.txt", "b.bin"});

    // A sealed key (passphrase kPassphrase), its public key and an allow ruleset it signed,
    // made once with `ruleset keygen` and `ruleset sign`: each costs an Argon2id run.
    const fs::path data = NORVO_E2E_DATA_DIR;
    fs::copy_file(data / "ruleset-key.json", path("key.json"));
    fs::copy_file(data / "allow.signed.json", path("allow.signed.json"));
    allow_ = path("allow.signed.json");
    std::string pubkey = read_file(data / "ruleset-key.pub");
    pubkey_ = pubkey.substr(0, 64);
    write_file(path("trust.json"), data_trust_store());
  }

  std::string create_job(std::string_view type, std::string_view retention) {
    const Transcript job =
        run({"job", "create", "--name", "nightly", "--target", target_, "--backup-type",
             std::string(type), "--retention-class", std::string(retention)});
    EXPECT_EQ(job.status, 0) << job.err;
    return after(job.out, "created job ");
  }

  // Backs up files under docs/, typed relative to docs/, so their labels are those paths.
  std::string backup(const std::string& job, const std::vector<std::string>& files,
                     const std::string& predecessor = "") {
    std::vector<std::string> args{"run", "--job", job};
    for (const auto& f : files) {
      args.push_back("--file");
      args.push_back(f);
    }
    if (!predecessor.empty()) {
      args.push_back("--predecessor");
      args.push_back(predecessor);
    }
    args.push_back("--state");
    args.push_back(state_path().string());
    const Transcript r = run(args, {.cwd = path("docs")}, false);
    EXPECT_EQ(r.status, 0) << r.err;
    return after(r.out, "  manifest:       ");
  }

  fs::path signed_ruleset(std::string_view name, const std::string& json) {
    const fs::path input = path(std::string(name) + ".json");
    const fs::path out = path(std::string(name) + ".signed.json");
    write_file(input, json);
    const Transcript t = sign(input, path("key.json"), out);
    EXPECT_EQ(t.status, 0) << t.err;
    return out;
  }

  std::vector<std::string> restore_args(std::string_view mode, const fs::path& ruleset) const {
    return {"restore",
            "--manifest",
            manifest_,
            "--mode",
            std::string(mode),
            "--master-key",
            master_key_,
            "--policy-ruleset",
            ruleset.string(),
            "--trust-store",
            path("trust.json").string()};
  }

  Transcript restore(std::string_view mode, const fs::path& ruleset,
                     std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = restore_args(mode, ruleset);
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  std::string master_key_;
  std::string target_;
  std::string job_;
  std::string manifest_;
  fs::path allow_;
  std::string pubkey_;
};

TEST_F(RestoreTest, RestoresToStagingWithTheExactBytesAndPrivateModes) {
  const fs::path out = path("staging/deep");
  const Transcript t = restore("restore-to-staging", allow_, {"--out", out.string()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) +
                             "restore of <uuid> authorised and completed: 2 object(s)\n"
                             "  <uuid> \u2014 x/a.txt \u2014 6 bytes\n"
                             "  <uuid> \u2014 b.bin \u2014 10 bytes\n"
                             "  wrote " +
                             out.string() +
                             "/x_a.txt\n"
                             "  wrote " +
                             out.string() + "/b.bin\n" + restore_audit_line("success"));
  EXPECT_EQ(read_file(out / "x_a.txt"), "alpha\n");
  EXPECT_EQ(read_file(out / "b.bin"), std::string("\0\1\2\3binary", 10));
  EXPECT_EQ(mode_of(out / "x_a.txt"), 0600u);
  EXPECT_EQ(mode_of(out), 0700u);
  EXPECT_EQ(mode_of(path("staging")), 0700u);
}

// A file of 8 MiB and more is sealed and opened on several threads: it comes back byte for byte.
TEST_F(RestoreTest, ALargeFileComesBackWithTheExactBytes) {
  std::string large((8u << 20) + 123, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  write_file(path("docs/large.bin"), large);
  manifest_ = backup(job_, {"large.bin"});
  const fs::path out = path("staging");
  const Transcript t = restore("restore-to-staging", allow_, {"--out", out.string()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_THAT(t.out, ::testing::HasSubstr("large.bin \u2014 8388731 bytes\n"));
  EXPECT_TRUE(read_file(out / "large.bin") == large);
}

TEST_F(RestoreTest, VerifyOnlyWritesNothingEvenWithOut) {
  const Transcript t = restore("verify-only", allow_, {"--out", path("never").string()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(mask(t.out).find("  (verify-only: no plaintext written to disk)\n" +
                             restore_audit_line("success")),
            std::string::npos)
      << t.out;
  EXPECT_FALSE(fs::exists(path("never")));
}

TEST_F(RestoreTest, MissingOrEmptyTrustStorePrintsAFailureAuditLine) {
  fs::remove(path("trust.json"));
  Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), restore_audit_line("failure"));
  EXPECT_EQ(t.err, "error: restore refused: " + std::string(kEmptyStore) + "\n");

  write_file(path("trust.json"), "{\"signers\": []}");
  t = restore("verify-only", allow_);
  EXPECT_EQ(mask(t.out), restore_audit_line("failure"));
  EXPECT_EQ(t.err, "error: restore refused: " + std::string(kEmptyStore) + "\n");
}

TEST_F(RestoreTest, UntrustedOrTamperedRulesetsPrintAFailureAuditLine) {
  // The public key of RFC 8032's first test, which never signed this ruleset.
  fs::remove(path("trust.json"));
  ASSERT_EQ(trust_add(path("trust.json"), "other",
                      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
                .status,
            0);
  Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), restore_audit_line("failure"));
  EXPECT_EQ(t.err, "error: restore refused: " + std::string(kNoKeyVerifies) + "\n");

  fs::remove(path("trust.json"));
  ASSERT_EQ(trust_add(path("trust.json"), "ops", pubkey_).status, 0);
  std::string tampered = read_file(allow_);
  tampered.replace(tampered.find("\"version\": 1"), 12, "\"version\": 2");
  write_file(path("tampered.json"), tampered);
  t = restore("verify-only", path("tampered.json"));
  EXPECT_EQ(mask(t.out), restore_audit_line("failure"));
  EXPECT_EQ(t.err, "error: restore refused: " + std::string(kNoKeyVerifies) + "\n");
  // The untampered ruleset still restores.
  EXPECT_EQ(restore("verify-only", allow_).status, 0);
}

TEST_F(RestoreTest, DenyIsReportedBeforeAMalformedMasterKeyIsLookedAt) {
  const fs::path deny = signed_ruleset("deny", ruleset_json("deny"));
  master_key_ = "not a key";
  const Transcript t = restore("restore-to-staging", deny, {"--out", path("out").string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Deny", kMatched) + restore_audit_line("denied"));
  EXPECT_EQ(t.err, "error: restore refused: policy decision Deny does not permit this action\n");
  EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(RestoreTest, InPlaceNeedsAnExplicitAllow) {
  const fs::path staging_only = signed_ruleset(
      "staging-only", ruleset_json("allow",
                                   "{\"restore_mode\": {\"op\": \"equals\", \"value\": "
                                   "\"restore-to-staging\"}}"));
  const Transcript t = restore("restore-in-place", staging_only, {"--out", path("out").string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("NotApplicable",
                                        "no rule in ruleset <uuid> v1 matched action "
                                        "norvobackup:restore.execute for this input") +
                             restore_audit_line("denied"));
  EXPECT_EQ(t.err,
            "error: in-place restore refused: requires an explicit Allow decision, not merely a "
            "passing one\n");
}

TEST_F(RestoreTest, WrongMasterKeyFailsInTheEngineWithAFailureAuditLine) {
  master_key_ = std::string(64, 'a');
  const Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) + restore_audit_line("failure"));
  EXPECT_TRUE(std::regex_match(
      t.err, std::regex("error: key material supplied for restore does not unlock object "
                        "[0-9a-f-]{36}: key possession not proven\n")))
      << t.err;
}

// verify holds no key material, so a damaged wrapped content key passes it; restore, which
// unwraps every key, refuses the object.
TEST_F(RestoreTest, ADamagedWrappedKeyPassesVerifyAndIsRefusedByRestore) {
  fs::path object_file;
  for (const auto& entry : fs::directory_iterator(path("objects"))) object_file = entry.path();
  std::string object = read_file(object_file);
  const std::size_t wrapped = object.find("\"wrapped_content_key\"");
  const std::size_t ciphertext = object.find("\"ciphertext\":[", wrapped);
  ASSERT_NE(ciphertext, std::string::npos);
  const std::size_t at = object.find_first_of(",]", ciphertext) - 1;
  object[at] = static_cast<char>(object[at] ^ 0x01);
  write_file(object_file, object);

  EXPECT_EQ(run({"verify", "--manifest", manifest_}).status, 0);
  const Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) + restore_audit_line("failure"));
  EXPECT_THAT(t.err, ::testing::HasSubstr("key possession not proven"));
}

TEST_F(RestoreTest, ADeletedSnapshotIsRefusedAfterTheDecision) {
  const std::string job = create_job("full", "ephemeral");
  manifest_ = backup(job, {"b.bin"});
  const Transcript apply =
      run({"retention", "apply", "--manifest", manifest_, "--as-of-days-from-now", "30"});
  ASSERT_EQ(apply.status, 0) << apply.err;
  const Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) + restore_audit_line("failure"));
  EXPECT_EQ(t.err, "error: restore of snapshot " + manifest_ +
                       " refused: it has been deleted under retention\n");
}

TEST_F(RestoreTest, StagingWithoutOutPrintsNoAuditLine) {
  const Transcript t = restore("restore-to-staging", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) +
                             "restore of <uuid> authorised and completed: 2 object(s)\n"
                             "  <uuid> \u2014 x/a.txt \u2014 6 bytes\n"
                             "  <uuid> \u2014 b.bin \u2014 10 bytes\n");
  EXPECT_EQ(t.err, "error: RestoreToStaging writes plaintext and requires --out <dir>\n");
}

TEST_F(RestoreTest, FollowChainRestoresTheNewestBytesOfEachLabel) {
  const std::string first = manifest_;
  write_file(path("docs/x/a.txt"), "alpha, second version\n");
  manifest_ = backup(job_, {"x/a.txt"}, first);
  const fs::path out = path("chain");
  const Transcript t =
      restore("restore-to-staging", allow_, {"--out", out.string(), "--follow-chain"});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(read_file(out / "x_a.txt"), "alpha, second version\n");
  EXPECT_EQ(read_file(out / "b.bin"), std::string("\0\1\2\3binary", 10));
  // Without the chain only the second snapshot's one object comes back.
  const Transcript single = restore("verify-only", allow_);
  EXPECT_NE(single.out.find("completed: 1 object(s)"), std::string::npos) << single.out;
}

TEST_F(RestoreTest, NeverWritesThroughASymbolicLinkInOut) {
  const fs::path out = path("out");
  fs::create_directory(out);
  write_file(path("victim.txt"), "keep me");
  fs::create_symlink(path("victim.txt"), out / "x_a.txt");
  const Transcript t = restore("restore-to-staging", allow_, {"--out", out.string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "error: failed to write " + (out / "x_a.txt").string() +
                       ": it is a symbolic link; refusing to write plaintext through it\n");
  EXPECT_EQ(t.out.find("audit:"), std::string::npos);
  EXPECT_EQ(read_file(path("victim.txt")), "keep me");
}

// ---- What restore finds at a file's name in --out, and a restore killed while writing -------

// Restores the fixture's snapshot to `out`, replacing whatever was planted there; the two files
// come back whole, private and owned by the restoring user.
class RestoreReplacesTest : public RestoreTest {
 protected:
  // As restore to staging in `out`, but a run still going after 30 seconds is killed and fails
  // the test: a restore blocked on something in `out` must not hang the tests.
  Transcript restore_guarded(const fs::path& out) const {
    std::vector<std::string> args = restore_args("restore-to-staging", allow_);
    args.insert(args.end(), {"--out", out.string(), "--state", state_path().string()});
    Child child = start(args);
    if (!eventually([&] { return child.exited(); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "restore still running after 30 s; killed";
      return {};  // the child is killed when it goes away
    }
    return child.wait();
  }

  void expect_restored(const Transcript& t, const fs::path& out) const {
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(read_file(out / "x_a.txt"), "alpha\n");
    EXPECT_EQ(read_file(out / "b.bin"), std::string("\0\1\2\3binary", 10));
    for (const char* name : {"x_a.txt", "b.bin"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((out / name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
      EXPECT_EQ(st.st_uid, ::geteuid()) << name;
      EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  }

  // The names in `dir` that a restore's temporary files take.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    static const std::regex kTemporary(
        "\\.restore-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp");
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::regex_match(name, kTemporary)) names.push_back(name);
    }
    return names;
  }
};

// A FIFO with no reader used to take the plaintext (or block the restore for ever).
TEST_F(RestoreReplacesTest, AFifoAtTheNameIsReplaced) {
  const fs::path out = path("out");
  fs::create_directory(out);
  ASSERT_EQ(::mkfifo((out / "x_a.txt").c_str(), 0666), 0);
  expect_restored(restore_guarded(out), out);
}

// A hard link to a file outside --out used to have the plaintext written into that file.
TEST_F(RestoreReplacesTest, AHardLinkAtTheNameIsReplacedAndItsOtherNameKeepsItsBytes) {
  const fs::path out = path("out");
  fs::create_directory(out);
  write_file(path("outside.txt"), "keep me");
  fs::create_hard_link(path("outside.txt"), out / "b.bin");
  expect_restored(restore_guarded(out), out);
  EXPECT_EQ(read_file(path("outside.txt")), "keep me");
}

// A file another user left open to all used to keep its owner, who could then read the
// plaintext.
TEST_F(RestoreReplacesTest, AFileOfAnotherOwnerIsReplacedByAPrivateFileOfTheRestoringUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const fs::path out = path("out");
  fs::create_directory(out);
  write_file(out / "x_a.txt", "theirs");
  ASSERT_EQ(::chmod((out / "x_a.txt").c_str(), 0666), 0);
  ASSERT_EQ(::chown((out / "x_a.txt").c_str(), 65534, 65534), 0);
  expect_restored(restore_guarded(out), out);
}

TEST_F(RestoreReplacesTest, ADirectoryAtTheNameOrAtOutFails) {
  const fs::path out = path("out");
  fs::create_directories(out / "b.bin");
  Transcript t = restore_guarded(out);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "error: failed to write " + (out / "b.bin").string() +
                       ": Is a directory (os error 21)\n");
  EXPECT_NE(t.out.find("  wrote " + (out / "x_a.txt").string() + "\n"), std::string::npos);
  EXPECT_EQ(t.out.find("audit:"), std::string::npos);
  EXPECT_EQ(leftovers(out), std::vector<std::string>{});

  write_file(path("file"), "x");
  t = restore_guarded(path("file"));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err,
            "error: failed to create " + path("file").string() + ": File exists (os error 17)\n");
}

// Many files are written at once, yet a failure stops the restore where writing them in turn
// would: every file before the failing one is written and reported, none after it is, and no
// temporary file stays.
TEST_F(RestoreReplacesTest, AFailureStopsTheRestoreAtThatFileAmongMany) {
  std::vector<std::string> labels;
  for (int i = 0; i < 60; ++i) {
    labels.push_back((i < 10 ? "f0" : "f") + std::to_string(i) + ".txt");
    write_file(path("docs/" + labels.back()), "file " + std::to_string(i));
  }
  manifest_ = backup(job_, labels);
  const fs::path out = path("out");
  fs::create_directories(out / "f30.txt");
  const Transcript t = restore_guarded(out);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "error: failed to write " + (out / "f30.txt").string() +
                       ": Is a directory (os error 21)\n");
  for (int i = 0; i < 60; ++i) {
    const fs::path file = out / labels[static_cast<std::size_t>(i)];
    const bool wrote = t.out.find("  wrote " + file.string() + "\n") != std::string::npos;
    if (i < 30) {
      EXPECT_TRUE(wrote) << i;
      EXPECT_EQ(read_file(file), "file " + std::to_string(i));
    } else {
      EXPECT_FALSE(wrote) << i;
      EXPECT_EQ(fs::is_regular_file(file), false) << i;
    }
  }
  EXPECT_EQ(leftovers(out), std::vector<std::string>{});
}

// A restore killed at any moment leaves each file whole under its final name or not there at
// all, with at most its temporary file beside; a write that fails (here past the file-size
// limit, whose signal the program ignores) removes its temporary file.
TEST_F(RestoreReplacesTest, AKilledRestoreLeavesNoCutShortFileUnderAFinalName) {
  std::string big(16 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  write_file(path("docs/big.bin"), big);
  manifest_ = backup(job_, {"x/a.txt", "big.bin"});

  std::mt19937 random(2026);
  std::uniform_int_distribution<int> delay_us(0, 150'000);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path out = path("killed-" + std::to_string(round));
    std::vector<std::string> args = restore_args("restore-to-staging", allow_);
    args.insert(args.end(), {"--out", out.string(), "--state", state_path().string()});
    Child child = start(args);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid(), SIGKILL);
    child.wait();
    if (fs::exists(out / "x_a.txt")) {
      EXPECT_EQ(read_file(out / "x_a.txt"), "alpha\n");
    }
    if (fs::exists(out / "big.bin")) {
      EXPECT_TRUE(read_file(out / "big.bin") == big);
    }
    EXPECT_LE(leftovers(out).size(), 1u);
  }

  const fs::path out = path("failed");
  // Files of at most 1 MiB: x_a.txt is written whole, big.bin cannot be.
  std::vector<std::string> shell{"-c", "ulimit -c 0; ulimit -f 2048; exec \"$0\" \"$@\"",
                                 program_path().string()};
  for (const std::string& arg : restore_args("restore-to-staging", allow_)) shell.push_back(arg);
  shell.insert(shell.end(), {"--out", out.string(), "--state", state_path().string()});
  const Transcript t = start(shell, {}, "/bin/sh").wait();
  EXPECT_EQ(t.status, 1) << t.err;
  EXPECT_EQ(read_file(out / "x_a.txt"), "alpha\n");
  EXPECT_FALSE(fs::exists(out / "big.bin"));
  EXPECT_EQ(leftovers(out), std::vector<std::string>{});
  EXPECT_EQ(t.err, "error: failed to write " + (out / "big.bin").string() +
                       ": File too large (os error 27)\n");
}

// ---- File names: every object of a snapshot is restored ----------------------------------

// Labels that sanitise alike, one that sanitises to nothing, a 300-byte one and one file backed
// up twice: every object comes back, byte for byte, under the name its "wrote" line shows.
TEST_F(RestoreTest, EveryObjectIsRestoredUnderANameOfItsOwn) {
  const std::string long_dir(99, 'd');
  const std::vector<std::string> labels = {
      "a/b_c/d", "a/b/c_d", "x\\y", "x/y", "__", "d" + long_dir + "/" + long_dir + "/" + long_dir,
      "b.bin",   "b.bin"};
  ASSERT_EQ(labels[5].size(), 300u);
  int n = 0;
  for (const std::string& label : labels) {
    if (label == "b.bin") continue;
    fs::create_directories((path("docs") / label).parent_path());
    write_file(path("docs") / label, "content " + std::to_string(n++) + " of " + label);
  }
  manifest_ = backup(job_, labels);
  const fs::path out = path("staging");
  const Transcript t = restore("restore-to-staging", allow_, {"--out", out.string()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(mask(t.out).find(restore_audit_line("success")), std::string::npos) << t.out;

  // The report lines name the objects in order; the "wrote" lines follow in the same order.
  static const std::regex kObjectLine("  ([0-9a-f-]{36}) \u2014 (.*) \u2014 [0-9]+ bytes");
  std::vector<std::pair<std::string, std::string>> objects;  // id, label
  std::vector<std::string> wrote;
  std::istringstream lines(t.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kObjectLine)) objects.emplace_back(m[1], m[2]);
    if (line.starts_with("  wrote ")) wrote.push_back(line.substr(8));
  }
  ASSERT_EQ(objects.size(), labels.size());
  ASSERT_EQ(wrote.size(), labels.size());
  const auto id = [&](std::size_t i) { return objects[i].first; };
  std::string long_name = labels[5];
  std::replace(long_name.begin(), long_name.end(), '/', '_');
  const std::vector<std::string> want = {"a_b_c_d",   "a_b_c_d~" + id(1),
                                         "x_y",       "x_y~" + id(3),
                                         "~" + id(4), long_name.substr(0, 255 - 37) + "~" + id(5),
                                         "b.bin",     "b.bin~" + id(7)};
  std::set<fs::path> names;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    SCOPED_TRACE(objects[i].second);
    EXPECT_EQ(objects[i].second, labels[i]);
    EXPECT_EQ(wrote[i], (out / want[i]).string());
    EXPECT_EQ(read_file(wrote[i]), read_file(path("docs") / labels[i]));
    names.insert(fs::path(wrote[i]).filename());
  }
  EXPECT_EQ(names.size(), labels.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(labels.size()));
}

// ---- Object files beyond their manifest entries, target paths holding a NUL --------------

class RestoreBoundsTest : public RestoreTest {
 protected:
  // The id of the manifest's first object (x/a.txt): the first one the state's manifests list.
  std::string first_object_id() const {
    const std::string state = read_file(state_path());
    const std::size_t at = state.find("\"object_id\": \"", state.find("\"manifests\""));
    EXPECT_NE(at, std::string::npos);
    return state.substr(at + 14, 36);
  }
  std::vector<std::string> verify_only_args() const {
    return {"restore",
            "--manifest",
            manifest_,
            "--mode",
            "verify-only",
            "--master-key",
            master_key_,
            "--policy-ruleset",
            allow_.string(),
            "--trust-store",
            path("trust.json").string()};
  }
  // Runs the program with `args` and --state, its CPU time capped at `seconds`: past that the
  // system ends it.
  Transcript run_capped(std::vector<std::string> args, int seconds) const {
    std::vector<std::string> shell{"-c",
                                   "ulimit -t " + std::to_string(seconds) + "; exec \"$0\" \"$@\"",
                                   program_path().string()};
    shell.insert(shell.end(), args.begin(), args.end());
    shell.push_back("--state");
    shell.push_back(state_path().string());
    return start(shell, {}, "/bin/sh").wait();
  }
};

// The object file of the first object, extended by a hole to 64 GiB (what a file system hands
// out for nothing): read to its end, it would take verify and restore minutes. Each reads no
// further than the object's signed size allows, within a CPU-time cap of a few seconds, and
// refuses the file as before, by the fault found right after the object's text.
TEST_F(RestoreBoundsTest, ASparseObjectFileOfManyGibibytesIsRefusedAtOnce) {
  const std::string id = first_object_id();
  const fs::path file = path("objects") / (id + ".norvoobj");
  ASSERT_EQ(::truncate(file.c_str(), std::int64_t{64} << 30), 0);
  const std::string refusal = "error: storage error reading object " + id + ": object " + id +
                              " is corrupt on this target: stored bytes do not decode as a "
                              "stored object\n";
  const Transcript v = run_capped({"verify", "--manifest", manifest_}, 5);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(v.err, refusal);
  const Transcript r = run_capped(verify_only_args(), 5);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask(r.out), decision_lines("Allow", kMatched));
  EXPECT_EQ(r.err, refusal);
}

// The payload ciphertext of the first object inflated by five million elements: verify reports
// the object's integrity failure and restore its integrity refusal, as they always did, reading
// no more of the file than the object's entry allows.
TEST_F(RestoreBoundsTest, AnInflatedCiphertextFailsItsEntryAsBefore) {
  const std::string id = first_object_id();
  const fs::path file = path("objects") / (id + ".norvoobj");
  std::string object = read_file(file);
  const std::size_t at = object.find("\"ciphertext\":[", object.find("\"payload\"")) + 14;
  std::string extra;
  for (int i = 0; i < 5000000; ++i) extra += "0,";
  write_file(file, object.insert(at, extra));

  const Transcript v = run({"verify", "--manifest", manifest_});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out, "verification of " + manifest_ +
                       ": Failed\n  chunks checked: 1\n  bytes checked:  26\n"
                       "  reasons:        [ChunkIntegrityFailed]\n");
  const Transcript r = restore("verify-only", allow_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(mask(r.out), decision_lines("Allow", kMatched) + restore_audit_line("failure"));
  EXPECT_EQ(r.err, "error: object " + id +
                       " failed integrity verification: stored ciphertext does not match its "
                       "manifest entry\n");
}

// debug-tamper-object holds the state lock while it reads the object file: it reads no further
// than the object's signed size allows either, within a CPU-time cap of a few seconds (the
// sparse file read to its end would take minutes), and refuses a file that goes on past that
// size as corrupt, changing nothing.
TEST_F(RestoreBoundsTest, TamperReadsAnObjectFileNoFurtherThanItsSignedSize) {
  const std::string id = first_object_id();
  const fs::path file = path("objects") / (id + ".norvoobj");
  const std::string pristine = read_file(file);
  std::string inflated = pristine;
  const std::size_t at = inflated.find("\"ciphertext\":[", inflated.find("\"payload\"")) + 14;
  std::string extra;
  for (int i = 0; i < 100000; ++i) extra += "0,";
  inflated.insert(at, extra);
  const std::string state = read_file(state_path());
  for (const bool sparse : {true, false}) {
    SCOPED_TRACE(sparse ? "extended by a hole to 64 GiB" : "ciphertext inflated");
    write_file(file, sparse ? pristine : inflated);
    if (sparse) {
      ASSERT_EQ(::truncate(file.c_str(), std::int64_t{64} << 30), 0);
    }
    const Transcript t = run_capped({"debug-tamper-object", "--object", id}, 5);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "error: object " + id +
                         " is corrupt on this target: stored bytes do not decode as a stored "
                         "object\n");
    EXPECT_EQ(fs::file_size(file), sparse ? std::uintmax_t{64} << 30 : inflated.size());
    EXPECT_EQ(read_file(state_path()), state);
  }
  // Within its size, the object is tampered with as ever.
  write_file(file, pristine);
  const Transcript t = run({"debug-tamper-object", "--object", id});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(read_file(file), pristine);
}

// Only a hand-edited state can give a target a path holding a NUL ("\u0000" in its JSON text).
// The system would read that path only up to the NUL; restore refuses it where it opens the
// target, after the decision lines and without an audit line, and creates nothing.
TEST_F(RestoreBoundsTest, ATargetPathHoldingANulIsRefusedAndNothingIsCreated) {
  const fs::path objects = path("objects");
  fs::remove_all(objects);
  std::string state = read_file(state_path());
  const std::string quoted = "\"" + objects.string() + "\"";
  const std::size_t at = state.find(quoted);
  ASSERT_NE(at, std::string::npos);
  write_file(state_path(),
             state.replace(at, quoted.size(), "\"" + objects.string() + "\\u0000/elsewhere\""));

  const Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched));
  EXPECT_EQ(t.err, "error: failed to create target directory at " + objects.string() +
                       std::string("\0/elsewhere", 11) + ": path contains a NUL character\n");
  EXPECT_FALSE(fs::exists(objects));
}

}  // namespace
}  // namespace norvobackup::cli::e2e
