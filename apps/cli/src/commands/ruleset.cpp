// `ruleset keygen` and `ruleset sign`: the ruleset-signing key, sealed under a passphrase, and
// the signed policy rulesets that restore accepts. Neither touches the state file.
#include <fmt/format.h>
#include <sys/stat.h>

#include <ostream>

#include "commands/handlers.hpp"
#include "common/document.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "keystore/sealed_key.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvocore/policy/signed.hpp"
#include "trust/signed_ruleset.hpp"

namespace norvobackup::cli {
namespace {

// Whether `a` and `b` name one existing file (same device and inode), however spelled.
bool same_existing_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writing the signed ruleset over one of the command's own inputs would destroy the only copy
// of that document (the sealed key, or the ruleset as written).
norvo::Result<void, std::string> refuse_out_over_inputs(const RulesetSignArgs& args) {
  if (same_existing_file(args.out, args.input)) {
    return norvo::fail(fmt::format(
        "--out {} names the same file as --input {}; refusing to replace the ruleset document",
        display_path(args.out), display_path(args.input)));
  }
  if (same_existing_file(args.out, args.signing_key)) {
    return norvo::fail(fmt::format(
        "--out {} names the same file as --signing-key {}; refusing to replace the sealed key",
        display_path(args.out), display_path(args.signing_key)));
  }
  return {};
}

}  // namespace

CommandResult handle(CommandContext& ctx, const RulesetKeygenArgs& args) {
  // The key clears its seed when it goes out of scope, on every exit.
  const norvocore::SigningKey key = norvocore::SigningKey::generate();
  const norvocore::Timestamp now = norvocore::Timestamp::now();
  NORVO_ASSIGN_OR_RETURN(
      const SealedSigningKeyFile file,
      SealedSigningKeyFile::seal(key, norvo::byte_view(args.passphrase.expose()), now));
  // The report is shown while the sealed key waits in its temporary file, and the file takes its
  // name only once the report has arrived. A key sent to standard output itself (/dev/stdout)
  // goes out there before the report, after anything printed earlier.
  NORVO_TRY(flush_report(ctx));
  NORVO_TRY(write_json_file(args.out, file, [&]() -> norvo::Result<void, std::string> {
    ctx.out << fmt::format(
        "ruleset-signing key generated; private key sealed (never printed) at {}\n"
        "pubkey: {}\n"
        "trust it wherever this key's rulesets must be accepted:\n"
        "  norvobackupctl trust add --store <trust-store.json> --name <name> --pubkey {}\n",
        display_path(args.out), file.pubkey_hex, file.pubkey_hex);
    return flush_report(ctx);
  }));
  return Exit{};
}

CommandResult handle(CommandContext& ctx, const RulesetSignArgs& args) {
  NORVO_ASSIGN_OR_RETURN(norvocore::policy::PolicyRuleset ruleset,
                         read_json_file<norvocore::policy::PolicyRuleset>(args.input));
  if (auto valid = ruleset.validate(); !valid) return norvo::fail(valid.error().message());
  NORVO_TRY(refuse_out_over_inputs(args));
  NORVO_ASSIGN_OR_RETURN(const SealedSigningKeyFile file,
                         read_json_file<SealedSigningKeyFile>(args.signing_key));
  NORVO_ASSIGN_OR_RETURN(
      const norvocore::SigningKey key,
      file.unseal(norvo::byte_view(args.passphrase.expose()), norvocore::Timestamp::now()));
  const norvocore::KeyId key_id = norvocore::KeyId::create();
  const norvocore::Timestamp created_at = norvocore::Timestamp::now();
  auto signed_ruleset = norvocore::policy::SignedPolicyRuleset::sign(
      std::move(ruleset), key_id, key, created_at, ruleset_envelope_context());
  if (!signed_ruleset) return norvo::fail(signed_ruleset.error().message());
  // As for keygen, the file takes its name once the report has arrived.
  NORVO_TRY(flush_report(ctx));
  NORVO_TRY(write_json_file(args.out, *signed_ruleset, [&]() -> norvo::Result<void, std::string> {
    // The key that really signed, whatever the file's pubkey_hex text says.
    ctx.out << fmt::format("signed policy ruleset written to {} (signer pubkey {})\n",
                           display_path(args.out), hex_encode(key.verifying_key().to_bytes()));
    return flush_report(ctx);
  }));
  return Exit{};
}

}  // namespace norvobackup::cli
