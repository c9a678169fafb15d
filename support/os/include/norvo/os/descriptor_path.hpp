// Paths that name one of the process's own open file descriptors (/dev/stdout, /dev/fd/N and the
// like): a write to such a path belongs to that descriptor, whatever file it happens to reach.
#pragma once

#include <filesystem>
#include <optional>

namespace norvo::os {

// The number of the descriptor `path` names, when it names one of this process's descriptors by
// what it is: an entry of a directory of the process's descriptors (/dev/fd/N, /proc/self/fd/N,
// /proc/thread-self/fd/N, /proc/<own pid>/fd/N), reached directly or through symbolic links
// (/dev/stdout, /dev/stderr, a link of one's own to any of these). The number is that of the
// entry's name, whether or not such a descriptor is open. Nothing otherwise: a path that names
// the same file as a descriptor does is not a descriptor. The directories of descriptors are
// recognised by what they resolve to; that is the one part that differs between systems.
std::optional<int> descriptor_named_by(const std::filesystem::path& path);

}  // namespace norvo::os
