/*
 * Passes argc and argv straight to process_main and exits with its status.
 */
#include "norvobackup/cli/cli.hpp"

int main(int argc, char** argv) { return norvobackup::cli::process_main(argc, argv); }
