#include <iostream>

#include "norvobackup/cli/cli.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return norvobackup::cli::cli_main(args, std::cout, std::cerr);
}
