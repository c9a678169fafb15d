/*
 * Turns the argument list into a parse outcome: a parsed command line (`Cli`) with its state path
 * and typed command record, a help request, a version request, or a usage error carrying its
 * rendered report. `Parser` walks the words once from index 1 and descends the command tree on
 * each subcommand word. It collects option values as views into the arguments, the environment or
 * the grammar's default text. `finish()` then adds defaults and the environment passphrase and
 * checks required options before `Extractor` copies the values into the record picked by the
 * leaf's command index. The first error, help request or version request ends the walk.
 */
#include "norvobackup/cli/parse.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "grammar/internal/help.hpp"
#include "grammar/internal/text.hpp"
#include "norvo/base/byte_view.hpp"
#include "norvo/base/enum_table.hpp"
#include "norvo/text/utf8.hpp"
#include "norvobackup/cli/grammar.hpp"

namespace norvobackup::cli {
namespace {

using internal::CommandPath;
using internal::option_display;

// Why an integer text was refused, or its value.
struct IntegerParse {
  // Set only on success; on failure `reason` says why.
  std::optional<std::int64_t> value;
  // Empty on success; otherwise it views a string literal, so it stays valid after the call
  // returns.
  std::string_view reason;
};

// A decimal signed 64-bit integer: an optional '+' or '-', then one or more ASCII digits.
IntegerParse parse_i64(std::string_view text) {
  // Checked before the sign, so `text[0]` below is always in range.
  if (text.empty()) return {std::nullopt, "an empty text is not a number"};
  bool negative = false;
  std::size_t pos = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
  }
  // A lone "+" or "-" has no digits and is refused the same way as a letter.
  if (pos == text.size()) return {std::nullopt, "not a decimal integer"};
  // The magnitude of the most negative value is one more than the largest positive value, so a
  // negative text may reach 9223372036854775808.
  const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  std::uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return {std::nullopt, "not a decimal integer"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test `magnitude * 10 + digit > limit` is rearranged so the product is never formed and
    // cannot wrap; `limit - digit` cannot underflow because digit is at most 9. With the positive
    // limit and magnitude 922337203685477580, digit 7 passes ((limit - 7) / 10 equals the
    // magnitude) and digit 8 is refused.
    if (magnitude > (limit - digit) / 10) {
      return {std::nullopt, negative ? "too small for a signed 64-bit integer"
                                     : "too large for a signed 64-bit integer"};
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return {static_cast<std::int64_t>(magnitude), {}};
  // A magnitude of 2^63 has no positive `int64_t` form to negate, so it maps straight to the
  // minimum. "-0" and leading zeros fall through to the ordinary cases.
  if (magnitude == limit) return {INT64_MIN, {}};
  return {-static_cast<std::int64_t>(magnitude), {}};
}

// The values given to the options of the command being parsed, by option id. Each value views the
// argument list, the environment record or the grammar's default text, all of which outlive the
// parse, so no copy of a secret value is made before it reaches its wiping buffer.
using Values = std::map<std::string_view, std::vector<std::string_view>>;

// Takes the typed values out of a finished parse, each by the type of the record member it
// fills. The grammar and the argument records are checked against each other when the program
// is compiled (grammar.cpp), so a value that does not fit is a programming fault.
class Extractor {
 public:
  // Keeps a reference, so the map must outlive the Extractor; `build_command` makes it a temporary
  // that lives only for the one call.
  explicit Extractor(const Values& values) : values_(values) {}

  // A required single value: `one` aborts unless exactly one value was collected.
  void fill(std::string& out, std::string_view id) const { out = std::string(one(id)); }
  // An absent option leaves `out` unset; the first value is taken.
  void fill(std::optional<std::string>& out, std::string_view id) const {
    if (const auto* v = find(id)) out = std::string(v->front());
  }
  void fill(norvo::SecretString& out, std::string_view id) const {
    out = norvo::SecretString(one(id));
  }
  void fill(std::filesystem::path& out, std::string_view id) const {
    out = std::filesystem::path(one(id));
  }
  void fill(std::optional<std::filesystem::path>& out, std::string_view id) const {
    if (const auto* v = find(id)) out = std::filesystem::path(v->front());
  }
  // Appends every value in the order typed; an absent option adds nothing and keeps what `out`
  // already held.
  void fill(std::vector<std::filesystem::path>& out, std::string_view id) const {
    if (const auto* v = find(id)) {
      for (std::string_view p : *v) out.emplace_back(p);
    }
  }
  // A flag is stored as one empty view per occurrence, so presence alone means true.
  void fill(bool& out, std::string_view id) const { out = find(id) != nullptr; }
  // `check_value` already accepted this text during the parse, so a failure here means the grammar
  // and the record disagree.
  void fill(std::int64_t& out, std::string_view id) const {
    const IntegerParse parsed = parse_i64(one(id));
    if (!parsed.value) mismatch(id);
    out = *parsed.value;
  }
  template <norvo::TabledEnum E>
  void fill(E& out, std::string_view id) const {
    // The option's possible values come from the same enum table (`kCliNames` in tree.hpp), so a
    // name that passed `check_value` finds its enumerator.
    const auto value = norvo::from_cli_name<E>(one(id));
    if (!value) mismatch(id);
    out = *value;
  }

 private:
  const std::vector<std::string_view>* find(std::string_view id) const {
    const auto it = values_.find(id);
    return it == values_.end() ? nullptr : &it->second;
  }
  // Used for fields that must hold exactly one value: required options, and options given a
  // default in `finish()`.
  std::string_view one(std::string_view id) const {
    const auto* v = find(id);
    if (v == nullptr || v->size() != 1) mismatch(id);
    return v->front();
  }
  // Writes the id with `%.*s` because a string_view need not end in a null byte, then aborts with
  // no exception, as a grammar mismatch is not a user error.
  [[noreturn]] static void mismatch(std::string_view id) {
    std::fprintf(stderr,
                 "internal error: the grammar and the argument records disagree on `%.*s`\n",
                 static_cast<int>(id.size()), id.data());
    std::abort();
  }

  const Values& values_;
};

// The record `Args`, each field filled from the option of its id.
template <class Args>
Command build_record(const Extractor& x) {
  // Value-initialised, so a member not named in `fields()` keeps its zero or default value.
  Args args{};
  // A fold over the tuple of field descriptors calls `fill` once per field in tuple order;
  // overload resolution picks the `fill` matching the type of `args.*member`.
  std::apply([&](const auto&... field) { (x.fill(args.*(field.member), field.id), ...); },
             Args::fields());
  // `in_place_type` selects the alternative by type and moves the record into it.
  return Command(std::in_place_type<Args>, std::move(args));
}

// The command of the leaf whose `command` is `index`.
template <std::size_t... I>
Command build_command(std::size_t index, const Extractor& x, std::index_sequence<I...>) {
  using Builder = Command (*)(const Extractor&);
  static constexpr std::array<Builder, sizeof...(I)> kBuilders{
      &build_record<std::variant_alternative_t<I, Command>>...};
  return kBuilders[index](x);
}

// Entry point that makes the index sequence over all alternatives of `Command`.
Command build_command(std::size_t index, const Values& values) {
  return build_command(index, Extractor(values),
                       std::make_index_sequence<std::variant_size_v<Command>>());
}

// Used once per `parse` call. `path_` and `states_` grow together, one entry per command level
// reached; `pos_` is shared between the main loop and the methods that consume extra words.
class Parser {
 public:
  // Holds a span and a reference, so the argument list and the environment must outlive the
  // Parser, as the collected values view into them.
  Parser(std::span<const std::string> args, const Environment& env) : args_(args), env_(env) {}

  ParseOutcome run() {
    // The root gets its own empty `--state` slot like every level below it.
    path_.push_back(&root_command());
    states_.emplace_back();
    // Only the program name present: the root's summary help is returned as a `BareCommand` error.
    if (args_.size() <= 1) return bare_command();
    for (pos_ = 1; pos_ < args_.size(); ++pos_) {
      const std::string_view word = args_[pos_];
      std::optional<ParseOutcome> answer;
      // After "--" every later word is refused, because no command here takes positional words.
      if (after_escape_) {
        answer = unexpected_argument(word);
      } else if (word == "--") {
        after_escape_ = true;
      } else if (word.starts_with("--")) {
        answer = long_option(word);
      } else if (word.size() > 1 && word.starts_with('-')) {
        answer = short_option(word);
      } else if (current().is_group()) {
        answer = subcommand(word);
      } else {
        answer = unexpected_argument(word);
      }
      // Any answer, help, version or error, ends the walk; `std::nullopt` means the word was taken
      // and parsing goes on.
      if (answer) return std::move(*answer);
    }
    // All words were consumed without an early answer.
    return finish();
  }

 private:
  const CommandSpec& current() const { return *path_.back(); }

  // Skips the root: the path root, target, create gives {"target", "create"}.
  std::vector<std::string> words_below_root(const CommandPath& path) const {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < path.size(); ++i) out.emplace_back(path[i]->name);
    return out;
  }

  // Every error's usage line is that of the deepest command reached so far.
  UsageError error(UsageErrorKind kind, std::string_view message,
                   std::vector<std::string> hints = {}) const {
    return UsageError{kind,
                      internal::render_usage_error(message, hints, internal::usage_line(path_))};
  }

  // The summary help page is the whole report of a `BareCommand` error.
  UsageError bare_command() const {
    return UsageError{UsageErrorKind::BareCommand,
                      internal::render_help(path_, HelpForm::Summary, env_)};
  }

  HelpRequest help(HelpForm form) const {
    return HelpRequest{words_below_root(path_), form, internal::render_help(path_, form, env_)};
  }

  UsageError unexpected_argument(std::string_view word) const {
    return error(UsageErrorKind::UnknownArgument,
                 fmt::format("unexpected argument {} found", internal::quoted(word)));
  }

  // The options this command accepts: its own, then the global --state, then the built-ins.
  const OptionSpec* find_option(std::string_view name) const {
    // `--help` and `--version` are handled before this is called. `--state` is matched at every
    // level, although in the tree only the root lists it among its options.
    for (const OptionSpec& option : current().options) {
      if (option.name == name) return &option;
    }
    if (name == state_option().name) return &state_option();
    return nullptr;
  }

  // Candidates for the "did you mean" hint, in the order `closest_match` prefers on ties.
  // `--state` is added only below the root, where the command's own options do not already hold
  // it, and `--version` only at the root, matching `long_option`.
  std::vector<std::string_view> option_names() const {
    std::vector<std::string_view> names;
    for (const OptionSpec& option : current().options) names.push_back(option.name);
    if (path_.size() > 1) names.push_back(state_option().name);
    names.push_back("help");
    if (path_.size() == 1) names.push_back("version");
    return names;
  }

  std::optional<ParseOutcome> long_option(std::string_view word) {
    // Splits at the first '=', so "--out=a=b" has name "out" and value "a=b", and "--out=" carries
    // an empty value that is present.
    const std::string_view body = word.substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);

    const bool is_help = name == "help";
    // Below the root `--version` is not special and falls to `find_option`, which reports it as
    // unknown.
    const bool is_version = name == "version" && path_.size() == 1;
    if (is_help || is_version) {
      if (inline_value) {
        return error(UsageErrorKind::UnexpectedValue,
                     fmt::format("unexpected value {} for --{}: it takes no value",
                                 internal::quoted(*inline_value), name));
      }
      // `--help` gives the full page, while `-h` in `short_option` gives the summary.
      if (is_help) return help(HelpForm::Full);
      return VersionRequest{internal::render_version()};
    }

    const OptionSpec* option = find_option(name);
    if (option == nullptr) {
      std::vector<std::string> hints;
      const std::vector<std::string_view> names = option_names();
      if (const auto near = internal::closest_match(name, names)) {
        hints.push_back(fmt::format("a similar argument exists: '--{}'", *near));
      }
      return error(UsageErrorKind::UnknownArgument,
                   fmt::format("unexpected argument {} found", internal::quoted(word)),
                   std::move(hints));
    }
    return take_option(*option, inline_value);
  }

  // Only `-h` and `-V` exist; a bundle such as "-hV" or any other short word is refused.
  std::optional<ParseOutcome> short_option(std::string_view word) {
    if (word == "-h") return help(HelpForm::Summary);
    if (word == "-V" && path_.size() == 1) return VersionRequest{internal::render_version()};
    return unexpected_argument(word);
  }

  // Whether this option already holds a value at the level being parsed.
  bool given(const OptionSpec& option) const {
    // `--state` is tracked per level, so it may be given once at each level; other options are
    // keyed by id in `values_`, which holds only the current command's options.
    if (&option == &state_option()) return states_.back().has_value();
    return values_.contains(option.id);
  }

  std::optional<ParseOutcome> take_option(const OptionSpec& option,
                                          std::optional<std::string_view> inline_value) {
    // Checked before any value is consumed, so a second non-repeatable use is refused even when
    // its value is missing.
    if (option.presence != Presence::Repeatable && given(option)) {
      return error(
          UsageErrorKind::RepeatedOption,
          fmt::format("the argument '{}' cannot be used more than once", option_display(option)));
    }
    if (option.kind == ValueKind::Flag) {
      if (inline_value) {
        return error(UsageErrorKind::UnexpectedValue,
                     fmt::format("unexpected value {} for '{}': it takes no value",
                                 internal::quoted(*inline_value), option_display(option)));
      }
      // Flags record an empty view; only their presence matters to `Extractor`.
      values_[option.id].push_back({});
      return std::nullopt;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // A following word that looks like an option is never taken as a value.
      const bool has_next = pos_ + 1 < args_.size();
      const std::string_view next = has_next ? std::string_view(args_[pos_ + 1]) : "";
      // A one-character next word such as "-" is taken as a value. For a word like "-5", the hint
      // points to the `--name=VALUE` form that bypasses this test.
      if (!has_next || (next.size() > 1 && next.starts_with('-'))) {
        std::vector<std::string> hints;
        if (has_next) {
          hints.push_back(
              fmt::format("a value that begins with '-' is given as '--{}=VALUE'", option.name));
        }
        return error(UsageErrorKind::MissingValue,
                     fmt::format("a value is required for '{}' but none was supplied",
                                 option_display(option)),
                     std::move(hints));
      }
      value = next;
      // Steps over the consumed value; the loop's own increment then moves to the word after it.
      ++pos_;
    }
    // Checked before storing, so a refused value never lands in `values_`.
    if (auto refused = check_value(option, value, "")) return std::move(*refused);
    if (&option == &state_option()) {
      // Kept in this level's slot rather than in `values_`, so it survives the clearing on descent
      // into a subcommand.
      states_.back() = value;
    } else {
      values_[option.id].push_back(value);
    }
    return std::nullopt;
  }

  // Refuses a value that its option's kind does not accept. `source` says where a value that was
  // not typed came from ("" when typed).
  std::optional<UsageError> check_value(const OptionSpec& option, std::string_view value,
                                        std::string_view source) const {
    // A secret value is never echoed. The trailing space makes the message read `invalid value "x"
    // for '--name <NAME>'`, or `invalid value for ...` when the value is hidden.
    const std::string shown = option.secret ? std::string() : internal::quoted(value) + " ";
    // `source` is "" when typed, " (its default)" or " (from VAR)", placed after the option.
    const std::string where = fmt::format("for '{}'{}", option_display(option), source);
    switch (option.kind) {
      case ValueKind::Flag:
        return std::nullopt;
      case ValueKind::Text:
        if (norvo::text::is_valid_utf8(value)) return std::nullopt;
        return error(UsageErrorKind::InvalidValue,
                     fmt::format("invalid value {}{}: not valid UTF-8", shown, where));
      case ValueKind::Path:
        // A path is only required to be non-empty; its bytes are not checked.
        if (!value.empty()) return std::nullopt;
        return error(UsageErrorKind::InvalidValue,
                     fmt::format("invalid value {}{}: a path must not be empty", shown, where));
      case ValueKind::Integer: {
        const IntegerParse parsed = parse_i64(value);
        if (parsed.value) return std::nullopt;
        return error(UsageErrorKind::InvalidValue,
                     fmt::format("invalid value {}{}: {}", shown, where, parsed.reason));
      }
      case ValueKind::Enumeration: {
        const auto& names = option.possible_values;
        // An exact, case-sensitive match against the grammar's possible values.
        if (std::find(names.begin(), names.end(), value) != names.end()) return std::nullopt;
        std::vector<std::string> hints;
        if (const auto near = internal::closest_match(value, names)) {
          hints.push_back(fmt::format("a similar value exists: '{}'", *near));
        }
        return error(UsageErrorKind::InvalidValue,
                     fmt::format("invalid value {}{}\n  [possible values: {}]", shown, where,
                                 fmt::join(names, ", ")),
                     std::move(hints));
      }
    }
    // Reached only by a kind not listed above.
    return std::nullopt;
  }

  std::optional<ParseOutcome> subcommand(std::string_view word) {
    // "help" is matched before the command's own subcommands and consumes the rest of the words.
    if (word == "help") return help_subcommand();
    for (const CommandSpec& sub : current().subcommands) {
      if (sub.name == word) {
        // Descending adds a path level and a fresh `--state` slot, and drops the values collected
        // for the parent, so options given to a group are not carried to its child.
        path_.push_back(&sub);
        states_.emplace_back();
        values_.clear();
        // A group named as the last word gets its summary help as a `BareCommand` error, as at the
        // root.
        if (sub.is_group() && pos_ + 1 == args_.size()) return bare_command();
        return std::nullopt;
      }
    }
    return unknown_subcommand(word, path_);
  }

  UsageError unknown_subcommand(std::string_view word, const CommandPath& where) const {
    std::vector<std::string_view> names;
    // The list offered for the hint includes "help", which `subcommand` also accepts.
    for (const CommandSpec& sub : where.back()->subcommands) names.push_back(sub.name);
    names.push_back("help");
    std::vector<std::string> hints;
    if (const auto near = internal::closest_match(word, names)) {
      hints.push_back(fmt::format("a similar subcommand exists: '{}'", *near));
    }
    return error(UsageErrorKind::UnknownSubcommand,
                 fmt::format("unrecognized subcommand {}", internal::quoted(word)),
                 std::move(hints));
  }

  // `help` followed by a path of command names: the full help of the command it names, or of the
  // command it belongs to when it names none.
  ParseOutcome help_subcommand() {
    // Captured before `target` grows, so every refusal shows the usage of this level's `help`
    // subcommand.
    const CommandPath parent = path_;
    const auto refuse = [&](UsageErrorKind kind, std::string message,
                            std::vector<std::string> hints = {}) {
      return UsageError{
          kind, internal::render_usage_error(message, hints, internal::help_command_usage(parent))};
    };
    // Starts at the current command; each following command name descends one level.
    CommandPath target = path_;
    bool help_of_help = false;  // the help page of a `help` subcommand itself
    // The loop stops as soon as `help_of_help` is set, and its increment leaves `pos_` on the word
    // after the one that set it, which the check after the loop refuses.
    for (++pos_; pos_ < args_.size() && !help_of_help; ++pos_) {
      const std::string_view word = args_[pos_];
      if (word == "-h" || word == "--help") {
        help_of_help = true;
        // "help target -h" shows the page of this level's `help` subcommand, so the names typed so
        // far are dropped.
        target = parent;
      } else if (word == "--state" || word.starts_with("--state=")) {
        // Accepted here as at every level, and of no consequence to a help page.
        if (word == "--state") ++pos_;
      } else if (word.size() > 1 && word.starts_with('-')) {
        return refuse(UsageErrorKind::UnknownArgument,
                      fmt::format("unexpected argument {} found", internal::quoted(word)));
      } else if (word == "help" && target.back()->is_group()) {
        help_of_help = true;
      } else {
        const CommandSpec* found = nullptr;
        std::vector<std::string_view> names;
        for (const CommandSpec& sub : target.back()->subcommands) {
          // Every subcommand name is collected for the hint while the match is searched.
          if (sub.name == word) found = &sub;
          names.push_back(sub.name);
        }
        if (found == nullptr) {
          std::vector<std::string> hints;
          if (const auto near = internal::closest_match(word, names)) {
            hints.push_back(fmt::format("a similar subcommand exists: '{}'", *near));
          }
          return refuse(UsageErrorKind::UnknownSubcommand,
                        fmt::format("unrecognized subcommand {}", internal::quoted(word)),
                        std::move(hints));
        }
        target.push_back(found);
      }
    }
    // Nothing may follow the word that asked for the help of `help`.
    if (help_of_help && pos_ < args_.size()) {
      return refuse(UsageErrorKind::UnknownArgument,
                    fmt::format("unexpected argument {} found", internal::quoted(args_[pos_])));
    }
    if (help_of_help) {
      std::vector<std::string> words = words_below_root(target);
      // The request's words end in "help", e.g. {"target", "help"}.
      words.emplace_back("help");
      return HelpRequest{std::move(words), HelpForm::Full,
                         internal::render_help_command_help(target)};
    }
    // With no names after `help`, `target` equals `path_` and the current command's full page is
    // shown.
    return HelpRequest{words_below_root(target), HelpForm::Full,
                       internal::render_help(target, HelpForm::Full, env_)};
  }

  ParseOutcome finish() {
    // Ending at a group is an error that lists its subcommands, with "help" last.
    if (current().is_group()) {
      std::vector<std::string_view> names;
      for (const CommandSpec& sub : current().subcommands) names.push_back(sub.name);
      names.push_back("help");
      return error(UsageErrorKind::MissingSubcommand,
                   fmt::format("'{}' requires a subcommand but one was not provided\n  "
                               "[subcommands: {}]",
                               internal::command_words(path_), fmt::join(names, ", ")));
    }

    std::vector<std::string> missing;
    // Options are visited in grammar order, so every missing one is listed in that order in a
    // single report.
    for (const OptionSpec& option : current().options) {
      // A typed value always wins over a default or the environment.
      if (values_.contains(option.id)) continue;
      if (option.presence == Presence::Default) {
        // The default text goes through the same check as a typed value.
        if (auto refused = check_value(option, option.default_text, " (its default)")) {
          return std::move(*refused);
        }
        values_[option.id].push_back(option.default_text);
      } else if (option.presence == Presence::Environment && env_.ruleset_passphrase &&
                 option.env_var == kRulesetPassphraseVar) {
        const std::string_view value = env_.ruleset_passphrase->expose();
        const std::string source = fmt::format(" (from {})", option.env_var);
        if (auto refused = check_value(option, value, source)) return std::move(*refused);
        values_[option.id].push_back(value);
      } else if (option.presence == Presence::Environment) {
        // Another environment option with no typed value is reported as missing, together with the
        // variable that would supply it.
        missing.push_back(fmt::format("  {} (or set {})", option_display(option), option.env_var));
      } else if (option.presence != Presence::Optional) {
        missing.push_back("  " + option_display(option));
      }
    }
    if (!missing.empty()) {
      return error(UsageErrorKind::MissingRequired,
                   fmt::format("the following required arguments were not provided:\n{}",
                               fmt::join(missing, "\n")));
    }

    // The deepest level that names a state file wins.
    std::string_view state = state_option().default_text;
    for (const auto& level : states_) {
      if (level) state = *level;
    }
    // The leaf's command index selects which record the collected values fill.
    return Cli{std::filesystem::path(state), build_command(current().command, values_)};
  }

  // Views the caller's arguments; the collected values view these strings.
  std::span<const std::string> args_;
  const Environment& env_;
  // Index of the word being read; `take_option` and `help_subcommand` advance it too.
  std::size_t pos_ = 0;
  // Set by "--" and never cleared.
  bool after_escape_ = false;
  CommandPath path_;
  std::vector<std::optional<std::string_view>> states_;  // the --state given at each level
  Values values_;                                        // of the deepest command only
};

}  // namespace

// A new Parser per call, so no state carries from one parse to the next.
ParseOutcome parse(std::span<const std::string> args, const Environment& env) {
  return Parser(args, env).run();
}

}  // namespace norvobackup::cli
