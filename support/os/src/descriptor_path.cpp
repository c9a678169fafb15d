#include "norvo/os/descriptor_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace norvo::os {
namespace {

// Symbolic links followed before giving up, as the kernel does for one path walk.
constexpr int kMaxLinkHops = 40;

// The directories whose entries are this process's descriptors, each named by its number. On
// Linux /dev/fd is a link to /proc/self/fd, which is /proc/<pid>/fd, and /proc/thread-self/fd is
// the calling thread's view of the same table (/proc/<pid>/task/<tid>/fd); elsewhere /dev/fd is
// a directory of its own whose entries are device nodes. Each counts as what it resolves to; one
// that does not exist here counts for nothing.
constexpr const char* kDescriptorDirectories[] = {"/dev/fd", "/proc/self/fd",
                                                  "/proc/thread-self/fd"};

// What `dir` resolves to, every symbolic link in it followed; nothing when it cannot be resolved.
std::optional<std::string> resolved_directory(const std::filesystem::path& dir) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(dir.empty() ? "." : dir.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool lists_own_descriptors(const std::filesystem::path& dir) {
  const auto resolved = resolved_directory(dir);
  if (!resolved) return false;
  for (const char* known : kDescriptorDirectories) {
    if (resolved_directory(known) == resolved) return true;
  }
  return false;
}

// The descriptor number an entry named `name` stands for: decimal digits, without a leading zero
// (which the system does not take either), within the range of a descriptor.
std::optional<int> descriptor_number(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  long long number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
    if (number > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(number);
}

// The text of the symbolic link at `path`; nothing when it cannot be read.
std::optional<std::string> link_text(const std::filesystem::path& path, off_t size_hint) {
  std::string text(static_cast<std::size_t>(size_hint > 0 ? size_hint : 256) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace

std::optional<int> descriptor_named_by(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::filesystem::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const std::filesystem::path dir = current.parent_path();
    // The entry itself is not followed: on Linux it is a link to whatever file the descriptor
    // holds, which is not what the path names.
    if (const auto number = descriptor_number(current.filename().native())) {
      if (lists_own_descriptors(dir)) return number;
    }
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    const auto text = link_text(current, st.st_size);
    if (!text) return std::nullopt;
    const std::filesystem::path next(*text);
    current = next.is_absolute() ? next : dir / next;
  }
  return std::nullopt;
}

}  // namespace norvo::os
