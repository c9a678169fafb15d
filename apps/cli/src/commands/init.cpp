// `init`: creates the control plane's identity and keys in a new state file, and prints the
// master key once.
#include <ostream>

#include "commands/handlers.hpp"
#include "common/errors.hpp"
#include "common/hex.hpp"
#include "norvocore/contracts/random.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {

// The dispatcher has refused a path where anything exists, even a directory; the state is also
// saved so that it never replaces a file that appears meanwhile.
CommandResult handle(CommandContext& ctx, const InitArgs&, NewStateSession& session) {
  State& state = session.state();
  state.tenant_id = norvocore::TenantId::create();
  state.workspace_id = norvocore::WorkspaceId::create();
  {
    const norvocore::SigningKey signing_key = norvocore::SigningKey::generate();
    state.signing_seed_hex = hex_encode_secret(signing_key.seed().expose());
  }
  {
    norvo::SecretArray<32> master_key;
    norvocore::fill_random_or_exit(master_key.expose_mut(), norvocore::kKeyRandomFailure);
    state.master_key_hex = hex_encode_secret(master_key.expose());
  }
  state.master_key_id = norvocore::KeyId::create();

  NORVO_TRY(session.save());

  ctx.out << "NorvoBackup control plane initialised at " << display_path(ctx.state_path) << '\n'
          << "  tenant:      " << state.tenant_id->to_string() << '\n'
          << "  workspace:   " << state.workspace_id->to_string() << '\n'
          << "  master key:  " << state.master_key_hex->expose() << '\n'
          << '\n'
          << "SAVE THAT KEY. It is the only thing `restore` will ever accept as proof you may "
             "decrypt this tenant's backups \u2014 it is not stored anywhere `restore` reads "
             "from, and there is no account, password, or admin override that substitutes for "
             "it.\n"
          << "If it is lost, every backup made under this master key is permanently unreadable. "
             "That is not a bug: a backup system that could recover your data without your key "
             "would not be end-to-end encrypted. See STATUS.md's key-custody section.\n";
  return Exit{};
}

}  // namespace norvobackup::cli
