// What resolve_for_writing learns on its walk, for the code that makes directories on the way.
#pragma once

#include <filesystem>

#include "norvo/base/result.hpp"
#include "norvo/os/path_resolution.hpp"

namespace norvo::os::internal {

struct WritePath {
  std::filesystem::path path;  // what resolve_for_writing gives
  // The walk ended at a name that does not exist and that the text of a symbolic link named: a
  // dangling link lies on the way, and what is made at the result would be made where it points.
  bool dangling_link = false;
};

// resolve_for_writing, with what it met at the end of its walk.
Result<WritePath, WritePathError> resolve_way(const std::filesystem::path& path, bool follow_final);

}  // namespace norvo::os::internal
