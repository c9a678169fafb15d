// The policy-gated restore through the built program: the road to staging, the refusals with
// their audit lines, chains, and the files restore writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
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

// The masked audit line of a restore attempt with `result`.
std::string audit(std::string_view result) {
  const std::string severity = result == "success" ? "info" : "notice";
  return "  audit: {\"event_id\":\"<uuid>\",\"tenant_id\":\"<uuid>\",\"workspace_id\":\"<uuid>\","
         "\"product_id\":\"norvobackup\",\"actor\":{\"actor_type\":\"user\",\"actor_id\":"
         "\"cli-operator\"},\"target\":{\"target_type\":\"backup_snapshot\",\"target_id\":"
         "\"<uuid>\"},\"action\":\"backup.restore.attempted\",\"result\":\"" +
         std::string(result) + "\",\"severity\":\"" + severity +
         "\",\"category\":\"restore\",\"occurred_at\":\"<time>\",\"retention_class\":"
         "\"operational\"}\n";
}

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
    write_file(path("trust.json"), "{\"signers\": [{\"name\": \"ops\", \"pubkey_hex\": \"" +
                                       pubkey_ + "\", \"added_at\": \"2026-01-01T00:00:00Z\"}]}");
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

  Transcript restore(std::string_view mode, const fs::path& ruleset,
                     std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"restore",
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
                             out.string() + "/b.bin\n" + audit("success"));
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
  EXPECT_NE(mask(t.out).find("  (verify-only: no plaintext written to disk)\n" + audit("success")),
            std::string::npos)
      << t.out;
  EXPECT_FALSE(fs::exists(path("never")));
}

TEST_F(RestoreTest, MissingOrEmptyTrustStorePrintsAFailureAuditLine) {
  fs::remove(path("trust.json"));
  Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), audit("failure"));
  EXPECT_EQ(t.err, "error: restore refused: " + std::string(kEmptyStore) + "\n");

  write_file(path("trust.json"), "{\"signers\": []}");
  t = restore("verify-only", allow_);
  EXPECT_EQ(mask(t.out), audit("failure"));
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
  EXPECT_EQ(mask(t.out), audit("failure"));
  EXPECT_EQ(t.err, "error: restore refused: " + std::string(kNoKeyVerifies) + "\n");

  fs::remove(path("trust.json"));
  ASSERT_EQ(trust_add(path("trust.json"), "ops", pubkey_).status, 0);
  std::string tampered = read_file(allow_);
  tampered.replace(tampered.find("\"version\": 1"), 12, "\"version\": 2");
  write_file(path("tampered.json"), tampered);
  t = restore("verify-only", path("tampered.json"));
  EXPECT_EQ(mask(t.out), audit("failure"));
  EXPECT_EQ(t.err, "error: restore refused: " + std::string(kNoKeyVerifies) + "\n");
  // The untampered ruleset still restores.
  EXPECT_EQ(restore("verify-only", allow_).status, 0);
}

TEST_F(RestoreTest, DenyIsReportedBeforeAMalformedMasterKeyIsLookedAt) {
  const fs::path deny = signed_ruleset("deny", ruleset_json("deny"));
  master_key_ = "not a key";
  const Transcript t = restore("restore-to-staging", deny, {"--out", path("out").string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Deny", kMatched) + audit("denied"));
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
                             audit("denied"));
  EXPECT_EQ(t.err,
            "error: in-place restore refused: requires an explicit Allow decision, not merely a "
            "passing one\n");
}

TEST_F(RestoreTest, WrongMasterKeyFailsInTheEngineWithAFailureAuditLine) {
  master_key_ = std::string(64, 'a');
  const Transcript t = restore("verify-only", allow_);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) + audit("failure"));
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
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) + audit("failure"));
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
  EXPECT_EQ(mask(t.out), decision_lines("Allow", kMatched) + audit("failure"));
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

TEST_F(RestoreTest, TwoObjectsOnOneFileNameAreRefusedBeforeAnythingIsWritten) {
  write_file(path("docs/x\\a.txt"), "the other one\n");
  manifest_ = backup(job_, {"x/a.txt", "x\\a.txt"});
  const fs::path out = path("out");
  Transcript t = restore("restore-to-staging", allow_, {"--out", out.string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_TRUE(std::regex_match(
      t.err, std::regex("error: objects [0-9a-f-]{36} and [0-9a-f-]{36} would both be restored "
                        "to the file name \"x_a.txt\", one overwriting the other; nothing was "
                        "written\n")))
      << t.err;
  EXPECT_EQ(t.out.find("audit:"), std::string::npos);
  EXPECT_FALSE(fs::exists(out));
  // The same file backed up twice, likewise; verify-only is unaffected.
  manifest_ = backup(job_, {"b.bin", "b.bin"});
  t = restore("restore-to-staging", allow_, {"--out", out.string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(restore("verify-only", allow_).status, 0);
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
  EXPECT_EQ(mask(r.out), decision_lines("Allow", kMatched) + audit("failure"));
  EXPECT_EQ(r.err, "error: object " + id +
                       " failed integrity verification: stored ciphertext does not match its "
                       "manifest entry\n");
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
