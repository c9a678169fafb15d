// Opening a file with the system refusing every symbolic link on the way: for what this library
// creates, locks or replaces at a path that resolve_for_writing has freed of links.
#pragma once

#include <sys/types.h>

namespace norvo::os::internal {

// Opens `path` as open(2) does with `flags` (close-on-exec added; `mode` for a file it creates),
// but fails with ELOOP when any name on the way, the last included, is a symbolic link: the
// system checks each as it walks the path (openat2 with RESOLVE_NO_SYMLINKS), so a link put in
// place of a directory after the path was examined is not followed. Where the system has no
// openat2 (Linux before 5.6, or a sandbox that forbids it), open(2) with O_NOFOLLOW, which
// checks the last name only. Retried while interrupted. The descriptor, or -1 with errno set.
int open_without_links(const char* path, int flags, mode_t mode = 0);

}  // namespace norvo::os::internal
