// The one display form of a path, for messages and reports, shared by the libraries and the
// command line so that a path reads the same wherever it is shown.
#pragma once

#include <filesystem>
#include <string>

namespace norvo::os {

// A path as messages and reports show it: its bytes as UTF-8, each ill-formed sequence shown as
// U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace norvo::os
