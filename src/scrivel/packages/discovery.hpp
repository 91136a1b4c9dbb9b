#pragma once
// Which package files of the book a turn touched: every file an accepted `write` or `edit` call wrote below
// tools/, apps/, site/generated/ or portable/app-tool/, widened to every file of the enclosing module (the
// nearest directory above the file, the book root excluded, that holds an entry named "roza.mod"). Also the
// entry point of such a list and the package kind it gives. Paths are book-relative with "/" separators.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// Case-sensitive prefix test on the path as recorded (no normalisation).
bool runtime_turn_is_package_path(std::string_view path);
bool runtime_turn_string_array_contains(const std::vector<std::string>& items, std::string_view text);
// True for the directory names a module walk does not enter (".git", "target", "node_modules", ...).
bool runtime_turn_package_ignored_directory(std::string_view name);
// The first path ending in "/run.sh" or "/index.html", else the first path, else "".
std::string runtime_turn_package_entrypoint(const std::vector<std::string>& paths);
// "tool", "miniapp", "generated-site", "app-tool" by prefix, else "artifact".
std::string runtime_turn_package_kind(std::string_view path);

// The package paths of an execution record's "tool_results", in discovery order. File-system failures count
// as a missing marker or an empty directory; nothing is raised. The record is read where the caller keeps
// it (it awaits the call in its statement): it holds the turn's prompt, which may be megabytes.
platform::Task<std::vector<std::string>> runtime_turn_package_paths(std::string book_root,
                                                                    const platform::json::value& execution);
// The book-relative module root holding `path`, or "".
platform::Task<std::string> runtime_turn_package_module_root(std::string book_root, std::string path);
// Every non-directory entry below `root`, breadth first, entries of a directory in listing order; links are
// listed, never followed; ignored directories are skipped.
platform::Task<std::vector<std::string>> runtime_turn_package_tree_paths(std::string book_root,
                                                                         std::string root);

}  // namespace scrivel
