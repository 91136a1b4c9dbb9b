#include "trelmont/fsx/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "trelmont/fsx/acl.hpp"
#include "trelmont/fsx/directory.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace trelmont::fsx {

using platform::OsError;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A name of one component, as a C string; anything else raises EINVAL.
const char* component(const std::string& name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw OsError(EINVAL, "open", shown);
  return name.c_str();
}

// Whether an open that failed with `error` met an entry of another kind than `kind` (a link, a folder, a
// FIFO): it is refused even when a second look finds it as it should be, since it was swapped meanwhile.
bool met_another_kind(int error, mode_t kind) {
  if (error == ELOOP) return true;
  return kind == S_IFDIR ? error == ENOTDIR : error == EISDIR || error == ENXIO;
}

// The refusal of the entry `name` of `dir` that could not be opened with `error`, or OsError when it is
// something else (a missing entry, a failing disk). With `roots_ok` an entry of root's of the kind asked for
// is no other user's: what kept it from opening is said as it is.
[[noreturn]] void refuse_entry(int dir, const std::string& name, const std::string& shown, int error,
                               mode_t kind, bool roots_ok = false) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !(roots_ok && st.st_uid == 0 && (st.st_mode & S_IFMT) == kind)) {
    std::string why = untrusted_entry(st, kind);
    if (!why.empty()) throw RefusedEntry(shown, why);
  }
  if (met_another_kind(error, kind)) throw RefusedEntry(shown, "it changed while it was opened");
  throw OsError(error, "open", shown);
}

// Opens the folder `name` of `at` without following a link; -1 with errno.
int open_folder_at(int at, const char* name) {
  for (;;) {
    int fd = ::openat(at, name, kFolderFlags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// A descriptor of the folder of root's `name` of `at` (a link there followed only with `follow`) that the
// user may pass but not list (a system store's 0711 or 0511): opened as a way (O_PATH), which opens, and
// looks at, what lies beneath it and lists nothing. -1 with errno EACCES when it is no folder of root's, so
// that the caller says what kept it from opening.
int open_roots_way(int at, const char* name, bool follow) {
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = -1;
  do {
    fd = ::openat(at, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    errno = EACCES;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != 0) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// The user database's entry of `uid` (its name and primary group), or none.
struct Account {
  std::string name;
  gid_t group = 0;
};
std::optional<Account> account_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return std::nullopt;
  return Account{found->pw_name, found->pw_gid};
}

// Whether an account other than `me` has `gid` as its primary group; true when the database cannot be read
// to its end (nothing is taken for granted).
bool another_has_as_primary(gid_t gid, uid_t me) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  bool another = false;
  ::setpwent();
  for (;;) {
    const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == ENOENT) break;
    if (rc != 0 || found == nullptr) {
      another = true;
      break;
    }
    if (found->pw_gid == gid && found->pw_uid != me) {
      another = true;
      break;
    }
  }
  ::endpwent();
  return another;
}

// Whether the group database's member list of `gid` names nobody but `name`; false for a group it lacks.
bool members_only(gid_t gid, const std::string& name) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1U << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
    if (name != *member) return false;
  return true;
}

bool looked_up_group_holds_only_me(gid_t gid) {
  const uid_t me = ::geteuid();
  const auto account = account_of(me);
  return account && account->group == gid && members_only(gid, account->name) &&
         !another_has_as_primary(gid, me);
}

// Shell words that need no quotes: letters, digits and the punctuation of ordinary paths.
bool plain_shell_word(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word)
    if (std::isalnum(c) == 0 && std::strchr("/._-+,:@%=", c) == nullptr) return false;
  return true;
}

}  // namespace

bool group_holds_only_me(gid_t gid) {
  // The user database is read through the C library's iteration (one state for the process): one lookup
  // at a time, and each group's answer kept, as neither changes under a running command.
  static std::mutex mutex;
  static std::map<gid_t, bool> known;
  std::lock_guard<std::mutex> hold(mutex);
  if (auto it = known.find(gid); it != known.end()) return it->second;
  const bool alone = looked_up_group_holds_only_me(gid);
  known.emplace(gid, alone);
  return alone;
}

std::string others_may_write(int fd, const struct stat& st, const std::string& shown,
                             const std::string& fixed) {
  std::optional<std::vector<AclEntry>> acl;
  if (fd >= 0) {
    try {
      acl = read_access_acl(fd, shown);
    } catch (const OsError& e) {
      // What cannot be read is no pass: the ACL may name anyone.
      return "its ACL cannot be read (" + std::string(std::strerror(e.code())) + ")";
    }
  }
  // With an ACL the mode's group bits are its mask: the owning group's own write is its entry's.
  const bool group_writes = acl ? (acl_owning_group(*acl) & kAclWrite) != 0 : (st.st_mode & S_IWGRP) != 0;
  if ((st.st_mode & S_IWOTH) != 0 || (group_writes && !group_holds_only_me(st.st_gid)))
    return "group or other users can write it (mode " + octal_mode(st.st_mode) + ")" +
           (fixed.empty() ? std::string() : "; " + chmod_fix(fixed) + " fixes it");
  if (acl) {
    if (auto writers = acl_named_writers(*acl, ::geteuid()); !writers.empty())
      return "its ACL lets others write it (" + acl_named_writers_text(*acl, ::geteuid()) + ")" +
             (fixed.empty() ? std::string() : "; " + setfacl_fix(fixed, writers) + " fixes it");
  }
  return {};
}

bool written_by_me_alone(int fd, const struct stat& st, const std::string& shown) {
  return others_may_write(fd, st, shown).empty();
}

std::string shell_word(const std::string& word) {
  if (plain_shell_word(word)) return word;
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string chmod_fix(const std::string& path) { return "chmod go-w " + shell_word(path); }

std::string untrusted_entry(const struct stat& st, mode_t kind, int fd, const std::string& shown) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if ((st.st_mode & S_IFMT) != kind)
    return kind == S_IFDIR ? "it is not a folder" : "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (kind == S_IFREG) return others_may_write(fd, st, shown);
  return {};
}

std::string untrusted_file_in(int folder_fd, const std::string& folder_shown, int fd, const struct stat& st,
                              const std::string& shown) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // A file of root's is believed as the user's own is, by who else may write it: root may change any file.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  std::string why = others_may_write(fd, st, shown, shown);
  if (why.empty()) return why;
  // A default ACL entry of the folder that lets others write is copied into every file made there (an
  // editor's save makes the file anew): it is named with its own fix, though the folder itself passes.
  try {
    if (auto inherited = read_default_acl(folder_fd, folder_shown))
      if (auto writers = acl_named_writers(*inherited, ::geteuid()); !writers.empty())
        why += "; " + setfacl_fix(folder_shown, writers, true) + " keeps the files made in " +
               shell_word(folder_shown) + " from taking it";
  } catch (const OsError&) {
    // ignored: the file is refused by its own ACL already; the folder's default is only named when read.
  }
  return why;
}

PrivateFolder PrivateFolder::walk(File at, std::string shown, const std::vector<std::string>& names,
                                  PrivateFolderOptions options) {
  if (names.empty()) throw OsError(EINVAL, "open", shown);
  const uid_t me = ::geteuid();
  struct stat st{};
  for (const std::string& name : names) {
    shown += "/" + name;
    const char* c_name = component(name, shown);
    // Opened first: an existing folder (the usual case) costs no creation attempt.
    int fd = open_folder_at(at.fd(), c_name);
    // Made beneath the folder opened, never by a path. An entry someone else adds and removes meanwhile
    // (in a folder others may add names to, a sticky one) is met as what it is when it is there (refused
    // below), and the folder made again when it is gone, a few times.
    for (int tries = 0; fd < 0 && errno == ENOENT && options.create && tries < 8; ++tries) {
      if (::mkdirat(at.fd(), c_name, static_cast<mode_t>(options.mode)) != 0 && errno != EEXIST)
        throw OsError(errno, "mkdir", shown);
      fd = open_folder_at(at.fd(), c_name);
    }
    if (fd < 0 && errno == EACCES && options.roots_folders) fd = open_roots_way(at.fd(), c_name, false);
    if (fd < 0) refuse_entry(at.fd(), name, shown, errno, S_IFDIR, options.roots_folders);
    File next(fd);
    if (::fstat(next.fd(), &st) != 0) throw OsError(errno, "stat", shown);
    if (st.st_uid != me && !(options.roots_folders && st.st_uid == 0))
      throw RefusedEntry(shown, untrusted_entry(st, S_IFDIR));
    if ((st.st_mode & 07777) != 0700 && options.loose != LooseFolder::Keep) {
      if (options.loose == LooseFolder::Refuse && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw RefusedEntry(shown, "group or other users can write it (mode " + octal_mode(st.st_mode) + ")");
      if (::fchmod(next.fd(), 0700) != 0) throw OsError(errno, "chmod", shown);
      st.st_mode = (st.st_mode & S_IFMT) | 0700;
    }
    at = std::move(next);
  }
  return PrivateFolder(std::make_shared<const File>(std::move(at)), std::move(shown), st, options);
}

PrivateFolder PrivateFolder::open(const std::string& base, const std::vector<std::string>& names,
                                  PrivateFolderOptions options) {
  const std::string shown = base.empty() ? std::string(".") : base;
  int fd = ::open(sys::c_path(shown, "open"), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && options.create) {
    make_directory_blocking(shown, true, true);
    fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0 && errno == EACCES && options.roots_folders) fd = open_roots_way(AT_FDCWD, shown.c_str(), true);
  if (fd < 0) throw OsError(errno, "open", shown);
  return walk(File(fd), base, names, options);
}

namespace {

std::string real_path_of(const std::string& path, const std::string& shown) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(sys::c_path(path, "realpath"), nullptr),
                                                   &std::free);
  if (!real) throw OsError(errno, "realpath", shown);
  return real.get();
}

RefusedEntry another_users(const std::string& shown, uid_t owner) {
  return {shown, "it belongs to another user (uid " + std::to_string(owner) + ")"};
}

// The entry `path` opened with O_PATH (a link itself unless `follow`) and its status; none, with errno,
// when it cannot be opened. The checks below read the status and the ACL through this descriptor.
struct Found {
  File file;
  struct stat st{};
};
std::optional<Found> find_entry(const std::string& path, bool follow) {
  const int flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  Found found{File(fd), {}};
  if (::fstat(found.file.fd(), &found.st) != 0) return std::nullopt;
  return found;
}

// What a link on the way leads to: its text, read without following it.
std::string link_text(const std::string& path, const std::string& shown) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n < 0) throw OsError(errno, "readlink", shown);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The components of a link's text, in order ("a//b/" is a, b).
std::vector<std::string> components_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('/', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether the real path `path` is `root` or lies beneath it.
bool beneath(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// The check of the way from `base` (the home) down the chain, as open_own says. Every folder that others
// may write is named, all of them, in one refusal (with what fixes each) once the way is walked; an entry of
// another user, or a link that leads nowhere, ends the walk there (named after those).
class OwnChain {
 public:
  explicit OwnChain(const std::string& base) : me_(::geteuid()) {
    const std::string shown = base.empty() ? std::string(".") : base;
    home_ = real_path_of(shown, base);
    check_folder_above(home_, shown, shown);
  }

  // The way so far: refused when some folder of it may be written by others. The files `files` of the
  // last folder (once every name was found) that others may write are named in the same refusal too, each
  // with its fix, so that one run names every fix the way and its files need.
  void settle(const std::vector<std::string>& files) const {
    if (open_.empty()) return;
    RefusedEntry all = gathered();
    add_files_others_may_write(all, files);
    throw all;
  }

  // Refuses `why`, after the folders others may write met before it.
  [[noreturn]] void refuse(const RefusedEntry& why) const {
    if (open_.empty()) throw why;
    RefusedEntry all = gathered();
    all.add(why);
    throw all;
  }

  // How far `names` exists below the home: the real path of the last entry found and how many were found.
  // With `file_at_end` the last name may be a file, and a link of the user's there may lead to one. With
  // `roots_folder_at_end` a link of the user's as the last name may lead to a folder of root's, as a link
  // of theirs to a file may lead to a file of root's.
  std::pair<std::string, std::size_t> follow(const std::string& base, const std::vector<std::string>& names,
                                             bool file_at_end = false, bool roots_folder_at_end = false) {
    std::string real = home_;
    std::string shown = base;
    uid_t folder_owner = me_;  // of the folder the next entry sits in
    std::size_t found = 0;
    for (; found < names.size(); ++found) {
      const std::string next = real + "/" + component(names[found], shown + "/" + names[found]);
      auto entry = find_entry(next, false);
      if (!entry) break;  // missing (made by the walk), or failing there
      const struct stat& st = entry->st;
      shown += "/" + names[found];
      // Whatever sits in another user's folder is theirs to swap: it is refused as theirs. A folder of
      // theirs itself is refused when it is the last one found, else by its entry.
      if (folder_owner != me_) refuse(another_users(shown, folder_owner));
      if (!S_ISLNK(st.st_mode)) {
        folder_owner = st.st_uid;
        if (folder_owner == me_) check_chain_folder(*entry, next, shown, shown);
        real = next;
        continue;
      }
      if (st.st_uid != me_) refuse(another_users(shown, st.st_uid));
      const bool last = found + 1 == names.size();
      const bool file_ok = file_at_end && last;
      std::string reached = resolve(real, link_text(next, shown), shown, file_ok);
      auto target = find_entry(reached, true);
      if (!target) throw OsError(errno, "stat", shown);
      // A file a link of the user's leads to may be root's (a file of a system's own store, as Nix's
      // home-manager links one, or one of /etc): root may change every file anyway; who else may write it
      // is for the one who opens it to check. So may the last folder of a chain that is only read (a skill
      // folder kept in a system's store): root's as a file of root's is, held to the chain's folder rule
      // below (nobody else may write it, sticky or not). A folder of root's on the way is no folder of the
      // chain: what lies beneath it would be taken for the user's own.
      const bool roots =
          target->st.st_uid == 0 && (S_ISDIR(target->st.st_mode) ? roots_folder_at_end && last : file_ok);
      if (target->st.st_uid != me_ && !roots) refuse(another_users(shown, target->st.st_uid));
      check_chain_folder(*target, reached, reached + " (where " + shown + " leads)", reached);
      check_folders_above(reached, shown);
      real = std::move(reached);
    }
    if (folder_owner != me_) refuse(another_users(shown, folder_owner));
    last_real_ = real;
    last_shown_ = shown;
    return {real, found};
  }

 private:
  // The folders others may write met so far, as one refusal (open_ holds at least one).
  RefusedEntry gathered() const {
    RefusedEntry all = open_.front();
    for (std::size_t i = 1; i < open_.size(); ++i) all.add(open_[i]);
    return all;
  }

  // A folder the way passes through above the product's own ones: the home, a folder on the way to where a
  // link of the user's leads, or one that holds a link followed. It is the user's or root's, and no group or
  // other user can write it (the user's own group aside), unless it is sticky (/tmp): others may then add
  // names to it, never rename or remove one of the user's.
  void check_folder_above(const std::string& real, const std::string& shown, const std::string& fixed) {
    if (!checked_.insert(real).second) return;
    auto found = find_entry(real, true);
    if (!found) throw OsError(errno, "stat", shown);
    const struct stat& st = found->st;
    if (!S_ISDIR(st.st_mode)) refuse(RefusedEntry(shown, "it is not a folder"));
    if (st.st_uid != me_ && st.st_uid != 0) refuse(another_users(shown, st.st_uid));
    if ((st.st_mode & S_ISVTX) != 0) return;
    if (std::string why = others_may_write(found->file.fd(), st, shown, fixed); !why.empty())
      open_.emplace_back(shown, why);
  }

  // An entry of the chain itself, of this user: when it is a folder, nobody else may write it, sticky or not
  // (another user's name in it would be taken for the product's). Anything else of theirs (a plain file) is
  // no folder to be changed and is told by whoever opens it.
  void check_chain_folder(const Found& entry, const std::string& real, const std::string& shown,
                          const std::string& fixed) {
    if (!checked_.insert(real).second || !S_ISDIR(entry.st.st_mode)) return;
    if (std::string why = others_may_write(entry.file.fd(), entry.st, shown, fixed); !why.empty())
      open_.emplace_back(shown, why);
  }

  // The folders above `real` (a real path), up to the real home when it lies beneath it (the home and what
  // is below it on the chain were checked already), else up to the root.
  void check_folders_above(const std::string& real, const std::string& shown) {
    std::string at = real;
    for (;;) {
      std::string parent = pathx::dirname(at);
      if (parent == at || (beneath(real, home_) && parent == home_)) return;
      check_folder_above(parent, parent + " (on the way to " + shown + ")", parent);
      at = std::move(parent);
    }
  }

  // Where the link `text` of the folder `dir` (a real path) leads, each link met on the way followed as the
  // system follows it and checked: it is the user's or root's, and the folder holding it (with the folders
  // above that) passes check_folder_above, since whoever may change that folder may re-point the link. A
  // way that leads nowhere is refused: a folder someone else makes there meanwhile would be taken.
  // With `file_ok` the way may end at an entry that is no folder (a file a link of the user's names).
  std::string resolve(const std::string& dir, const std::string& text, const std::string& shown,
                      bool file_ok) {
    constexpr int kMostLinks = 40;  // as the system's own lookup
    std::vector<std::string> rest = components_of(text);
    std::reverse(rest.begin(), rest.end());  // the next component last
    std::string at = text.starts_with("/") ? std::string("/") : dir;
    int links = 1;
    while (!rest.empty()) {
      const std::string name = std::move(rest.back());
      rest.pop_back();
      if (name == ".") continue;
      if (name == "..") {
        at = pathx::dirname(at);
        continue;
      }
      const std::string next = at == "/" ? "/" + name : at + "/" + name;
      struct stat st{};
      if (::lstat(next.c_str(), &st) != 0) unreachable(shown, errno, file_ok);
      if (!S_ISLNK(st.st_mode)) {
        if (!S_ISDIR(st.st_mode) && !(file_ok && rest.empty())) unreachable(shown, ENOTDIR, file_ok);
        at = next;
        continue;
      }
      if (++links > kMostLinks) unreachable(shown, ELOOP, file_ok);
      const std::string link_shown = next + " (on the way to " + shown + ")";
      if (st.st_uid != me_ && st.st_uid != 0) refuse(another_users(link_shown, st.st_uid));
      check_folder_above(at, at + " (on the way to " + shown + ")", at);
      check_folders_above(at, shown);
      const std::string target = link_text(next, link_shown);
      if (target.starts_with("/")) at = "/";
      std::vector<std::string> more = components_of(target);
      rest.insert(rest.end(), more.rbegin(), more.rend());
    }
    return at;
  }

  // The files `files` (paths below the last folder found) that others may write, each added to `all` with
  // its fix. Each is looked at through a descriptor that opens nothing (O_PATH, not followed): nothing of a
  // way refused is opened or read. What is missing, or no regular file of the user's, is left to the run
  // that opens it.
  void add_files_others_may_write(RefusedEntry& all, const std::vector<std::string>& files) const {
    for (const std::string& rel : files) {
      const std::string real = last_real_ + "/" + rel;
      const std::string shown = last_shown_ + "/" + rel;
      auto file = find_entry(real, false);
      if (!file || !S_ISREG(file->st.st_mode) || file->st.st_uid != me_) continue;
      auto folder = find_entry(pathx::dirname(real), false);
      if (!folder || !S_ISDIR(folder->st.st_mode)) continue;
      if (std::string why =
              untrusted_file_in(folder->file.fd(), pathx::dirname(shown), file->file.fd(), file->st, shown);
          !why.empty())
        all.add(RefusedEntry(shown, why));
    }
  }

  [[noreturn]] void unreachable(const std::string& shown, int error, bool file) const {
    refuse(RefusedEntry(shown, std::string(file ? "the file" : "the folder") +
                                   " it leads to cannot be reached (" + std::strerror(error) + ")"));
  }

  uid_t me_;
  std::string home_;                    // the real home
  std::set<std::string> checked_;       // real folders check_folder_above looked at
  std::vector<RefusedEntry> open_;      // the folders others may write, in the order met
  std::string last_real_, last_shown_;  // the last entry follow found: its real path, as the way names it
};

// How far the chain `names` below `base` exists, followed as open_own says: the real path of the last entry
// found (of `base` when none is) and how many names were found. Every folder on the way is one nobody else
// can change: the base, what links lead through and what holds them are the user's or root's and no group
// or other user can write them (unless sticky); the folders of the chain are the user's, writable by the
// user alone (their own group counted as the user).
std::pair<std::string, std::size_t> follow_own_chain(const std::string& base,
                                                     const std::vector<std::string>& names,
                                                     bool file_at_end = false,
                                                     const std::vector<std::string>& files = {},
                                                     bool roots_folder_at_end = false) {
  OwnChain chain(base);
  auto reached = chain.follow(base, names, file_at_end, roots_folder_at_end);
  chain.settle(reached.second == names.size() ? files : std::vector<std::string>{});
  return reached;
}

}  // namespace

void PrivateFolder::check_own(const std::string& base, const std::vector<std::string>& names,
                              const std::vector<std::string>& files) {
  (void)follow_own_chain(base, names, false, files);
}

std::string PrivateFolder::check_own_file(const std::string& base, const std::vector<std::string>& names) {
  auto [real, found] = follow_own_chain(base, names, true);
  if (found < names.size()) {
    std::string shown = base;
    for (const auto& name : names) shown += "/" + name;
    throw OsError(ENOENT, "open", shown);
  }
  return real;
}

PrivateFolder PrivateFolder::open_own(const std::string& base, const std::vector<std::string>& names,
                                      PrivateFolderOptions options) {
  auto [real, found] = follow_own_chain(base, names, false, {}, options.roots_folders);
  if (found == 0) return open(base, names, options);
  std::vector<std::string> rest{std::string(pathx::basename(real))};
  rest.insert(rest.end(), names.begin() + static_cast<std::ptrdiff_t>(found), names.end());
  return open(pathx::dirname(real), rest, options);
}

PrivateFolder PrivateFolder::open_tail(const std::string& dir, std::size_t private_folders,
                                       PrivateFolderOptions options) {
  std::vector<std::string> names(private_folders);
  std::string base = dir;
  for (std::size_t i = private_folders; i-- > 0;) {
    const std::string parent = pathx::dirname(base);
    if (parent == base) throw OsError(EINVAL, "open", dir);
    names[i] = std::string(pathx::basename(base));
    base = parent;
  }
  return open(base, names, options);
}

PrivateFolder PrivateFolder::child(const std::string& name, PrivateFolderOptions options) const {
  int copy = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw OsError(errno, "open", path_);
  return walk(File(copy), path_, {name}, options);
}

int PrivateFolder::fd() const {
  if (!dir_) throw OsError(EBADF, "open", path_);
  return dir_->fd();
}

bool PrivateFolder::current() const {
  if (!dir_) return false;
  struct stat at{};
  struct stat now{};
  if (::lstat(path_.c_str(), &at) != 0 || ::fstat(dir_->fd(), &now) != 0) return false;
  return S_ISDIR(at.st_mode) && at.st_dev == st_.st_dev && at.st_ino == st_.st_ino &&
         now.st_uid == st_.st_uid && (mode_kept_ || (now.st_mode & 07777) == 0700);
}

File PrivateFolder::open_record(const std::string& name, int flags, std::uint32_t mode, bool sync_new,
                                struct stat* status) const {
  const std::string shown = full(name);
  const char* c_name = component(name, shown);
  const bool truncate = (flags & O_TRUNC) != 0;
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int dir = fd();
  int fd = -1;
  bool made = false;
  const bool create = (open_flags & O_CREAT) != 0;
  const bool exclusive = (open_flags & O_EXCL) != 0;
  // O_EXCL means "made here": without O_CREAT nothing would be made, and the open below would make it.
  if (exclusive && !create) throw OsError(EINVAL, "open", shown);
  for (;;) {
    if (!exclusive) {
      // An existing file is opened without O_CREAT, so that a file made here is known (its name flushed).
      fd = ::openat(dir, c_name, open_flags & ~O_CREAT);
      if (fd >= 0) break;
      if (errno == EINTR) continue;
      // A FIFO with no reader refuses a non-blocking writer with ENXIO: it is no regular file either.
      if (errno != ENOENT || !create) refuse_entry(dir, name, shown, errno, S_IFREG);
    }
    fd = ::openat(dir, c_name, open_flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd < 0 && (errno == EINTR || (errno == EEXIST && !exclusive))) continue;  // made meanwhile
    if (fd < 0) throw OsError(errno, "open", shown);
    made = true;
    break;
  }
  File file(fd);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw OsError(errno, "stat", shown);
  if (!own_records_ && !S_ISREG(st.st_mode)) throw RefusedEntry(shown, "it is not a regular file");
  if (std::string why = own_records_ ? untrusted_entry(st, S_IFREG, file.fd(), shown) : std::string();
      !why.empty())
    throw RefusedEntry(shown, why);
  // A regular file: reads and writes wait for the disk as they should. (F_SETFL takes only the status
  // flags of what it is given: O_APPEND and the like stay as they were opened.)
  if (::fcntl(file.fd(), F_SETFL, open_flags & ~O_NONBLOCK) != 0) throw OsError(errno, "fcntl", shown);
  if (truncate && ::ftruncate(file.fd(), 0) != 0) throw OsError(errno, "truncate", shown);
  if (made && sync_new && ::fsync(dir) != 0 && errno != EINVAL) throw OsError(errno, "fsync", shown);
  if (status != nullptr) *status = st;
  return file;
}

void PrivateFolder::rename(const std::string& from, const std::string& to) const {
  const std::string shown = full(to);
  if (::renameat(fd(), component(from, full(from)), fd(), component(to, shown)) != 0)
    throw OsError(errno, "rename", shown);
}

void PrivateFolder::remove(const std::string& name) const {
  const std::string shown = full(name);
  if (::unlinkat(fd(), component(name, shown), 0) != 0 && errno != ENOENT)
    throw OsError(errno, "remove", shown);
}

void PrivateFolder::remove_tree(const std::string& name) const {
  const std::string shown = full(name);
  remove_tree_at(fd(), component(name, shown), shown);
}

void PrivateFolder::move_to(const std::string& name, const PrivateFolder& to) const {
  const std::string shown = to.full(name);
  const char* c_name = component(name, shown);
  if (::renameat2(fd(), c_name, to.fd(), c_name, RENAME_NOREPLACE) != 0)
    throw OsError(errno, "rename", shown);
}

bool PrivateFolder::holds(const std::string& name, const File& file) const {
  struct stat at{};
  struct stat open{};
  return ::fstatat(fd(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file.fd(), &open) == 0 &&
         at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

bool PrivateFolder::contains(const std::string& name) const {
  const std::string shown = full(name);
  struct stat st{};
  if (::fstatat(fd(), component(name, shown), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) throw OsError(errno, "lstat", shown);
  return false;
}

namespace {

// A listing of the open folder `fd` (a descriptor of its own: `fd` stays as it is); `shown` names it.
std::unique_ptr<DIR, int (*)(DIR*)> open_listing(int fd, const std::string& shown) {
  int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) throw OsError(errno, "opendir", shown);
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), &::closedir);
  if (!entries) {
    const int error = errno;
    ::close(listing);
    throw OsError(error, "opendir", shown);
  }
  return entries;
}

}  // namespace

std::vector<std::string> PrivateFolder::names(std::size_t most) const {
  auto entries = open_listing(fd(), path_);
  std::vector<std::string> out;
  while (out.size() < most) {
    dirent* entry = next_entry(entries.get(), path_);
    if (entry == nullptr) break;
    out.emplace_back(entry->d_name);
  }
  return out;
}

std::vector<DirectoryEntry> PrivateFolder::entries() const {
  auto listing = open_listing(fd(), path_);
  return read_entries(listing.get(), path_);
}

void PrivateFolder::sync() const {
  if (::fsync(fd()) != 0 && errno != EINVAL) throw OsError(errno, "fsync", path_);
}

}  // namespace trelmont::fsx
