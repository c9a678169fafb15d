#include "norvo/os/directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/open.hpp"
#include "internal/rename_over.hpp"
#include "norvo/base/scope_guard.hpp"
#include "norvo/os/display_path.hpp"

namespace norvo::os {
namespace {

using internal::kWalkOnly;
constexpr int kReadable = O_RDONLY | O_DIRECTORY;

// Symbolic links followed before giving up, as the kernel does for one path walk.
constexpr int kMaxLinkHops = 40;

// The system's error `err` in the words of a failure of this library.
auto failure(int err) { return fail(WritePathError(OsError::from_errno(err))); }

// create_dir_all for Links::Any: each missing directory made by name, links followed.
Result<void, OsError> create_dirs(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // A missing parent: create it first, then this one. The parent of a relative name like
    // "a" is empty, which counts as existing.
    std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path) return fail(OsError::from_errno(err));
    NORVO_TRY(create_dirs(parent, mode));
    if (::mkdir(path.c_str(), mode) == 0) return {};
    err = errno;
  }
  // Someone (maybe a concurrent process) may have made it meanwhile: a directory is fine.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(OsError::from_errno(err));
}

// Refuses a name holding a NUL character, as check_path refuses such a path, without allocating
// for a name that holds none: a temporary file is removed this way when memory has run out.
Result<void, OsError> check_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return fail(OsError::custom("path contains a NUL character"));
  }
  return {};
}

// The text of the symbolic link `name` in the directory `dir_fd` (the link `dir_fd` itself when
// `name` is empty), `size_hint` bytes long as the link's metadata said.
Result<std::string, OsError> link_text(int dir_fd, const char* name, off_t size_hint) {
  std::string text(static_cast<std::size_t>(size_hint > 0 ? size_hint : 256) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
    if (n < 0) return fail(OsError::last());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Whether only root and `self` can rename or replace what the directory `st` describes holds:
// it belongs to one of them, and its group and others may not write it, or it has the sticky bit
// (as /tmp has), which keeps each name to the user who made it.
bool changed_only_by(const struct stat& st, uid_t self) {
  if (st.st_uid != 0 && st.st_uid != self) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The refusal of a walk on a private way, naming where: "{path}: {why}".
auto not_private(const std::filesystem::path& path, std::string_view why) {
  return fail(WritePathError(OsError::custom(display_path(path) + ": " + std::string(why))));
}

// What a walk finds at a name it examines without following it.
struct Examined {
  enum class Kind : std::uint8_t { Missing, Link, Other, Unknown };
  Kind kind = Kind::Other;
  std::string text;  // a link's
};

// Examines the name `name` in `at` for the walk: a symbolic link that this process's effective
// user `self` or root owns comes with its text; one of anyone else is refused, named `shown`.
// Where the system can open a link itself (O_PATH), it is opened, so that the owner checked and
// the text followed are those of one link, even if another takes its name meanwhile.
Result<Examined, WritePathError> examine(int at, const std::string& name,
                                         const std::filesystem::path& shown, uid_t self) {
  using Kind = Examined::Kind;
  struct stat st {};
#if defined(O_PATH)
  const FileHandle entry(internal::open_at(at, name.c_str(), O_PATH | O_NOFOLLOW));
  if (!entry.is_open()) return Examined{errno == ENOENT ? Kind::Missing : Kind::Unknown, {}};
  if (::fstat(entry.fd(), &st) != 0) return Examined{Kind::Unknown, {}};
  const int link_at = entry.fd();
  const char* const link_name = "";
#else
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Examined{errno == ENOENT ? Kind::Missing : Kind::Unknown, {}};
  }
  const int link_at = at;
  const char* const link_name = name.c_str();
#endif
  if (!S_ISLNK(st.st_mode)) return Examined{Kind::Other, {}};
  if (st.st_uid != self && st.st_uid != 0) {
    return fail(WritePathError(ForeignLink{shown, st.st_uid}));
  }
  auto text = link_text(link_at, link_name, st.st_size);
  if (!text) return fail(WritePathError(std::move(text).error()));
  return Examined{Kind::Link, std::move(*text)};
}

// The directories whose entries are this process's descriptors, each named by its number. On
// Linux /dev/fd is a link to /proc/self/fd, which is /proc/<pid>/fd, and /proc/thread-self/fd is
// the calling thread's view of the same table (/proc/<pid>/task/<tid>/fd); elsewhere /dev/fd is
// a directory of its own whose entries are device nodes. Each counts as the directory it is; one
// that does not exist here counts for nothing.
constexpr const char* kDescriptorDirectories[] = {"/dev/fd", "/proc/self/fd",
                                                  "/proc/thread-self/fd"};

// The descriptor an entry named `name` stands for: decimal digits, without a leading zero (which
// the system does not take either), within the range of a descriptor.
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

// Whether the directory `at` the walk holds is one of kDescriptorDirectories: the same directory,
// not one reached by the same name.
bool lists_own_descriptors(int at) {
  struct stat held {};
  if (::fstatat(at, ".", &held, 0) != 0) return false;
  return std::any_of(std::begin(kDescriptorDirectories), std::end(kDescriptorDirectories),
                     [&held](const char* known) {
                       struct stat st {};
                       return ::stat(known, &st) == 0 && st.st_dev == held.st_dev &&
                              st.st_ino == held.st_ino;
                     });
}

}  // namespace

namespace internal {

int refused_link_error(int dir_fd, const char* name) {
  const int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

}  // namespace internal

std::string foreign_link_message(const ForeignLink& link) {
  return "refusing to follow " + display_path(link.link) +
         ": it is a symbolic link that belongs to another user (uid " + std::to_string(link.owner) +
         ")";
}

OsError WritePathError::os_error() const {
  if (link_) return OsError::custom(foreign_link_message(*link_));
  return error_;
}

// Where the walk is: the directory it holds, the path that leads there, what it has yet to walk.
struct Place::Walk {
  FileHandle held;  // the directory reached, unless it is still the working directory
  int at = AT_FDCWD;
  std::filesystem::path walked;  // where the names walked so far lead, free of links
  // The names still to walk, the next one last. The path's own names lie at the bottom, under
  // the names of the links met on the way: `own` of them are still to walk.
  std::vector<std::filesystem::path> ahead;
  std::size_t own = 0;
  int hops = 0;

  // What the walk of Place::walk was asked: the path given, with its options; a file's place
  // (`to_file`) or a directory's; a private way (Links::Private) or not; and the process's
  // effective user `self`, whose links (and root's) may be followed.
  struct Rules {
    const std::filesystem::path& path;
    const PlaceOptions& options;
    bool to_file;
    bool private_way;
    uid_t self;
  };
  // What a step of the walk leaves to do: walk the next name, or end where it is.
  enum class Next : std::uint8_t { Name, End };

  // The link's text is walked next, from the link's directory (or from the root). Empty names
  // (after a separator at the text's end) are left out.
  Result<void, WritePathError> follow(const std::string& text) {
    if (++hops > kMaxLinkHops) return failure(ELOOP);
    const std::filesystem::path names(text);
    const std::size_t rest = ahead.size();
    for (const std::filesystem::path& name : names) {
      if (!name.empty()) ahead.push_back(name);
    }
    std::reverse(ahead.begin() + static_cast<std::ptrdiff_t>(rest), ahead.end());
    return {};
  }
  void enter(FileHandle dir, const std::filesystem::path& name) {
    held = std::move(dir);
    at = held.fd();
    walked /= name;
  }

  std::filesystem::path start(const std::filesystem::path& path, Place& place);
  Result<Next, WritePathError> step(Place& place, const Rules& rules);
  Result<void, WritePathError> enter_root(const std::filesystem::path& name);
  Result<Next, WritePathError> final_name(Place& place, const std::filesystem::path& name,
                                          const std::filesystem::path& shown, bool from_link,
                                          const Rules& rules);
  Result<void, WritePathError> check_private(const std::filesystem::path& name,
                                             const Rules& rules) const;
  Result<Next, WritePathError> enter_directory(Place& place, const std::filesystem::path& name,
                                               const std::filesystem::path& shown, bool from_link,
                                               const Rules& rules);
};

// The path's own names set out to walk, the first one next; returns the path as given, less a
// separator at its end, which says that only a directory can be meant (directory_form).
std::filesystem::path Place::Walk::start(const std::filesystem::path& path, Place& place) {
  for (const std::filesystem::path& name : path) ahead.push_back(name);
  std::filesystem::path given = path;
  if (ahead.back().empty()) {
    place.directory_form_ = true;
    ahead.pop_back();
    given = given.parent_path();
  }
  std::reverse(ahead.begin(), ahead.end());
  own = ahead.size();
  return given;
}

// Walks the next name: the root, a name past a directory that does not exist, the final name, or
// a directory on the way.
Result<Place::Walk::Next, WritePathError> Place::Walk::step(Place& place, const Rules& rules) {
  const bool from_link = ahead.size() > own;
  if (!from_link) --own;
  const std::filesystem::path name = std::move(ahead.back());
  ahead.pop_back();
  if (name.has_root_directory()) {
    NORVO_TRY(enter_root(name));
    return Next::Name;
  }
  const bool last = ahead.empty();
  // Past a directory that does not exist, nothing is there to examine.
  if (!place.missing_.empty()) {
    if (rules.to_file && last) {
      place.name_ = name.string();
    } else {
      place.missing_.push_back(name.string());
    }
    return Next::Name;
  }
  const std::filesystem::path shown = walked / name;
  if (rules.to_file && last) return final_name(place, name, shown, from_link, rules);
  if (rules.private_way) NORVO_TRY(check_private(name, rules));
  if (name == ".") {
    walked /= name;
    return Next::Name;
  }
  return enter_directory(place, name, shown, from_link, rules);
}

// The root, at the start of the path or of a link's text: the walk starts again there.
Result<void, WritePathError> Place::Walk::enter_root(const std::filesystem::path& name) {
  FileHandle root(internal::open_at(AT_FDCWD, name.c_str(), kWalkOnly));
  if (!root.is_open()) return failure(errno);
  held = std::move(root);
  at = held.fd();
  walked = name;
  return {};
}

// The final name of a file's place: one of this process's descriptors (options.descriptors), a
// link followed (options.follow_final), or the name the walk ends at.
Result<Place::Walk::Next, WritePathError> Place::Walk::final_name(
    Place& place, const std::filesystem::path& name, const std::filesystem::path& shown,
    bool from_link, const Rules& rules) {
  place.name_ = name.string();
  if (rules.options.descriptors && !place.directory_form_) {
    if (const auto number = descriptor_number(place.name_); number && lists_own_descriptors(at)) {
      place.descriptor_ = number;
      return Next::End;
    }
  }
  if (!rules.options.follow_final || name == "." || name == "..") return Next::End;
  auto examined = examine(at, place.name_, shown, rules.self);
  if (examined && examined->kind == Examined::Kind::Link) {
    place.followed_ = true;
    examined = follow(examined->text).map([] { return Examined{}; });
    if (examined) return Next::Name;
  }
  if (!examined) {
    if (examined.error().foreign_link()) return fail(std::move(examined).error());
    return fail(WritePathError(examined.error().os_error(), /*at_final_name=*/true));
  }
  place.dangling_ = from_link && examined->kind == Examined::Kind::Missing;
  return Next::End;
}

// On a private way, the directory held before a directory on the way: only root and this user
// may change what it holds, so that nobody else can put a link or a directory of their own at the
// name meanwhile. "." and ".." are refused.
Result<void, WritePathError> Place::Walk::check_private(const std::filesystem::path& name,
                                                        const Rules& rules) const {
  if (name == "." || name == "..") return not_private(rules.path, "not a plain path");
  struct stat st {};
  if (::fstatat(at, ".", &st, 0) != 0) return failure(errno);
  if (!changed_only_by(st, rules.self)) {
    return not_private(walked, "another user may change what it holds");
  }
  return {};
}

// A directory on the way, opened in the one before it and never through a link there: entered,
// or a link at its name followed (or refused), or, missing, the first of the directories to make.
Result<Place::Walk::Next, WritePathError> Place::Walk::enter_directory(
    Place& place, const std::filesystem::path& name, const std::filesystem::path& shown,
    bool from_link, const Rules& rules) {
  const int flags = kWalkOnly | (name == ".." ? 0 : O_NOFOLLOW);
  if (FileHandle dir(internal::open_at(at, name.c_str(), flags)); dir.is_open()) {
    enter(std::move(dir), name);
    return Next::Name;
  }
  int err = errno;
  if (rules.private_way) {
    // No link is followed: one at the name is refused.
    if (err != ENOENT) return failure(internal::refused_link_error(at, name.c_str()));
  } else if (err == ENOTDIR || err == ELOOP) {
    // A link, to follow or refuse, or anything else that is not a directory.
    NORVO_ASSIGN_OR_RETURN(const Examined entry, examine(at, name.string(), shown, rules.self));
    if (entry.kind == Examined::Kind::Link) {
      place.followed_ = true;
      NORVO_TRY(follow(entry.text));
      return Next::Name;
    }
    if (entry.kind == Examined::Kind::Missing) err = ENOENT;  // removed meanwhile
    if (entry.kind == Examined::Kind::Other) {
      // Where a directory is to be made: at the end of a directory's path, or just before a
      // file's final name.
      const bool made_here =
          rules.options.directories_to_make && (rules.to_file ? ahead.size() == 1 : ahead.empty());
      err = made_here ? EEXIST : ENOTDIR;
    }
  }
  if (err != ENOENT) return failure(err);
  // Missing: it and every name after it are to be made (in a private place only the last).
  if (rules.private_way && !ahead.empty()) return failure(ENOENT);
  place.dangling_ = from_link;
  place.missing_.push_back(name.string());
  return Next::Name;
}

Result<Place, WritePathError> Place::find(const std::filesystem::path& path,
                                          const PlaceOptions& options) {
  return walk(path, /*to_file=*/true, options);
}

Result<Place, WritePathError> Place::walk(const std::filesystem::path& path, bool to_file,
                                          const PlaceOptions& options, Links links) {
  if (auto checked = check_path(path); !checked) {
    return fail(WritePathError(std::move(checked).error()));
  }
  if (path.empty()) return failure(ENOENT);
  const bool private_way = links == Links::Private;
  if (private_way && !path.is_absolute()) return not_private(path, "not an absolute path");
  Place place;
  Walk walk;
  const std::filesystem::path given = walk.start(path, place);
  const Walk::Rules rules{path, options, to_file, private_way, ::geteuid()};
  while (!walk.ahead.empty()) {
    NORVO_ASSIGN_OR_RETURN(const Walk::Next next, walk.step(place, rules));
    if (next == Walk::Next::End) break;
  }
  if (to_file && place.name_.empty()) place.name_ = ".";  // the root itself
  // The final name's directory as messages show it.
  if (!place.followed_) {
    place.shown_ = to_file ? given.parent_path() : given;
  } else {
    place.shown_ = walk.walked;
    for (const std::string& name : place.missing_) place.shown_ /= name;
  }
  NORVO_TRY(place.hold(walk, place.missing_.empty() ? place.shown_ : walk.walked));
  return place;
}

Result<void, WritePathError> Place::hold(Walk& walk, std::filesystem::path shown) {
  const int at = walk.at;
  auto held = Directory::hold(std::move(walk.held), at, std::move(shown));
  if (!held) return fail(WritePathError(std::move(held).error()));
  dir_ = std::move(*held);
  return {};
}

std::filesystem::path Place::path() const { return shown_ / name_; }

Result<void, WritePathError> Place::make_directories(unsigned mode,
                                                     std::vector<MadeDirectory>* made) {
  if (missing_.empty()) return {};
  Walk walk;
  walk.at = dir_.fd();
  walk.walked = dir_.path();
  for (std::size_t i = 0; i < missing_.size(); ++i) {
    const std::string& name = missing_[i];
    if (name == "." || name == "..") {
      FileHandle dir(internal::open_at(walk.at, name.c_str(), kWalkOnly));
      if (!dir.is_open()) return failure(errno);
      walk.enter(std::move(dir), name);
      continue;
    }
    // What records the directory as made is ready before it exists, so that no failure for want
    // of memory can come between its making and its record.
    std::optional<MadeDirectory> record;
    if (made != nullptr) {
      FileHandle parent(::fcntl(walk.at, F_DUPFD_CLOEXEC, 0));
      if (!parent.is_open()) return failure(errno);
      record.emplace(MadeDirectory{Directory(std::move(parent), walk.walked, false), name});
      made->reserve(made->size() + 1);
    }
    if (::mkdirat(walk.at, name.c_str(), static_cast<mode_t>(mode)) == 0) {
      if (record) made->push_back(std::move(*record));
    } else if (errno != EEXIST) {  // made meanwhile by someone else: a directory is fine
      return failure(errno);
    }
    FileHandle dir(internal::open_at(walk.at, name.c_str(), kWalkOnly | O_NOFOLLOW));
    if (!dir.is_open()) {
      // A link put there meanwhile is refused; a file is not a directory, and at the last name
      // it is something else that exists there.
      int err = internal::refused_link_error(walk.at, name.c_str());
      if (err == ENOTDIR && i + 1 == missing_.size()) err = EEXIST;
      return failure(err);
    }
    walk.enter(std::move(dir), name);
  }
  NORVO_TRY(hold(walk, shown_));
  missing_.clear();
  return {};
}

Result<Directory, OsError> Directory::hold(FileHandle walked, int at, std::filesystem::path shown) {
  const int fd = internal::open_at(at, ".", kReadable);
  if (fd >= 0) return Directory(FileHandle(fd), std::move(shown), true);
  if (errno != EACCES || kWalkOnly == kReadable) return fail(OsError::last());
  if (!walked.is_open()) walked = FileHandle(internal::open_at(at, ".", kWalkOnly));
  if (!walked.is_open()) return fail(OsError::last());
  return Directory(std::move(walked), std::move(shown), false);
}

Result<Directory, WritePathError> Directory::open(const std::filesystem::path& path, Links links) {
  if (auto checked = check_path(path); !checked) {
    return fail(WritePathError(std::move(checked).error()));
  }
  if (links == Links::Any || path.empty()) {
    // The system walks the path, following every link.
    FileHandle walked;
    if (!path.empty()) {
      walked = FileHandle(internal::open_at(AT_FDCWD, path.c_str(), kWalkOnly));
      if (!walked.is_open()) return failure(errno);
    }
    const int at = walked.is_open() ? walked.fd() : AT_FDCWD;
    auto dir = hold(std::move(walked), at, path);
    if (!dir) return fail(WritePathError(std::move(dir).error()));
    return std::move(*dir);
  }
  NORVO_ASSIGN_OR_RETURN(Place place, Place::walk(path, /*to_file=*/false, {}, links));
  if (!place.complete()) return failure(ENOENT);
  return std::move(place.dir_);
}

Result<Directory, WritePathError> Directory::create(const std::filesystem::path& path,
                                                    unsigned mode, Links links,
                                                    std::vector<MadeDirectory>* made) {
  if (auto checked = check_path(path); !checked) {
    return fail(WritePathError(std::move(checked).error()));
  }
  if (links == Links::Any) {
    if (auto created = create_dirs(path, static_cast<mode_t>(mode)); !created) {
      return fail(WritePathError(std::move(created).error()));
    }
    return open(path, Links::Any);
  }
  NORVO_ASSIGN_OR_RETURN(
      Place place, Place::walk(path, /*to_file=*/false, {.directories_to_make = true}, links));
  // A dangling link where a directory is wanted is something other than a directory: nothing is
  // made where it points.
  if (place.dangling()) return failure(EEXIST);
  NORVO_TRY(place.make_directories(mode, made));
  return std::move(place.dir_);
}

Result<Directory, OsError> Directory::subdirectory(const std::string& name) const {
  NORVO_TRY(check_name(name));
  FileHandle walked(internal::open_at(fd(), name.c_str(), kWalkOnly | O_NOFOLLOW));
  if (!walked.is_open()) {
    return fail(OsError::from_errno(internal::refused_link_error(fd(), name.c_str())));
  }
  const int at = walked.fd();
  return hold(std::move(walked), at, entry_path(name));
}

Result<FileHandle, OsError> Directory::open_entry(const std::string& name, int flags,
                                                  mode_t mode) const {
  NORVO_TRY(check_name(name));
  const int fd = internal::open_at(handle_.fd(), name.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return fail(OsError::last());
  return FileHandle(fd);
}

std::optional<struct stat> Directory::entry_status(const std::string& name) const {
  struct stat st {};
  if (!check_name(name) || ::fstatat(handle_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

Result<void, OsError> Directory::rename(const std::string& from, const std::string& to) const {
  NORVO_TRY(check_name(from));
  NORVO_TRY(check_name(to));
  if (::renameat(handle_.fd(), from.c_str(), handle_.fd(), to.c_str()) != 0) {
    return fail(OsError::last());
  }
  return {};
}

namespace internal {

void (*rename_over_meanwhile)(RenameOverMoment) = nullptr;

}  // namespace internal

namespace {

// Why rename_over left the name alone: what took it.
OsError replaced_meanwhile(const struct stat& found) {
  if (S_ISLNK(found.st_mode)) return OsError::from_errno(ELOOP);
  return OsError::custom("replaced by another file while this one was written");
}

#ifdef RENAME_EXCHANGE
void meanwhile(internal::RenameOverMoment moment) {
  if (internal::rename_over_meanwhile != nullptr) internal::rename_over_meanwhile(moment);
}

// The end of rename_over once its one exchange has put `from` at `to`: what that exchange
// displaced lies at `from`. The very file expected is removed, and the new file keeps the name.
// Anything else, or nothing that can be looked at, is exchanged back once, and the call fails:
// the name holds again what the exchange displaced (unless another party renamed it meanwhile),
// and only what is at `from` after that exchange back is left for the caller to remove.
Result<void, OsError> keep_or_undo_exchange(int at, const char* from, const char* to,
                                            const struct stat& expected) {
  meanwhile(internal::RenameOverMoment::Exchanged);
  struct stat displaced {};
  const bool examined = ::fstatat(at, from, &displaced, AT_SYMLINK_NOFOLLOW) == 0;
  const int examine_error = errno;
  if (examined && same_file(displaced, expected)) {
    (void)::unlinkat(at, from, 0);
    return {};
  }
  meanwhile(internal::RenameOverMoment::Examined);
  if (::renameat2(at, from, at, to, RENAME_EXCHANGE) != 0) return fail(OsError::last());
  if (!examined) return fail(OsError::from_errno(examine_error));
  return fail(replaced_meanwhile(displaced));
}
#endif

}  // namespace

Result<void, OsError> Directory::rename_over(const std::string& from, const std::string& to,
                                             const struct stat& expected) const {
  NORVO_TRY(check_name(from));
  NORVO_TRY(check_name(to));
  const int at = handle_.fd();
#ifdef RENAME_EXCHANGE
  if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_EXCHANGE) == 0) {
    return keep_or_undo_exchange(at, from.c_str(), to.c_str(), expected);
  }
  // A file system that cannot exchange names, or nothing at either name: the plain rename below.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != ENOENT) {
    return fail(OsError::last());
  }
#endif
  struct stat found {};
  if (::fstatat(at, to.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && !same_file(found, expected)) {
    return fail(replaced_meanwhile(found));
  }
  return rename(from, to);
}

Result<void, OsError> Directory::rename_without_replacing(const std::string& from,
                                                          const std::string& to) const {
  NORVO_TRY(check_name(from));
  NORVO_TRY(check_name(to));
  const int at = handle_.fd();
#ifdef RENAME_NOREPLACE
  if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(OsError::last());
#endif
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::linkat(at, from.c_str(), at, to.c_str(), 0) != 0) return fail(OsError::last());
  (void)::unlinkat(at, from.c_str(), 0);
  return {};
}

Result<void, OsError> Directory::remove(const std::string& name) const {
  NORVO_TRY(check_name(name));
  if (::unlinkat(handle_.fd(), name.c_str(), 0) != 0) return fail(OsError::last());
  return {};
}

Result<void, OsError> Directory::remove_directory(const std::string& name) const {
  NORVO_TRY(check_name(name));
  if (::unlinkat(handle_.fd(), name.c_str(), AT_REMOVEDIR) != 0) return fail(OsError::last());
  return {};
}

Result<FileHandle, OsError> Directory::reopen_readable() const {
  const int fd = internal::open_at(handle_.fd(), ".", kReadable);
  if (fd < 0) return fail(OsError::last());
  return FileHandle(fd);
}

Result<std::vector<std::string>, OsError> Directory::entries() const {
  // Opened again for reading, as a stream of its own whose position is nobody else's.
  NORVO_ASSIGN_OR_RETURN(FileHandle dir, reopen_readable());
  DIR* stream = ::fdopendir(dir.fd());
  if (stream == nullptr) return fail(OsError::last());
  dir.release();  // the stream owns it now
  const ScopeGuard close([stream]() noexcept { (void)::closedir(stream); });
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return fail(OsError::last());
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

Result<void, OsError> Directory::flush() const {
  if (readable_) return full_flush(handle_.fd());
  NORVO_ASSIGN_OR_RETURN(const FileHandle readable, reopen_readable());
  return full_flush(readable.fd());
}

bool Directory::changed_only_by(uid_t self) const noexcept {
  struct stat st {};
  return ::fstat(fd(), &st) == 0 && norvo::os::changed_only_by(st, self);
}

std::size_t Directory::name_limit() const noexcept {
  const long limit = ::fpathconf(handle_.fd(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kFallbackFileNameLimit;
}

Result<void, OsError> create_dir_all(const std::filesystem::path& path, unsigned mode,
                                     Links links) {
  NORVO_TRY(check_path(path));
  if (links == Links::Any) return create_dirs(path, static_cast<mode_t>(mode));
  auto created = Directory::create(path, mode, links);
  if (!created) return fail(created.error().os_error());
  return {};
}

}  // namespace norvo::os
