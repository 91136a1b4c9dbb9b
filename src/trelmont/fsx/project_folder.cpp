#include "trelmont/fsx/project_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/acl.hpp"
#include "trelmont/fsx/atomic_at.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace trelmont::fsx {

namespace {

using platform::OsError;

constexpr std::string_view kStateFolder = ".ostrane";
constexpr std::string_view kScratchFolder = ".tmp";

// How a project's folders are walked: made 0755 when missing, an existing one's mode left alone, any
// regular file in them used (a checkout may be shared with other readers).
PrivateFolderOptions project_options(bool create) {
  return {.create = create, .loose = LooseFolder::Keep, .mode = 0755, .own_records = false};
}

// Whether `a` and `b` (links followed) are one file on one device; false when either has no status.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa{};
  struct stat sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether nothing at all is at `path` (its last component not followed); other failures answer false.
bool no_entry(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The real path of `path`, or none when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The home's product folders: the chain below the home reached as the user set it up (their own links
// followed, another user's refused), the folders from the last one found walked without following a link
// and made 0700 (the user's private state, whatever the umask), files taken as the user's own records.
PrivateFolderOptions home_options(bool create) {
  return {.create = create, .loose = LooseFolder::Keep, .mode = 0700, .own_records = true};
}

// The project file named by `split` (its last name the file), read beneath its walked folders (open_record
// refuses what is not a regular file, read_descriptor what passes the bound).
std::string read_project_file(const StateFolderSplit& split, const std::string& shown,
                              std::uint64_t max_bytes) {
  std::vector<std::string> folders(split.names.begin(), split.names.end() - 1);
  const auto folder = PrivateFolder::open(split.suite, folders, project_options(false));
  return read_descriptor(folder.open_record(split.names.back(), O_RDONLY).fd(), shown, max_bytes);
}

}  // namespace

std::string untrusted_home_file(const PrivateFolder& folder, int fd, const struct stat& st,
                                const std::string& shown) {
  return untrusted_file_in(folder.fd(), folder.path(), fd, st, shown);
}

std::optional<HomeLinkTarget> home_link_target(const PrivateFolder& folder, const std::string& suite,
                                               const std::vector<std::string>& names) {
  if (names.empty()) throw OsError(EINVAL, "open", folder.path());
  struct stat st{};
  if (::fstatat(folder.fd(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      st.st_uid != ::geteuid())
    return std::nullopt;
  const std::string real = PrivateFolder::check_own_file(suite, names);
  const std::string dir = pathx::dirname(real);
  if (dir == real || dir == "/") throw OsError(EINVAL, "open", folder.full(names.back()));
  // The folder of the file, a real path whose way nobody else can change (checked above): opened as it is,
  // its mode kept (a dotfiles checkout's 0755; a system store's folder of root's), its files checked by
  // whoever opens them.
  auto target = PrivateFolder::open_tail(dir, 1,
                                         {.create = false,
                                          .loose = LooseFolder::Keep,
                                          .mode = 0700,
                                          .own_records = false,
                                          .roots_folders = true});
  return HomeLinkTarget{std::move(target), std::string(pathx::basename(real))};
}

std::string read_home_entry(const PrivateFolder& folder, const std::string& suite,
                            const std::vector<std::string>& names, std::uint64_t max_bytes) {
  if (names.empty()) throw OsError(EINVAL, "open", folder.path());
  const std::string shown = folder.full(names.back());
  // A link of the user's in the checked folder (a settings file kept in a dotfiles checkout, as GNU stow or
  // a dotfile manager links it) is followed once its way passes the chain's check of a link: the file is
  // opened beneath the folder it lies in, itself reached as the chain checked it. Any other link is
  // refused; what is opened is checked through its descriptor, as any file.
  const auto linked = home_link_target(folder, suite, names);
  const PrivateFolder& holder = linked ? linked->folder : folder;
  const std::string& name = linked ? linked->name : names.back();
  int fd = -1;
  do {
    // Without blocking: a FIFO opens at once, and is refused below.
    fd = ::openat(holder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP)
    throw RefusedEntry(shown, linked ? "it changed while it was opened" : "it is a symbolic link");
  if (fd < 0 && (errno == ENXIO || errno == ENODEV)) throw bounds::not_regular(shown, false);
  if (fd < 0) throw OsError(errno, "open", shown);
  const File file(fd);
  struct stat st{};
  if (::fstat(file.fd(), &st) != 0) throw OsError(errno, "stat", shown);
  // What is no regular file (a FIFO, a device, a folder) is refused as the bounded reader refuses it.
  if (!S_ISREG(st.st_mode)) throw bounds::not_regular(shown, S_ISDIR(st.st_mode));
  if (std::string why = untrusted_home_file(holder, file.fd(), st, shown); !why.empty())
    throw RefusedEntry(shown, why);
  return read_descriptor(file.fd(), shown, max_bytes);
}

namespace {

// The user's home directory, or "" when it cannot be told.
std::string home_or_none() {
  try {
    return trelmont::os::home();
  } catch (const std::exception&) {
    return "";
  }
}

// The file of the home's state folder named by `split` (its last name the file): the folders from the home
// on reached as the chain checks them (PrivateFolder::open_own, every folder on the way the user's and
// written by the user alone, by mode and ACL), the file read beneath the last one (read_home_entry).
std::string read_home_file(const StateFolderSplit& split, std::uint64_t max_bytes) {
  std::vector<std::string> folders(split.names.begin(), split.names.end() - 1);
  PrivateFolderOptions options = home_options(false);
  options.own_records = false;  // the file is checked by read_home_entry, with its fix named
  const auto folder = PrivateFolder::open_own(split.suite, folders, options);
  return read_home_entry(folder, split.suite, split.names, max_bytes);
}

// Whether `suite` names the home by its text (no look at the disk).
bool names_home(const std::string& home, const std::string& suite) {
  return !home.empty() && pathx::normalize(home) == pathx::normalize(suite);
}

}  // namespace

namespace {

// The home a command was given (take_as_home); empty when none was.
std::mutex given_home_mutex;
std::string given_home;

std::string home_given() {
  const std::lock_guard lock(given_home_mutex);
  return given_home;
}

// Whether `suite` is the folder `home`, by its text or its resolved path.
bool is_suite_of(const std::string& home, const std::string& suite) {
  if (home.empty()) return false;
  if (names_home(home, suite)) return true;
  // Two folders that are not the same one have different real paths: that is told by one status each,
  // where resolving both would read every component of both paths as a link.
  if (!same_file(home, suite)) return false;
  const auto real_home = real_path(home);
  return real_home && real_home == real_path(suite);
}

}  // namespace

bool is_home_suite(const std::string& suite) {
  return is_suite_of(home_or_none(), suite) || is_suite_of(home_given(), suite);
}

void take_as_home(const std::string& home) {
  if (home.empty()) return;
  const std::lock_guard lock(given_home_mutex);
  given_home = home;
}

std::optional<StateFolderSplit> split_at_state_folder(const std::string& path) {
  const std::string normal = pathx::normalize(path);
  const std::string marker = "/" + std::string(kStateFolder);
  std::size_t cut = std::string::npos;
  for (std::size_t at = normal.find(marker); at != std::string::npos; at = normal.find(marker, at + 1))
    if (at + marker.size() == normal.size() || normal[at + marker.size()] == '/') cut = at;
  if (cut == std::string::npos) return std::nullopt;
  StateFolderSplit out{cut == 0 ? "/" : normal.substr(0, cut), {}};
  const std::string rest = normal.substr(cut + 1);
  for (std::size_t from = 0; from <= rest.size();) {
    auto end = rest.find('/', from);
    if (end == std::string::npos) end = rest.size();
    if (end > from) out.names.emplace_back(rest.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

std::optional<std::string> non_folder_on_the_way(const std::string& path) {
  const std::string normal = pathx::normalize(path);
  // One lookup of the whole path answers the common cases: it reaches a folder only through folders, and it
  // ends at a missing entry (ENOENT) only when every entry before that is a folder. Only another answer
  // (ENOTDIR: something on the way is no folder) needs the walk over the prefixes.
  struct stat whole{};
  if (::stat(normal.c_str(), &whole) == 0)
    return S_ISDIR(whole.st_mode) ? std::nullopt : std::optional<std::string>(normal);
  if (errno == ENOENT) return std::nullopt;
  for (std::size_t end = normal.find('/', 1);; end = normal.find('/', end + 1)) {
    std::string prefix = normal.substr(0, end);
    struct stat st{};
    if (::stat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) return prefix;
    if (end == std::string::npos) return std::nullopt;
  }
}

namespace {

// <root>/<top>/products/<product>/<below...>: walked in a project; under the home reached as the user set it
// up (PrivateFolder::open_own).
PrivateFolder open_root_product_folder(const std::string& root, std::string_view top,
                                       std::string_view product, const std::vector<std::string>& below,
                                       bool create) {
  std::vector<std::string> names{std::string(top), "products", std::string(product)};
  names.insert(names.end(), below.begin(), below.end());
  if (is_home_suite(root)) return PrivateFolder::open_own(root, names, home_options(create));
  return PrivateFolder::open(root, names, project_options(create));
}

}  // namespace

PrivateFolder open_product_folder(const std::string& workspace, std::string_view product,
                                  const std::vector<std::string>& below, bool create) {
  return open_root_product_folder(ostrane::suite_root_for_workspace_root(workspace), kStateFolder, product,
                                  below, create);
}

PrivateFolder open_own_product_folder(const std::string& root, std::string_view product,
                                      const std::vector<std::string>& below, bool create) {
  return open_root_product_folder(pathx::normalize(root), kStateFolder, product, below, create);
}

std::optional<PrivateFolder> make_state_folders(const std::string& dir) {
  const auto split = split_at_state_folder(dir);
  if (!split) return std::nullopt;
  if (is_home_suite(split->suite))
    return PrivateFolder::open_own(split->suite, split->names, home_options(true));
  return PrivateFolder::open(split->suite, split->names, project_options(true));
}

PrivateFolder open_product_tmp_folder(const std::string& workspace, std::string_view product,
                                      const std::vector<std::string>& below, bool create) {
  return open_root_product_folder(ostrane::suite_root_for_workspace_root(workspace), kScratchFolder, product,
                                  below, create);
}

bool in_home_state_folder(const std::string& path) {
  const auto split = split_at_state_folder(path);
  return split && split->names.size() >= 2 && is_home_suite(split->suite);
}

std::optional<std::string> read_product_file_now(const std::string& path, std::uint64_t max_bytes,
                                                 bool missing_ok) {
  const auto split = split_at_state_folder(path);
  // An optional file of a suite that holds no state folder at all is missing: one status of that entry (a
  // link not followed, so a planted link is still walked and refused) spares the home test and the walk.
  if (missing_ok && split && !names_home(home_or_none(), split->suite) &&
      no_entry(pathx::join(split->suite, std::string(kStateFolder))))
    return std::nullopt;
  if (split && split->names.size() >= 2 && is_home_suite(split->suite)) {
    try {
      return read_home_file(*split, max_bytes);
    } catch (const OsError& e) {
      if (missing_ok && e.code() == ENOENT) return std::nullopt;
      throw;
    }
  }
  if (!split || split->names.size() < 2) {
    if (missing_ok) return read_record_file_now(path, max_bytes);
    auto text = read_record_file_now(path, max_bytes);
    if (!text) throw OsError(ENOENT, "open", path);
    return text;
  }
  try {
    return read_project_file(*split, path, max_bytes);
  } catch (const OsError& e) {
    if (missing_ok && e.code() == ENOENT) return std::nullopt;
    throw;
  }
}

bool replace_home_link_target_now(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  const auto split = split_at_state_folder(path);
  if (!split || split->names.size() < 2 || !is_home_suite(split->suite)) return false;
  std::vector<std::string> folders(split->names.begin(), split->names.end() - 1);
  PrivateFolderOptions options = home_options(false);
  options.own_records = false;
  PrivateFolder folder;
  try {
    folder = PrivateFolder::open_own(split->suite, folders, options);
  } catch (const OsError& e) {
    if (e.code() == ENOENT) return false;  // nothing there yet: the caller makes the folders and the file
    throw;
  }
  const auto linked = home_link_target(folder, split->suite, split->names);
  // A file of another's (root's: a system store's, as Nix's home-manager links one, or one left by a run as
  // root) is read, never replaced: this user cannot write it, and a file made in its place would hide the
  // one its owner keeps.
  struct stat st{};
  const PrivateFolder& holder = linked ? linked->folder : folder;
  const std::string& name = linked ? linked->name : split->names.back();
  if (::fstatat(holder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid != ::geteuid())
    throw RefusedEntry(path,
                       (linked ? "the file it leads to, " + holder.full(name) + ", belongs" : "it belongs") +
                           " to another user (uid " + std::to_string(st.st_uid) +
                           ") and this user cannot write it; nothing was replaced");
  if (!linked) return false;
  replace_at(linked->folder.fd(), linked->name, bytes, mode, path);
  return true;
}

platform::Task<std::string> read_product_file(std::string path, std::uint64_t max_bytes) {
  co_return *co_await platform::run_blocking([&] { return read_product_file_now(path, max_bytes, false); });
}

}  // namespace trelmont::fsx
