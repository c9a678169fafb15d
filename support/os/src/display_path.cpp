/*
 * Converts a path's native bytes to UTF-8 text for display, replacing what is not valid.
 */
#include "norvo/os/display_path.hpp"

#include <string>

#include "norvo/text/utf8.hpp"

namespace norvo::os {

std::string display_path(const std::filesystem::path& path) {
  return norvo::text::lossy_utf8(path.native());
}

}  // namespace norvo::os
