#include "scrivel/read_model/source_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <optional>

#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/book_path.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;
namespace pathx = trelmont::pathx;

namespace {

// A source larger than this is inventoried as unreadable rather than read whole into memory.
constexpr std::uint64_t kMaxSourceBytes = trelmont::fsx::bounds::kBookSourceBytes;
// Directory descriptors an inventory keeps open at most.
constexpr std::size_t kMaxOpenDirectories = 64;

struct Source {
  bool exists = false;
  bool link = false;  // a symbolic link (or a path that leaves the book): never followed, never copied
  std::string text;
};

// Blocking: runs on the worker pool. `book` is the descriptor of the book root (none when it cannot be
// opened: nothing is read then).
Source read_source(const trelmont::fsx::Beneath* book, const std::string& book_root,
                   const std::string& path) {
  Source out;
  auto resolved = resolve_book_path(book_root, path);
  auto absolute = scrivel_json_string(resolved, "absolute_path", "");
  struct stat st{};
  if (::lstat(absolute.c_str(), &st) != 0) return out;  // missing, or the check failed
  out.exists = true;
  if (S_ISLNK(st.st_mode) || !json_bool(resolved, "ok", false)) {
    out.link = true;
    return out;
  }
  try {
    if (book == nullptr) return out;
    auto bytes = book->read_regular(scrivel_json_string(resolved, "relative_path", ""), kMaxSourceBytes);
    if (platform::utf::is_valid(bytes)) out.text = std::move(bytes);
  } catch (const std::exception&) {
    out.text.clear();  // unreadable, a directory, too large or leading out of the book: inventoried as empty
  }
  return out;
}

struct Promoted {
  std::string path;
  std::string absolute;
};

Promoted promoted_of(const std::string& book_root, const std::string& package_root,
                     const std::string& safe_command_id, const std::string& source_path) {
  auto path = package_root + "/sources/" + safe_command_id + "/" + source_path;
  auto absolute = pathx::join(book_root, path);
  return {std::move(path), std::move(absolute)};
}

json::object promotion_head(bool promoted, const std::string& source_path, const Promoted& target) {
  return {{"promoted", promoted},
          {"source_path", source_path},
          {"promoted_path", target.path},
          {"promoted_absolute_path", target.absolute}};
}

// Blocking: the promotion record of one source. The copy is written in place through the descriptor of its
// directory, opened beneath the book root (missing directories made 0755), never following a link at the
// copy's name. Copies are not flushed one by one: a power failure may lose the latest copies, never the
// manifest that is written (synced) after them.
// Opened directories of the copies, by book-relative directory, kept for one inventory: the files of a
// directory are written through one descriptor instead of walking the whole path again for each.
using ParentCache = std::map<std::string, trelmont::fsx::Beneath::Parent>;

json::object promote_blocking(const trelmont::fsx::Beneath* book, ParentCache* parents,
                              const std::string& book_root, const std::string& package_root,
                              const std::string& safe_command_id, const std::string& source_path,
                              const std::string& text, bool exists) {
  auto target = promoted_of(book_root, package_root, safe_command_id, source_path);
  auto record = promotion_head(false, source_path, target);
  if (!exists || text.empty()) {
    record["status"] = "missing-source";
    return record;
  }
  try {
    auto resolved = resolve_book_path(book_root, target.path);
    if (!json_bool(resolved, "ok", false))
      throw platform::Failure("path escapes Pagrel root: " + target.path);
    std::optional<trelmont::fsx::Beneath> opened;
    if (book == nullptr) book = &opened.emplace(pathx::normalize(book_root));
    auto relative = scrivel_json_string(resolved, "relative_path", "");
    auto dir = pathx::dirname(relative);
    trelmont::fsx::Beneath::Parent fresh;
    trelmont::fsx::Beneath::Parent* parent = &fresh;
    if (auto found = parents != nullptr ? parents->find(dir) : ParentCache::iterator{};
        parents != nullptr && found != parents->end()) {
      parent = &found->second;
    } else {
      fresh = book->parent(relative, true);
      if (parents != nullptr && parents->size() >= kMaxOpenDirectories) parents->clear();
      if (parents != nullptr) parent = &parents->emplace(dir, std::move(fresh)).first->second;
    }
    parent->name = std::string(pathx::basename(relative));
    auto file = trelmont::fsx::Beneath::open_writable(*parent, target.absolute, O_WRONLY, 0644);
    // Only an earlier copy is truncated: truncating a new, empty file would make ext4 flush it on close.
    struct stat copy{};
    if (::fstat(file.fd(), &copy) != 0) throw platform::OsError(errno, "fstat", target.absolute);
    if (copy.st_size > 0 && ::ftruncate(file.fd(), 0) != 0)
      throw platform::OsError(errno, "truncate", target.absolute);
    trelmont::fsx::sys::write_fully(file.fd(), text);
    trelmont::fsx::sys::close_or_throw(file.release(), target.absolute);
  } catch (const std::exception& e) {
    record["status"] = "failed";
    record["error"] = platform::error_text(e);
    return record;
  }
  record = promotion_head(true, source_path, target);
  record["status"] = "promoted";
  record["size_bytes"] = static_cast<std::int64_t>(platform::utf::utf16_length(text));
  record["sha256_base64"] = runtime_turn_sha256_base64(text);
  return record;
}

json::object inventory_entry(const std::string& book_root, const std::string& path, const Source& source,
                             json::object promotion) {
  auto size = static_cast<std::int64_t>(platform::utf::utf16_length(source.text));
  json::object entry;
  entry["path"] = path;
  entry["absolute_path"] = pathx::join(book_root, path);
  entry["exists"] = source.exists;
  entry["kind"] = "file";
  entry["size_bytes"] = size;
  entry["package_ready"] = source.exists && size > 0;
  entry["sha256_base64"] = source.exists ? runtime_turn_sha256_base64(source.text) : std::string();
  entry["promotion"] = promotion;
  entry["promoted"] = promotion.at("promoted");
  entry["promoted_path"] = promotion.at("promoted_path");
  entry["promoted_absolute_path"] = promotion.at("promoted_absolute_path");
  return entry;
}

}  // namespace

std::string runtime_turn_sha256_base64(std::string_view text) {
  return platform::digest::base64_encode(platform::digest::sha256(text));
}

platform::Task<json::object> runtime_turn_promote_source(std::string book_root, std::string package_root,
                                                         std::string safe_command_id, std::string source_path,
                                                         std::string text, bool exists) {
  co_return co_await platform::run_blocking([&] {
    return promote_blocking(nullptr, nullptr, book_root, package_root, safe_command_id, source_path, text,
                            exists);
  });
}

platform::Task<json::array> runtime_turn_source_inventory(std::string book_root,
                                                          std::vector<std::string> paths,
                                                          std::string package_root,
                                                          std::string safe_command_id) {
  // One trip to the worker pool for the whole inventory, the book root opened once.
  co_return co_await platform::run_blocking([&] {
    std::optional<trelmont::fsx::Beneath> book;
    try {
      book.emplace(pathx::normalize(book_root));
    } catch (const std::exception&) {
      book.reset();  // nothing can be read; every promotion then reports the failure
    }
    const auto* root = book ? &*book : nullptr;
    json::array entries;
    ParentCache parents;
    for (const auto& path : paths) {
      auto source = read_source(root, book_root, path);
      json::object promotion;
      if (source.link) {
        promotion = promotion_head(false, path, promoted_of(book_root, package_root, safe_command_id, path));
        promotion["status"] = "skipped";
      } else {
        promotion = promote_blocking(root, &parents, book_root, package_root, safe_command_id, path,
                                     source.text, source.exists);
      }
      entries.emplace_back(inventory_entry(book_root, path, source, std::move(promotion)));
    }
    return entries;
  });
}

std::int64_t runtime_turn_source_present_count(const json::array& entries) {
  std::int64_t count = 0;
  for (const auto& entry : entries)
    if (json_bool(entry, "package_ready", false)) ++count;
  return count;
}

std::int64_t runtime_turn_source_promoted_count(const json::array& entries) {
  std::int64_t count = 0;
  for (const auto& entry : entries)
    if (json_bool(entry, "promoted", false)) ++count;
  return count;
}

}  // namespace scrivel
