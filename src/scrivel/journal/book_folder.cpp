#include "scrivel/journal/book_folder.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "scrivel/http/daemon.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace {

using trelmont::fsx::PrivateFolder;

struct Refusals {
  std::mutex mutex;
  std::unordered_set<std::string> named;  // every folder named in the log so far
  std::vector<std::string> pending;       // lines not yet written
  std::atomic<bool> any_pending{false};   // a look without the mutex
};

Refusals& refusals() {
  static Refusals instance;
  return instance;
}

// Notes the refusal for the log (once per entry and reason) and gives the error that reports it.
BookFolderRefused refused_as_noted(const trelmont::fsx::RefusedEntry& refused) {
  auto line = "Scrivel book entry '" + refused.path() + "' is left alone (" + refused.reason() +
              "): nothing of the book's sessions is read or written through it";
  auto& r = refusals();
  std::lock_guard guard(r.mutex);
  if (r.named.insert(line).second) {
    r.pending.push_back(line);
    r.any_pending = true;
  }
  return BookFolderRefused(std::move(line));
}

// The folders the walk gave lately, by the path they were asked by, each with the identity it had: one is
// used again, without a walk, while an lstat of its path finds that same folder (a link anywhere on the
// way to another folder, a move or a removal shows as another identity or none). Whatever is done with it
// goes through its checked descriptor, so a swap between the look and the use cannot lead anything
// elsewhere. A few at most, each holding a descriptor.
constexpr std::size_t kKeptFolders = 64;

struct Kept {
  PrivateFolder folder;
  dev_t device = 0;
  ino_t inode = 0;
};

struct KeptFolders {
  std::mutex mutex;
  std::unordered_map<std::string, Kept> by_path;
};

KeptFolders& kept() {
  static KeptFolders instance;
  return instance;
}

std::optional<PrivateFolder> kept_folder(const std::string& dir) {
  auto& k = kept();
  std::lock_guard guard(k.mutex);
  auto it = k.by_path.find(dir);
  if (it == k.by_path.end()) return std::nullopt;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == it->second.device &&
      st.st_ino == it->second.inode)
    return it->second.folder;
  k.by_path.erase(it);
  return std::nullopt;
}

void keep_folder(const std::string& dir, const PrivateFolder& folder) {
  struct stat st{};
  if (::fstat(folder.fd(), &st) != 0) return;
  auto& k = kept();
  std::lock_guard guard(k.mutex);
  if (k.by_path.size() >= kKeptFolders) k.by_path.clear();
  k.by_path[dir] = Kept{folder, st.st_dev, st.st_ino};
}

}  // namespace

PrivateFolder open_book_folder(const std::string& dir, bool create) {
  const std::string path = trelmont::pathx::normalize(dir);
  // The suite root is the part before the last `.ostrane` component; the rest is walked.
  std::size_t cut = std::string::npos;
  for (std::size_t at = path.find("/.ostrane"); at != std::string::npos; at = path.find("/.ostrane", at + 1))
    if (at + 9 == path.size() || path[at + 9] == '/') cut = at;
  std::string base;
  std::string rest;
  if (cut == std::string::npos) {
    base = trelmont::pathx::dirname(path);
    rest = trelmont::pathx::basename(path);
  } else {
    base = cut == 0 ? "/" : path.substr(0, cut);
    rest = path.substr(cut + 1);
  }
  std::vector<std::string> names;
  for (std::size_t from = 0; from <= rest.size();) {
    auto end = rest.find('/', from);
    if (end == std::string::npos) end = rest.size();
    if (end > from) names.emplace_back(rest.substr(from, end - from));
    from = end + 1;
  }
  try {
    return PrivateFolder::open(
        base, names,
        {.create = create, .loose = trelmont::fsx::LooseFolder::Keep, .mode = 0755, .own_records = false});
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    throw refused_as_noted(refused);
  }
}

platform::Task<PrivateFolder> book_folder(std::string dir, bool create) {
  if (auto folder = kept_folder(dir)) {
    // A refusal noted by a blocking caller meanwhile (live/ for a claim) is logged here too.
    if (refusals().any_pending) co_await log_book_folder_refusals();
    co_return std::move(*folder);
  }
  std::exception_ptr failed;
  std::optional<PrivateFolder> folder;
  try {
    folder = co_await platform::run_blocking([&] { return open_book_folder(dir, create); });
  } catch (const BookFolderRefused&) {
    failed = std::current_exception();
  }
  co_await log_book_folder_refusals();
  if (failed) std::rethrow_exception(failed);
  keep_folder(dir, *folder);
  co_return std::move(*folder);
}

platform::Task<trelmont::fsx::LockedFile> lock_in_book_folder(PrivateFolder folder, std::string name,
                                                              trelmont::fsx::LockOptions options) {
  std::exception_ptr failed;
  try {
    co_return co_await trelmont::fsx::LockedFile::acquire_beneath(std::move(folder), std::move(name),
                                                                  options);
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    failed = std::make_exception_ptr(refused_as_noted(refused));
  }
  co_await log_book_folder_refusals();
  std::rethrow_exception(failed);
}

trelmont::fsx::File open_in_book_folder(const PrivateFolder& folder, const std::string& name, int flags,
                                        std::uint32_t mode) {
  try {
    return folder.open_record(name, flags, mode);
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    throw refused_as_noted(refused);
  }
}

std::vector<std::string> take_book_folder_refusals() {
  auto& r = refusals();
  std::lock_guard guard(r.mutex);
  r.any_pending = false;
  return std::exchange(r.pending, {});
}

platform::Task<void> log_book_folder_refusals() {
  for (auto& line : take_book_folder_refusals()) co_await logger().warn(std::move(line));
}

}  // namespace scrivel
