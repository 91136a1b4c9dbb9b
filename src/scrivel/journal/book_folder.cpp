#include "scrivel/journal/book_folder.hpp"

#include <mutex>
#include <optional>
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
  if (r.named.insert(line).second) r.pending.push_back(line);
  return BookFolderRefused(std::move(line));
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
  std::exception_ptr failed;
  std::optional<PrivateFolder> folder;
  try {
    folder = co_await platform::run_blocking([&] { return open_book_folder(dir, create); });
  } catch (const BookFolderRefused&) {
    failed = std::current_exception();
  }
  co_await log_book_folder_refusals();
  if (failed) std::rethrow_exception(failed);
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
  return std::exchange(r.pending, {});
}

platform::Task<void> log_book_folder_refusals() {
  for (auto& line : take_book_folder_refusals()) co_await logger().warn(std::move(line));
}

}  // namespace scrivel
