// Shared pieces of the key-custody and restore end-to-end tests: the ruleset and trust commands
// driven through the built program.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "e2e/harness.hpp"

namespace norvobackup::cli::e2e {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

// The text after `prefix` on the first line that starts with it.
inline std::string after(const std::string& text, std::string_view prefix) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  ADD_FAILURE() << "no line starting with \"" << prefix << "\" in:\n" << text;
  return "";
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The trust store of the test data: its one signer, "ops", holds the key that signed the
// rulesets of the test data.
inline std::string data_trust_store() {
  const std::string pubkey =
      read_file(std::filesystem::path(NORVO_E2E_DATA_DIR) / "ruleset-key.pub").substr(0, 64);
  return "{\"signers\": [{\"name\": \"ops\", \"pubkey_hex\": \"" + pubkey +
         "\", \"added_at\": \"2026-01-01T00:00:00Z\"}]}";
}

// A ruleset with one rule for restores; `facts` is the JSON of the rule's fact conditions.
inline std::string ruleset_json(std::string_view effect, std::string_view facts = "{}",
                                std::string_view extra = "") {
  return std::string("{\"ruleset_id\": \"6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f\", ") +
         "\"product_id\": \"norvobackup\", \"version\": 1" + std::string(extra) +
         ", \"rules\": [{\"rule_id\": \"r1\", \"action\": \"norvobackup:restore.execute\", "
         "\"facts\": " +
         std::string(facts) + ", \"effect\": \"" + std::string(effect) + "\"}]}";
}

class KeysTest : public ProgramTest {
 protected:
  RunOptions with_passphrase(std::string_view pass = kPassphrase) const {
    return RunOptions{.env = {{"NORVOBACKUP_RULESET_PASSPHRASE", std::string(pass)}}};
  }
  Transcript keygen(const std::filesystem::path& out) const {
    return run({"ruleset", "keygen", "--out", out.string()}, with_passphrase(), false);
  }
  Transcript sign(const std::filesystem::path& input, const std::filesystem::path& key,
                  const std::filesystem::path& out, std::string_view pass = kPassphrase) const {
    return run({"ruleset", "sign", "--input", input.string(), "--signing-key", key.string(),
                "--out", out.string()},
               with_passphrase(pass), false);
  }
  Transcript trust_add(const std::filesystem::path& store, std::string_view name,
                       std::string_view pubkey) const {
    return run({"trust", "add", "--store", store.string(), "--name", std::string(name), "--pubkey",
                std::string(pubkey)},
               {}, false);
  }
};

// The audit line of a restore attempt with `result`, as e2e::mask shows it.
inline std::string restore_audit_line(std::string_view result) {
  const std::string severity = result == "success" ? "info" : "notice";
  return "  audit: {\"event_id\":\"<uuid>\",\"tenant_id\":\"<uuid>\",\"workspace_id\":\"<uuid>\","
         "\"product_id\":\"norvobackup\",\"actor\":{\"actor_type\":\"user\",\"actor_id\":"
         "\"cli-operator\"},\"target\":{\"target_type\":\"backup_snapshot\",\"target_id\":"
         "\"<uuid>\"},\"action\":\"backup.restore.attempted\",\"result\":\"" +
         std::string(result) + "\",\"severity\":\"" + severity +
         "\",\"category\":\"restore\",\"occurred_at\":\"<time>\",\"retention_class\":"
         "\"operational\"}\n";
}

}  // namespace norvobackup::cli::e2e
