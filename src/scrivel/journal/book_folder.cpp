#include "scrivel/journal/book_folder.hpp"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "scrivel/http/daemon.hpp"
#include "trelmont/fsx/kept_folder.hpp"
#include "trelmont/fsx/project_folder.hpp"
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
}  // namespace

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

namespace {

// The folders the walk gave lately, by the path they were asked by (trelmont::fsx::KeptFolder): one is
// used again, without a walk, while its path still leads to that same folder. A few at most, each holding
// a descriptor.
constexpr std::size_t kKeptFolders = 64;

struct KeptFolders {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<trelmont::fsx::KeptFolder>> by_path;
};

KeptFolders& kept() {
  static KeptFolders instance;
  return instance;
}

// The keeper of the folder `dir`, made (not yet walked) at the first ask. A walk that may make the folder
// is the caller's (book_folder), which keeps what it walked.
std::shared_ptr<trelmont::fsx::KeptFolder> kept_folder(const std::string& dir) {
  auto& k = kept();
  std::lock_guard guard(k.mutex);
  if (auto it = k.by_path.find(dir); it != k.by_path.end()) return it->second;
  if (k.by_path.size() >= kKeptFolders) k.by_path.clear();
  auto keeper =
      std::make_shared<trelmont::fsx::KeptFolder>(dir, [dir] { return open_book_folder(dir, false); });
  k.by_path.emplace(dir, keeper);
  return keeper;
}

}  // namespace

namespace {

trelmont::fsx::PrivateFolderOptions book_folder_options(bool create) {
  return {.create = create, .loose = trelmont::fsx::LooseFolder::Keep, .mode = 0755, .own_records = false};
}

}  // namespace

PrivateFolder open_book_folder(const std::string& dir, bool create) {
  const std::string path = trelmont::pathx::normalize(dir);
  // The suite root is the part before the last `.ostrane` component; the rest is walked.
  auto split = trelmont::fsx::split_at_state_folder(path);
  if (!split) {
    split = {trelmont::pathx::dirname(path), {}};
    if (auto name = trelmont::pathx::basename(path); !name.empty()) split->names.emplace_back(name);
  }
  const std::string& base = split->suite;
  const std::vector<std::string>& names = split->names;
  try {
    return PrivateFolder::open(base, names, book_folder_options(create));
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    throw refused_as_noted(refused);
  }
}

PrivateFolder book_folder_child(const PrivateFolder& folder, const std::string& name, bool create) {
  try {
    return folder.child(name, book_folder_options(create));
  } catch (const trelmont::fsx::RefusedEntry& refused) {
    throw refused_as_noted(refused);
  }
}

platform::Task<PrivateFolder> book_folder(std::string dir, bool create) {
  auto keeper = kept_folder(dir);
  if (auto folder = keeper->kept()) {
    // A refusal noted by a blocking caller meanwhile (live/ for a claim) is logged here too.
    if (refusals().any_pending) co_await log_book_folder_refusals();
    co_return std::move(*folder);
  }
  std::optional<PrivateFolder> folder;
  auto failed = co_await platform::failure_of(
      platform::run_blocking([&] { return open_book_folder(dir, create); }), folder);
  co_await log_book_folder_refusals();
  if (failed) std::rethrow_exception(failed);
  keeper->keep(*folder);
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
