// `trust add` and `trust list`: the operator's trust store of ruleset-signing keys. Neither
// touches the state file.
#include <fmt/format.h>

#include <ostream>

#include "commands/handlers.hpp"
#include "common/document.hpp"
#include "common/errors.hpp"
#include "norvo/text/debug_str.hpp"
#include "trust/trust_store.hpp"

namespace norvobackup::cli {

CommandResult handle(CommandContext& ctx, const TrustAddArgs& args) {
  // The store is read and then written back whole, through its directory, its path walked once:
  // the store written is the one read, in the directory it was read from, whatever becomes of
  // the path meanwhile.
  DocumentPlace place(args.store);
  // Through one of the program's own descriptors that cannot be done: reading standard output on
  // a pipe waits for ever on the program itself, and a file opened for appending would take the
  // new store after the old one.
  if (place.names_descriptor()) {
    return norvo::fail(fmt::format(
        "cannot add to the trust store {}: it names one of the program's own descriptors; trust "
        "add reads the store and writes it back whole, so name the store's file",
        display_path(args.store)));
  }
  // Nor is a store reached through a symbolic link of another user read: it is never written.
  if (auto refused = place.refusal()) return norvo::fail(std::move(*refused));
  NORVO_ASSIGN_OR_RETURN(TrustStore store, TrustStore::load_or_empty(place));
  const norvocore::Timestamp now = norvocore::Timestamp::now();
  NORVO_TRY(store.add(args.name, args.pubkey, now));
  // The store takes its new content once the report has arrived (as for ruleset keygen).
  NORVO_TRY(flush_report(ctx));
  NORVO_TRY(place.write_json(store, [&]() -> norvo::Result<void, std::string> {
    ctx.out << fmt::format("trusted signer {} added to {} ({} signer(s) now trusted)\n",
                           norvo::text::debug_str(args.name), display_path(args.store),
                           store.signers.size());
    return flush_report(ctx);
  }));
  return Exit{};
}

CommandResult handle(CommandContext& ctx, const TrustListArgs& args) {
  NORVO_ASSIGN_OR_RETURN(const TrustStore store, TrustStore::load_or_empty(args.store));
  if (store.signers.empty()) {
    ctx.out << fmt::format(
        "trust store {} has no trusted signers — every ruleset will be refused\n",
        display_path(args.store));
    return Exit{};
  }
  for (const TrustedSigner& signer : store.signers) {
    ctx.out << fmt::format("{}  {}  (added {})\n", signer.name, signer.pubkey_hex,
                           signer.added_at.to_rfc3339());
  }
  return Exit{};
}

}  // namespace norvobackup::cli
