// Opening files relative to a directory: the one loop that retries an open the system
// interrupted, and the error of an open that met a symbolic link it was not to follow.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

namespace norvo::os::internal {

// A directory opened only to go on from it, or to make entries in it, which needs no permission
// to read it.
#if defined(O_PATH)
inline constexpr int kWalkOnly = O_PATH | O_DIRECTORY;
#else
inline constexpr int kWalkOnly = O_RDONLY | O_DIRECTORY;
#endif

// openat(2) of `path` relative to `dir_fd` (AT_FDCWD: the working directory), close-on-exec
// added, retried while interrupted by a signal. The descriptor, or -1 with errno set.
int open_at(int dir_fd, const char* path, int flags, mode_t mode = 0);

// The error of an open of `name` in `dir_fd` with O_NOFOLLOW that has just failed with errno: ELOOP
// where the system said ENOTDIR of a symbolic link at the name (a link where a directory was
// wanted), errno otherwise.
int refused_link_error(int dir_fd, const char* name);

}  // namespace norvo::os::internal
