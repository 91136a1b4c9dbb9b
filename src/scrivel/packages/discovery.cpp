/*
 * Turns the tool results of an execution into the list of package files they touched.
 * runtime_turn_package_paths collects the accepted written paths that lie under a package prefix,
 * finds the nearest enclosing module root of each, and lists that module's whole tree, or keeps
 * just the written path when there is no root. Paths stay relative to the book root throughout;
 * the root is joined on only for file system calls. Kind and entrypoint are worked out separately
 * from path text alone, without touching the disk.
 */
#include "scrivel/packages/discovery.hpp"

#include <array>
#include <exception>

#include "scrivel/journal/json.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;
namespace pathx = trelmont::pathx;

namespace {

// Paired with kPackageKinds by index, so an entry added or moved in one array needs the same
// change in the other.
constexpr std::array<std::string_view, 4> kPackagePrefixes = {"tools/", "apps/", "site/generated/",
                                                              "portable/app-tool/"};
constexpr std::array<std::string_view, 4> kPackageKinds = {"tool", "miniapp", "generated-site", "app-tool"};
// Matched against a single directory name at any depth below a module root. The root itself is not
// tested, so a module under portable/app-tool/ can still be listed.
constexpr std::array<std::string_view, 8> kIgnoredDirectories = {
    ".git", ".github", ".githooks", ".rozadeps", "_build", "target", "node_modules", "portable"};

// The written path of an accepted write or edit call, "" for any other record.
std::string written_path(const json::value& record) {
  if (!json_bool(record, "accepted", false)) return "";
  auto tool = scrivel_json_string(record, "tool", "");
  if (tool != "write" && tool != "edit") return "";
  // The path sits at result.metadata.path; when it is absent the result is "", which matches no
  // package prefix and is dropped by the caller.
  auto result = json_object_field_or_empty(record, "result");
  return scrivel_json_string(json_object_field_or_empty(result, "metadata"), "path", "");
}

platform::Task<bool> exists_or_false(std::string path) {
  try {
    co_return co_await trelmont::fsx::exists(std::move(path));
  } catch (const std::exception&) {
    co_return false;
  }
}

}  // namespace

// A literal prefix test on the path as written: "tools/a/run.sh" matches, "./tools/a/run.sh" does
// not.
bool runtime_turn_is_package_path(std::string_view path) {
  for (auto prefix : kPackagePrefixes)
    if (path.starts_with(prefix)) return true;
  return false;
}

bool runtime_turn_string_array_contains(const std::vector<std::string>& items, std::string_view text) {
  for (const auto& item : items)
    if (item == text) return true;
  return false;
}

bool runtime_turn_package_ignored_directory(std::string_view name) {
  for (auto ignored : kIgnoredDirectories)
    if (name == ignored) return true;
  return false;
}

// The first match in list order wins, so the order of paths matters. With tools/a/main and
// tools/a/run.sh the second is returned; with neither file name present it is the first path, and
// an empty list gives "".
std::string runtime_turn_package_entrypoint(const std::vector<std::string>& paths) {
  for (const auto& path : paths)
    if (path.ends_with("/run.sh") || path.ends_with("/index.html")) return path;
  return paths.empty() ? std::string() : paths.front();
}

// For example "apps/x/index.html" matches the prefix at index 1 and yields "miniapp".
std::string runtime_turn_package_kind(std::string_view path) {
  for (std::size_t i = 0; i < kPackagePrefixes.size(); ++i)
    if (path.starts_with(kPackagePrefixes[i])) return std::string(kPackageKinds[i]);
  return "artifact";
}

platform::Task<std::string> runtime_turn_package_module_root(std::string book_root, std::string path) {
  auto current = pathx::dirname(path);
  // Climbs from the file's own directory, so the innermost roza.mod wins. The loop ends before the
  // book root is tested, so a roza.mod there does not make the whole book one module.
  while (!current.empty() && current != ".") {
    if (co_await exists_or_false(pathx::join(pathx::join(book_root, current), "roza.mod"))) co_return current;
    auto parent = pathx::dirname(current);
    // Guards against a path whose dirname is itself, such as "/", which would otherwise loop
    // forever.
    if (parent == current) break;
    current = parent;
  }
  co_return "";
}

platform::Task<std::vector<std::string>> runtime_turn_package_tree_paths(std::string book_root,
                                                                         std::string root) {
  std::vector<std::string> queue{root};
  std::vector<std::string> found;
  // Breadth first, with the queue growing during the walk: an index survives the push_back calls
  // below, where an iterator could be invalidated.
  for (std::size_t position = 0; position < queue.size(); ++position) {
    // A copy, because a push_back below may move the queue's storage while dir is still needed for
    // later entries.
    auto dir = queue[position];
    std::vector<trelmont::fsx::DirectoryEntry> entries;
    try {
      entries = co_await trelmont::fsx::list_directory(pathx::join(book_root, dir));
    } catch (const std::exception&) {
      continue;  // an unlistable directory counts as empty
    }
    for (const auto& entry : entries) {
      auto child = pathx::join(dir, entry.name);
      if (entry.kind == trelmont::fsx::FileKind::Directory) {
        if (!runtime_turn_package_ignored_directory(entry.name)) queue.push_back(std::move(child));
      } else {
        found.push_back(std::move(child));
      }
    }
  }
  co_return found;
}

// The caller keeps the record until the call ends (discovery.hpp).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<std::vector<std::string>> runtime_turn_package_paths(std::string book_root,
                                                                    const json::value& execution) {
  std::vector<std::string> candidates;
  for (const auto& record : json_array_items(execution, "tool_results")) {
    auto path = written_path(record);
    if (!runtime_turn_is_package_path(path)) continue;
    // Keeps first-write order, and a file written and then edited counts once.
    if (!runtime_turn_string_array_contains(candidates, path)) candidates.push_back(std::move(path));
  }
  std::vector<std::string> result;
  std::vector<std::string> seen_roots;
  for (const auto& candidate : candidates) {
    auto root = co_await runtime_turn_package_module_root(book_root, candidate);
    if (root.empty()) {
      // With no module around it the file stands alone, and its neighbours are not listed.
      result.push_back(candidate);
    } else if (!runtime_turn_string_array_contains(seen_roots, root)) {
      // Two written files of one module share a root, so its tree is walked once. Nested modules
      // have different roots and are both walked: files of tools/a/sub also appear under tools/a,
      // and the check on result removes those repeats.
      seen_roots.push_back(root);
      for (auto& path : co_await runtime_turn_package_tree_paths(book_root, root))
        if (!runtime_turn_string_array_contains(result, path)) result.push_back(std::move(path));
    }
  }
  co_return result;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace scrivel
