// Helpers shared by the command-line tests: argument lists and environments.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvo/base/byte_view.hpp"
#include "norvobackup/cli/cli.hpp"

namespace norvobackup::cli::testing {

// The program name followed by `words`.
inline std::vector<std::string> argv_of(std::initializer_list<std::string_view> words) {
  std::vector<std::string> args{"zirirariduvudu"};
  for (std::string_view w : words) args.emplace_back(w);
  return args;
}

inline norvo::SecretString secret(std::string_view text) { return norvo::SecretString(text); }

inline Environment passphrase_env(std::string_view value) {
  Environment env;
  env.ruleset_passphrase = secret(value);
  return env;
}

}  // namespace norvobackup::cli::testing
