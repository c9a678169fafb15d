#include "norvobackup/cli/grammar.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "grammar/tree.hpp"
#include "norvo/base/enum_table.hpp"
#include "norvo/base/secret.hpp"

namespace norvobackup::cli {
namespace {

// The number of leaves whose `command` is `index`.
constexpr std::size_t leaves_naming(const CommandSpec& node, std::size_t index) {
  std::size_t count = !node.is_group() && node.command == index ? 1 : 0;
  for (const CommandSpec& sub : node.subcommands) count += leaves_naming(sub, index);
  return count;
}

// Whether every leaf names an alternative of `Command` and every group names none.
constexpr bool every_leaf_names_a_command(const CommandSpec& node) {
  if (!node.is_group()) return node.command < std::variant_size_v<Command>;
  if (node.command != kNoCommand) return false;
  for (const CommandSpec& sub : node.subcommands) {
    if (!every_leaf_names_a_command(sub)) return false;
  }
  return true;
}

// Whether `option` can fill a member of type M: its kind and presence give exactly the value
// that extraction puts into that type.
template <class M>
constexpr bool fills(const OptionSpec& option) {
  const ValueKind kind = option.kind;
  const Presence presence = option.presence;
  const bool given_once = presence == Presence::Required || presence == Presence::Default;
  if constexpr (std::is_same_v<M, std::string>) {
    return kind == ValueKind::Text && given_once && !option.secret;
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return kind == ValueKind::Text && presence == Presence::Optional && !option.secret;
  } else if constexpr (std::is_same_v<M, norvo::SecretString>) {
    return kind == ValueKind::Text && option.secret &&
           (given_once || presence == Presence::Environment);
  } else if constexpr (std::is_same_v<M, std::filesystem::path>) {
    return kind == ValueKind::Path && given_once;
  } else if constexpr (std::is_same_v<M, std::optional<std::filesystem::path>>) {
    return kind == ValueKind::Path && presence == Presence::Optional;
  } else if constexpr (std::is_same_v<M, std::vector<std::filesystem::path>>) {
    return kind == ValueKind::Path && presence == Presence::Repeatable;
  } else if constexpr (std::is_same_v<M, bool>) {
    return kind == ValueKind::Flag && presence == Presence::Optional;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return kind == ValueKind::Integer && given_once;
  } else if constexpr (norvo::TabledEnum<M>) {
    if (kind != ValueKind::Enumeration || !given_once) return false;
    const auto& names = tree::kCliNames<M>;
    if (option.possible_values.size() != names.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (option.possible_values[i] != names[i]) return false;
    }
    return true;
  } else {
    return false;  // a member type extraction cannot fill
  }
}

// Whether the options of `leaf` and the fields of `Args` are the same ids, each field filled by
// an option of a kind its type takes.
template <class Args>
constexpr bool options_fill_fields(const CommandSpec& leaf) {
  bool ok = true;
  std::size_t fields = 0;
  const auto check = [&]<class M>(const ArgumentField<Args, M>& field) {
    ++fields;
    std::size_t matches = 0;
    for (const OptionSpec& option : leaf.options) {
      if (option.id != field.id) continue;
      ++matches;
      ok = ok && fills<M>(option);
    }
    ok = ok && matches == 1;
  };
  std::apply([&](const auto&... field) { (check(field), ...); }, Args::fields());
  return ok && fields == leaf.options.size();
}

// Whether exactly one leaf parses into `Args` and its options fill the record's fields.
template <class Args>
constexpr bool leaf_agrees_with_record() {
  constexpr std::size_t index = command_index<Args>;
  const CommandSpec* leaf = tree::find_leaf(tree::kRoot, index);
  return leaves_naming(tree::kRoot, index) == 1 && leaf != nullptr &&
         options_fill_fields<Args>(*leaf);
}

template <std::size_t... I>
constexpr bool grammar_and_records_agree(std::index_sequence<I...>) {
  return (leaf_agrees_with_record<std::variant_alternative_t<I, Command>>() && ...);
}

// The grammar and the argument records, checked against each other when the program is
// compiled: every leaf parses into one alternative of `Command` and every alternative comes
// from exactly one leaf, whose options fill exactly its record's fields, each by a kind the
// field's type takes. Extraction then never meets an id or a value it cannot place.
static_assert(every_leaf_names_a_command(tree::kRoot));
static_assert(grammar_and_records_agree(std::make_index_sequence<std::variant_size_v<Command>>()));

// Every leaf's row, by the index of the alternative it parses into.
template <std::size_t... I>
constexpr auto leaf_rows(std::index_sequence<I...>) {
  return std::array<const CommandSpec*, sizeof...(I)>{tree::find_leaf(tree::kRoot, I)...};
}
constexpr auto kLeafRows = leaf_rows(std::make_index_sequence<std::variant_size_v<Command>>());

}  // namespace

const CommandSpec& root_command() noexcept { return tree::kRoot; }

const OptionSpec& state_option() noexcept { return tree::kStateOption; }

const CommandSpec& command_spec(const Command& command) noexcept {
  return *kLeafRows[command.index()];
}

}  // namespace norvobackup::cli
