/*
 * Reads the source files a turn names and describes each as a JSON entry, copying usable text into
 * a package directory under the same book root. The inventory takes the paths one after another:
 * it reads a file on the worker pool, hands the text to the promotion, then merges both outcomes
 * into one entry. Failed reads and writes become field values, so one bad path does not end the
 * list. The two counters work on the finished entries.
 */
#include "cmd/daemon/source_inventory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "cmd/daemon/json.hpp"
#include "cmd/daemon/tools/book_path.hpp"
#include "platform/digest.hpp"
#include "platform/error.hpp"
#include "platform/utf.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace cmd::daemon {

namespace json = platform::json;
namespace pathx = trelmont::pathx;

namespace {

// A source larger than this is inventoried as unreadable rather than read whole into memory.
constexpr std::uint64_t kMaxSourceBytes = 64ull << 20;

// The defaults describe a missing file. A file that exists but yields no usable text has exists
// set and text empty.
struct Source {
  bool exists = false;
  bool link = false;  // a symbolic link (or a path that leaves the book): never followed, never copied
  std::string text;
};

// Blocking: runs on the worker pool.
Source read_source(const std::string& book_root, const std::string& path) {
  Source out;
  auto resolved = scrivel_resolve_book_path(book_root, path);
  auto absolute = scrivel_json_string(resolved, "absolute_path", "");
  struct stat st{};
  // lstat looks at the link itself, where stat would report the link's target.
  if (::lstat(absolute.c_str(), &st) != 0) return out;  // missing, or the check failed
  out.exists = true;
  // Existence is settled first, so a path that fails the resolver's check counts as a link only
  // when something is there; otherwise it is plainly missing.
  if (S_ISLNK(st.st_mode) || !scrivel_json_bool(resolved, "ok", false)) {
    out.link = true;
    return out;
  }
  try {
    trelmont::fsx::Beneath book(pathx::normalize(book_root));
    auto bytes = book.read_regular(scrivel_json_string(resolved, "relative_path", ""), kMaxSourceBytes);
    // Text that is not valid UTF-8 stays empty, so the file is listed as existing but not
    // package-ready.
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

// Package root "pkg", command "c1" and source "notes/a.md" give "pkg/sources/c1/notes/a.md".
Promoted promoted_of(const std::string& book_root, const std::string& package_root,
                     const std::string& safe_command_id, const std::string& source_path) {
  auto path = package_root + "/sources/" + safe_command_id + "/" + source_path;
  // Joined before the return moves path away.
  auto absolute = pathx::join(book_root, path);
  return {std::move(path), std::move(absolute)};
}

// The fields shared by each promotion outcome. The inventory reads three of them with at(), which
// throws on a missing key, so keep them here.
json::object promotion_head(bool promoted, const std::string& source_path, const Promoted& target) {
  return {{"promoted", promoted},
          {"source_path", source_path},
          {"promoted_path", target.path},
          {"promoted_absolute_path", target.absolute}};
}

}  // namespace

std::string scrivel_runtime_turn_sha256_base64(std::string_view text) {
  return platform::digest::base64_encode(platform::digest::sha256(text));
}

// Takes its strings by value, so the coroutine frame owns them across the suspension. The outcome
// is told by status: missing-source, failed or promoted.
platform::Task<json::object> scrivel_runtime_turn_promote_source(std::string book_root,
                                                                 std::string package_root,
                                                                 std::string safe_command_id,
                                                                 std::string source_path, std::string text,
                                                                 bool exists) {
  auto target = promoted_of(book_root, package_root, safe_command_id, source_path);
  auto record = promotion_head(false, source_path, target);
  // Empty text also stands for unreadable or non-UTF-8 files; nothing is written for them.
  if (!exists || text.empty()) {
    record["status"] = "missing-source";
    co_return record;
  }
  std::string error;
  try {
    // The target is resolved like a source, since it is put together from the caller's strings.
    auto resolved = scrivel_resolve_book_path(book_root, target.path);
    if (!scrivel_json_bool(resolved, "ok", false))
      throw platform::Failure("path escapes Pagrel root: " + target.path);
    auto relative = scrivel_json_string(resolved, "relative_path", "");
    // The lambda borrows from this frame, which stays suspended until the write has ended.
    co_await platform::run_blocking([&] {
      trelmont::fsx::Beneath book(pathx::normalize(book_root));
      book.replace_file(relative, text, 0644, true);
    });
  } catch (const std::exception& e) {
    error = platform::error_text(e);
  }
  if (!error.empty()) {
    record["status"] = "failed";
    record["error"] = error;
    co_return record;
  }
  record = promotion_head(true, source_path, target);
  record["status"] = "promoted";
  record["size_bytes"] = static_cast<std::int64_t>(platform::utf::utf16_length(text));
  record["sha256_base64"] = scrivel_runtime_turn_sha256_base64(text);
  co_return record;
}

platform::Task<json::array> scrivel_runtime_turn_source_inventory(std::string book_root,
                                                                  std::vector<std::string> paths,
                                                                  std::string package_root,
                                                                  std::string safe_command_id) {
  json::array entries;
  for (const auto& path : paths) {
    auto absolute = pathx::join(book_root, path);
    Source source;
    try {
      source = co_await platform::run_blocking([&] { return read_source(book_root, path); });
    } catch (const std::exception&) {
      // Whatever read_source did not catch itself, such as a failing resolver, leaves the path
      // listed as missing.
      source = {};
    }
    json::object promotion;
    if (source.link) {
      promotion = promotion_head(false, path, promoted_of(book_root, package_root, safe_command_id, path));
      promotion["status"] = "skipped";
    } else {
      promotion = co_await scrivel_runtime_turn_promote_source(book_root, package_root, safe_command_id, path,
                                                               source.text, source.exists);
    }
    // Counts UTF-16 code units: "é" gives 1, though UTF-8 stores it in 2 bytes.
    auto size = static_cast<std::int64_t>(platform::utf::utf16_length(source.text));
    json::object entry;
    entry["path"] = path;
    entry["absolute_path"] = absolute;
    entry["exists"] = source.exists;
    entry["kind"] = "file";
    entry["size_bytes"] = size;
    entry["package_ready"] = source.exists && size > 0;
    // An existing entry without text carries the digest of empty text; a missing one carries an
    // empty string.
    entry["sha256_base64"] = source.exists ? scrivel_runtime_turn_sha256_base64(source.text) : std::string();
    entry["promotion"] = promotion;
    // Lifted out of the nested record because the promoted count reads the entry's top level.
    entry["promoted"] = promotion.at("promoted");
    entry["promoted_path"] = promotion.at("promoted_path");
    entry["promoted_absolute_path"] = promotion.at("promoted_absolute_path");
    entries.emplace_back(std::move(entry));
  }
  co_return entries;
}

std::int64_t scrivel_runtime_turn_source_present_count(const json::array& entries) {
  std::int64_t count = 0;
  for (const auto& entry : entries)
    if (scrivel_json_bool(entry, "package_ready", false)) ++count;
  return count;
}

// An entry that was ready but whose copy failed is in the present count and not in this one.
std::int64_t scrivel_runtime_turn_source_promoted_count(const json::array& entries) {
  std::int64_t count = 0;
  for (const auto& entry : entries)
    if (scrivel_json_bool(entry, "promoted", false)) ++count;
  return count;
}

}  // namespace cmd::daemon
