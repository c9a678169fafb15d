// Key custody through the built program: ruleset keygen and sign, trust add and trust list.
#include "e2e/keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace norvobackup::cli::e2e {
namespace {

namespace fs = std::filesystem;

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
