#include "app/dispatch.hpp"

#include <variant>

#include "commands/handlers.hpp"
#include "grammar/tree.hpp"
#include "state/session.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {
namespace {

// Runs one command: first the checks of its own arguments that come before the state, then the
// load its row declares, then its handler with what was loaded. The row's state need is read
// when the program is compiled, so a handler that takes anything else does not compile.
template <class Args>
CommandResult run_leaf(CommandContext& ctx, const Args& args) {
  if constexpr (requires { check_arguments(args); }) NORVO_TRY(check_arguments(args));
  constexpr StateNeed need = tree::leaf_of<Args>().state;
  if constexpr (need == StateNeed::None) {
    return handle(ctx, args);
  } else if constexpr (need == StateNeed::Create) {
    NORVO_ASSIGN_OR_RETURN(NewStateSession session, NewStateSession::create(ctx.state_path));
    return handle(ctx, args, session);
  } else if constexpr (need == StateNeed::Read) {
    NORVO_ASSIGN_OR_RETURN(const State state, State::load(ctx.state_path));
    return handle(ctx, args, state);
  } else if constexpr (need == StateNeed::ReadOrEmpty) {
    NORVO_ASSIGN_OR_RETURN(const State state, load_state_or_empty(ctx.state_path));
    return handle(ctx, args, state);
  } else {
    static_assert(need == StateNeed::ReadWrite);
    NORVO_ASSIGN_OR_RETURN(StateSession session, StateSession::load(ctx.state_path, ctx.err));
    return handle(ctx, args, session);
  }
}

}  // namespace

CommandResult run_command(const Cli& cli, std::ostream& out, std::ostream& err) {
  CommandContext ctx{.out = out, .err = err, .state_path = cli.state};
  return std::visit([&](const auto& args) { return run_leaf(ctx, args); }, cli.command);
}

}  // namespace norvobackup::cli
