// Opening files relative to a directory: the one loop that retries an open the system
// interrupted, and the open that refuses every symbolic link on the way.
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

// As open_at, but fails with ELOOP when any name on the way, the last included, is a symbolic
// link: the system checks each as it walks the path (openat2 with RESOLVE_NO_SYMLINKS), so a
// link put in place of a directory after the path was examined is not followed. Where the system
// has no openat2 (Linux before 5.6, another system, or a sandbox that forbids the call), the path
// is walked a name at a time, each directory opened in the one before it with O_NOFOLLOW.
int open_without_links(int dir_fd, const char* path, int flags, mode_t mode = 0);

// The walk of open_without_links where there is no openat2; here so that it can be tested where
// there is.
int open_without_links_by_name(int dir_fd, const char* path, int flags, mode_t mode);

// The error of an open of `name` in `dir_fd` with O_NOFOLLOW that has just failed with errno: ELOOP
// where the system said ENOTDIR of a symbolic link at the name (a link where a directory was
// wanted), errno otherwise.
int refused_link_error(int dir_fd, const char* name);

}  // namespace norvo::os::internal
