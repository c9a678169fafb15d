#include "app/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <variant>

#include "commands/handlers.hpp"
#include "commands/memory_hold.hpp"
#include "grammar/tree.hpp"
#include "state/session.hpp"
#include "state/state.hpp"

namespace norvobackup::cli {
namespace {

// Whether the handler of `Args` can be called with what the row's state need loads.
template <class Args, class... Loaded>
concept HandlerTakes = requires(CommandContext& ctx, const Args& args, Loaded&... loaded) {
  handle(ctx, args, loaded...);
};

template <class Args, StateNeed Need>
constexpr bool handler_fits() {
  if constexpr (Need == StateNeed::None) {
    return HandlerTakes<Args>;
  } else if constexpr (Need == StateNeed::Create) {
    return HandlerTakes<Args, NewStateSession>;
  } else if constexpr (Need == StateNeed::Read || Need == StateNeed::ReadOrEmpty) {
    return HandlerTakes<Args, const State>;
  } else {
    static_assert(Need == StateNeed::ReadWrite);
    return HandlerTakes<Args, StateSession>;
  }
}

// The words that name a command on the command line ("job create"), blank-separated.
struct LeafWords {
  std::array<char, 64> text{};
  std::size_t size = 0;
};

// Appends to `words` the names from below `node` down to the leaf numbered `index`; false (and
// `words` as it was) when that leaf is not below `node`.
constexpr bool append_leaf_words(const CommandSpec& node, std::size_t index, LeafWords& words) {
  for (const CommandSpec& sub : node.subcommands) {
    const std::size_t before = words.size;
    if (before > 0) words.text[words.size++] = ' ';
    for (const char c : sub.name) words.text[words.size++] = c;
    if (sub.is_group() ? append_leaf_words(sub, index, words) : sub.command == index) return true;
    words.size = before;
  }
  return false;
}

// A command's words as a template argument, so that the compiler shows them in its message.
template <std::size_t N>
struct CommandWords {
  char text[N + 1] = {};
};

template <class Args>
constexpr auto command_words() {
  constexpr LeafWords found = [] {
    LeafWords words;
    append_leaf_words(tree::kRoot, command_index<Args>, words);
    return words;
  }();
  CommandWords<found.size> words;
  std::copy_n(found.text.begin(), found.size, words.text);
  return words;
}

// Stops the compilation when a handler does not fit its command's row, with a message that
// names the command (the first template argument) and the signature the row's state need calls
// for, in place of the overload errors of the handler call.
template <CommandWords Command, StateNeed Need, bool Fits>
struct HandlerOfCommand {
  static_assert(Fits || Need != StateNeed::None,
                "the row of this command loads no state: its handler must be "
                "handle(CommandContext&, const Args&)");
  static_assert(Fits || Need != StateNeed::Create,
                "the row of this command creates the state: its handler must be "
                "handle(CommandContext&, const Args&, NewStateSession&)");
  static_assert(Fits || Need != StateNeed::Read,
                "the row of this command reads the state: its handler must be "
                "handle(CommandContext&, const Args&, const State&)");
  static_assert(Fits || Need != StateNeed::ReadOrEmpty,
                "the row of this command reads the state or an empty one: its handler must be "
                "handle(CommandContext&, const Args&, const State&)");
  static_assert(Fits || Need != StateNeed::ReadWrite,
                "the row of this command reads and writes the state: its handler must be "
                "handle(CommandContext&, const Args&, StateSession&)");
  static constexpr bool fits = Fits;
};

// Runs one command: first the checks of its own arguments that come before the state, then, for
// a command whose row says it holds memory by the budget, its turn in its memory groups, then the
// load its row declares, then its handler with what was loaded. The turn comes before the state
// lock, and is held until the handler returns: a command that waits for its turn holds no lock
// that another command of the state needs. The row's state need is read when the program is
// compiled, so a handler that takes anything else does not compile: the check of
// HandlerOfCommand stops the compilation, and the calls below are not compiled then.
template <class Args>
CommandResult run_leaf(CommandContext& ctx, const Args& args) {
  constexpr StateNeed need = tree::leaf_of<Args>().state;
  constexpr bool fits =
      HandlerOfCommand<command_words<Args>(), need, handler_fits<Args, need>()>::fits;
  if constexpr (requires { check_arguments(args); }) NORVO_TRY(check_arguments(args));
  [[maybe_unused]] const MemoryHold hold =
      tree::leaf_of<Args>().holds_memory ? hold_memory_by_budget(ctx.err) : MemoryHold();
  if constexpr (!fits) {
    return {};  // never compiled into a program: HandlerOfCommand has failed
  } else if constexpr (need == StateNeed::None) {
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
