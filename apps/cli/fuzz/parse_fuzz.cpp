// Arbitrary argument lists through the parser and the program's entry: every input must end in a
// command, a help or version answer, or a usage error, without a crash. A parsed command is not
// run: its handler would touch files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvobackup/cli/cli.hpp"
#include "norvobackup/cli/parse.hpp"

using norvobackup::cli::Environment;

// Input layout: NUL-separated words. A first word of exactly "\x01..." sets the passphrase
// variable to the rest of that word instead of being an argument.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = norvo::text_view({data, size});
  std::vector<std::string> args{"zirirariduvudu"};
  Environment env;
  std::size_t start = 0;
  bool first = true;
  while (start <= input.size()) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    const std::string_view word = input.substr(start, end - start);
    if (first && word.starts_with('\x01')) {
      const std::string_view value = word.substr(1);
      env.ruleset_passphrase.emplace(value);
    } else if (!(word.empty() && end == input.size() && start == input.size())) {
      args.emplace_back(word);
    }
    first = false;
    start = end + 1;
  }

  const auto outcome = norvobackup::cli::parse(args, env);
  if (const auto* error = std::get_if<norvobackup::cli::UsageError>(&outcome)) {
    if (error->text.empty()) std::abort();
  }
  if (std::holds_alternative<norvobackup::cli::Cli>(outcome)) return 0;
  std::ostringstream out;
  std::ostringstream err;
  const int status = norvobackup::cli::cli_main(args, env, out, err);
  if (status < 0 || status > 2) std::abort();
  return 0;
}
