/*
 * Decides which artifact paths count and gathers them from prose, from a task's target pages and
 * from a provider's own result. Every gathered list passes is_provider_result_artifact_path and
 * append_unique, so it holds well-formed paths once each, in the order first met. The coroutines
 * also ask the file system, joining the workspace root on for the lookup only and returning
 * relative paths.
 */
#include "job/provider_task/alignment.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "job/provider_task/text.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

namespace {

using platform::Task;
using platform::utf::trim_blanks;

// Compares whole segments, so "a/../b" is caught while "a..b/c" is not. The last segment has no
// slash after it; end then becomes the size and start passes it, which ends the loop.
bool has_parent_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void append_unique(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

}  // namespace

bool is_provider_result_artifact_path(std::string_view path) {
  auto p = trim_blanks(path);
  // The empty test must come first, since front() and back() need at least one character.
  if (p.empty() || p.front() == '/' || p.find("://") != std::string_view::npos || p.back() == '/')
    return false;
  if (has_parent_segment(p)) return false;
  // Only the last component counts: "wiki/a.md" passes, "notes.d/readme" does not.
  return trelmont::pathx::basename(p).find('.') != std::string_view::npos;
}

// The slash belongs to each prefix, so "wikis/a.md" is refused. A ".." further on is not looked at
// here; is_provider_result_artifact_path covers that.
bool is_provider_result_workspace_artifact(std::string_view path) {
  auto p = trim_blanks(path);
  return p.starts_with("wiki/") || p.starts_with("raw/") || p.starts_with("wardel/");
}

std::vector<std::string> provider_task_artifact_paths_from_line(std::string_view line) {
  std::string text(line);
  for (char& c : text)
    if (std::string_view("`,:;()[]{}").find(c) != std::string_view::npos) c = ' ';
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    auto piece = trim_blanks(std::string_view(text).substr(start, end - start));
    // Strips only the ends, so "wiki/a.md." loses the sentence's period and keeps the one before
    // the extension.
    while (!piece.empty() && std::string_view(".'\"").find(piece.front()) != std::string_view::npos)
      piece.remove_prefix(1);
    while (!piece.empty() && std::string_view(".'\"").find(piece.back()) != std::string_view::npos)
      piece.remove_suffix(1);
    if (!platform::utf::is_blank(piece) && is_provider_result_artifact_path(piece))
      append_unique(out, std::string(piece));
    start = end + 1;
  }
  return out;
}

Task<std::vector<std::string>> provider_task_target_artifacts(std::string workspace_root,
                                                              ProviderTaskSpec spec) {
  std::vector<std::string> out;
  for (const auto& page : spec.target_pages) {
    std::string entry(trim_blanks(page));
    if (entry.empty()) continue;
    if (entry.back() == '/') {
      std::vector<trelmont::fsx::DirectoryEntry> listed;
      try {
        listed = co_await trelmont::fsx::list_directory(trelmont::pathx::join(workspace_root, entry));
      } catch (const std::exception&) {
        // A directory that is missing or cannot be listed adds nothing, and the remaining pages
        // are still handled.
        listed.clear();
      }
      for (const auto& item : listed) {
        if (item.kind != trelmont::fsx::FileKind::Regular) continue;
        std::string candidate = entry + item.name;
        if (is_provider_result_artifact_path(candidate)) append_unique(out, std::move(candidate));
      }
      continue;
    }
    const bool present = co_await trelmont::fsx::exists_quietly(trelmont::pathx::join(workspace_root, entry));
    if (present && is_provider_result_artifact_path(entry)) append_unique(out, std::move(entry));
  }
  co_return out;
}

Task<std::vector<std::string>> provider_task_existing_workspace_artifacts(std::string workspace_root,
                                                                          std::vector<std::string> paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    std::string p(trim_blanks(path));
    // Both text checks run before the lookup, so a path of the wrong shape never reaches the file
    // system.
    if (!is_provider_result_artifact_path(p) || !is_provider_result_workspace_artifact(p)) continue;
    const bool present = co_await trelmont::fsx::exists_quietly(trelmont::pathx::join(workspace_root, p));
    if (present) append_unique(out, std::move(p));
  }
  co_return out;
}

Task<ProviderTaskResult> align_provider_task_result(std::string workspace_root, ProviderTaskSpec spec,
                                                    ProviderTaskResult result) {
  // Replaces whatever task id the provider reported with the one derived from the spec.
  result.task_id = provider_task_result_task_id(spec);
  if (!result.artifacts.empty())
    result.artifacts = co_await provider_task_existing_workspace_artifacts(std::move(workspace_root),
                                                                           std::move(result.artifacts));
  co_return result;
}

}  // namespace job
