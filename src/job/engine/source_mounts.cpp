/*
 * Makes parts of a source workspace visible in a run directory through symbolic links.
 * mount_source_workspace_entries first links a fixed list of workspace entries, then reads the
 * bootstrap hints file for external paths. Each hinted path is checked against protected state
 * directories and hidden home entries, linked under mounted-sources if it passes, and listed in a
 * manifest either way. Mounting is best effort: existing targets are kept, and failed links or
 * directories are passed over without an error.
 */
#include "job/engine/source_mounts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "internal/pino/logger.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/paths.hpp"
#include "job/quietly.hpp"
#include "job/research/dossier.hpp"
#include "job/research/wiki_plan_sources.hpp"
#include "job/store/store.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

constexpr std::string_view kMountedSources = "mounted-sources";
constexpr std::string_view kFollowUpTitle = "local repository follow-up";
constexpr std::string_view kManifestIntro =
    "Tarnwick mounts external source hints here so isolated run worktrees can inspect them without reading "
    "absolute paths directly.";

// One symbolic link; an entry already at `link_path` (a dangling link included) makes it fail. Whether the
// link was made; the callers pass a failure over.
Task<bool> link_quietly(std::string target, std::string link_path) {
  // The lambda may capture by reference because the parameters live in the coroutine frame, which
  // stays alive while this await is pending.
  co_return co_await platform::run_blocking(
      [&] { return ::symlink(target.c_str(), link_path.c_str()) == 0; });
}

// The real path, or the absolute normalised path when it cannot be resolved.
Task<std::string> real_path_or_absolute(std::string path) {
  try {
    // Cancellation is rethrown first; the catch-all below would otherwise turn it into an ordinary
    // fallback path.
    co_return co_await trelmont::fsx::resolve(path);
  } catch (const platform::CancelledError&) {
    throw;
  } catch (...) {
    co_return trelmont::pathx::resolve(path);
  }
}

// Compares whole path components by ending the root with a slash: /a/bc is not inside /a/b, while
// /a/b itself and /a/b/c are. An empty root contains nothing. Both paths must already be
// normalised, since this is only a text comparison.
bool inside(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (path == root) return true;
  std::string prefix(root);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  return path.starts_with(prefix);
}

// A hidden entry directly under the home directory, or anything below one.
bool in_hidden_home_entry(std::string_view path, std::string_view home) {
  // With home /home/u, /home/u/.cfg/x leaves .cfg/x and matches, while /home/u/src/.git leaves
  // src/.git and does not. The home directory itself does not match, and a home of / is excluded.
  if (home.empty() || home == "/" || !inside(path, home) || path.size() <= home.size()) return false;
  std::string_view rest = path.substr(home.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.starts_with('.');
}

// Escapes pipes so a path cannot split its table row: a|b becomes a\|b.
std::string manifest_cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Task<void> log_refused_hint(std::string path) {
  auto logger = internal::pino::logger("job-analysis", internal::pino::Level::Info,
                                       internal::pino::Transport::console());
  co_await logger.warn("source hint not mounted: " + path);
}

}  // namespace

// The parent run's workspace comes first, so a child run sees the files its parent worked on. A
// parent that is absent from the store or has no workspace falls through to the configured root,
// then to the current directory.
std::string source_workspace_dir(const SystemStore& store, const JobDefinition& definition,
                                 const JobRun& run) {
  if (run.parent_run_id)
    if (const JobRun* parent = store.runs.find(*run.parent_run_id); parent && parent->workspace_dir)
      return *parent->workspace_dir;
  if (auto configured = configured_workspace_root(definition)) return *configured;
  return ".";
}

// These entries are linked, not copied, so a write through one in the run directory reaches the
// source workspace.
std::vector<std::string> source_workspace_mount_names() {
  return {"wiki",
          "raw",
          "skills",
          "RESOLVER.md",
          "AGENTS.md",
          "tarnwick.jobs.json",
          std::string(kMountedSources)};
}

Task<void> mount_source_workspace_entries(std::string source_dir, std::string run_dir) {
  // Compares the paths as given; two spellings of one directory are caught after resolving, by the
  // checks in the functions called below.
  if (source_dir == run_dir) co_return;
  std::string source = trelmont::pathx::resolve(source_dir);
  std::string run = trelmont::pathx::resolve(run_dir);
  for (const std::string& name : source_workspace_mount_names())
    co_await create_source_workspace_mount(source, run, name);
  co_await mount_source_hint_followup_entries(source, run);
}

Task<void> create_source_workspace_mount(std::string source_dir, std::string run_dir, std::string name) {
  // The run's own mounted-sources holds its hint links and manifest; the source's is never linked.
  if (name == kMountedSources) co_return;
  std::string source = trelmont::pathx::join(trelmont::pathx::resolve(source_dir), name);
  std::string target = trelmont::pathx::join(trelmont::pathx::resolve(run_dir), name);
  // Source . and its absolute path pass the caller's text comparison but resolve alike here;
  // without this check an entry would be considered for linking onto itself.
  if (source == target) co_return;
  if (!co_await trelmont::fsx::exists_quietly(source)) co_return;
  // An entry the run directory already has wins over the source's.
  if (co_await trelmont::fsx::exists_quietly(target)) co_return;
  co_await link_quietly(source, target);
}

// Drops repeated paths but keeps the order of first appearance, so the manifest has one row for
// each path.
std::vector<std::string> source_hint_followup_paths_from_markdown(std::string_view text) {
  std::vector<std::string> paths;
  for (std::string& path : provider_task_markdown_bullet_section(text, kFollowUpTitle))
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  return paths;
}

Task<std::optional<std::string>> read_bootstrap_source_hints(std::string root) {
  co_return co_await platform::run_blocking(
      [&] { return read_wiki_text_blocking(root, "raw/bootstrap/SOURCE_HINTS.md"); });
}

// No readable hints text gives an empty list, which later means no manifest.
Task<std::vector<std::string>> source_hint_followup_paths(std::string source_dir) {
  const std::optional<std::string> text = co_await read_bootstrap_source_hints(std::move(source_dir));
  if (!text) co_return std::vector<std::string>{};
  co_return source_hint_followup_paths_from_markdown(*text);
}

// Gives the state directory of the suite around each workspace. Both are needed because the source
// and the run may belong to different suites; if they share one, the duplicate is harmless.
std::vector<std::string> protected_source_hint_roots(std::string_view source_dir, std::string_view run_dir) {
  std::vector<std::string> roots;
  for (std::string_view dir : {source_dir, run_dir}) {
    std::string suite = trelmont::ostrane::suite_root_for_workspace_root(trelmont::pathx::resolve(dir));
    roots.push_back(trelmont::ostrane::state_dir(suite));
  }
  return roots;
}

// Decides on the real path, so a link in an innocent place that points into a protected directory
// is refused. Relative and nonexistent paths are refused before any resolving.
Task<bool> source_hint_path_allowed(std::string path, std::vector<std::string> protected_roots) {
  if (!trelmont::pathx::is_absolute(path) || !co_await trelmont::fsx::exists_quietly(path)) co_return false;
  std::string real = co_await real_path_or_absolute(path);
  for (const std::string& root : protected_roots) {
    // Each root is tried in its normalised and its real form. If /s/state links to /data/state, a
    // hint resolving to /data/state/x matches only the second.
    if (inside(real, trelmont::pathx::resolve(root))) co_return false;
    if (inside(real, co_await real_path_or_absolute(root))) co_return false;
  }
  // The home as the rest of the program reads it (HOME, else the password database); a process without a
  // usable one cannot tell a home's dot entry, so nothing is mounted.
  std::string home_dir;
  try {
    home_dir = trelmont::os::home();
  } catch (const trelmont::os::NoHome&) {
    co_return false;
  }
  if (in_hidden_home_entry(real, co_await real_path_or_absolute(home_dir)) ||
      in_hidden_home_entry(real, trelmont::pathx::resolve(home_dir)))
    co_return false;
  co_return true;
}

// Repeats the permission check itself, so it can be called without the manifest step. A second
// call for the same path finds the target present and leaves it.
Task<void> create_external_source_mount(std::string path, std::string run_dir,
                                        std::vector<std::string> protected_roots) {
  if (!co_await source_hint_path_allowed(path, std::move(protected_roots))) co_return;
  std::string run = trelmont::pathx::resolve(run_dir);
  std::string target = trelmont::pathx::join(run, source_hint_mounted_relative_path(path));
  // The link's parent directory must exist before symlink can succeed.
  if (!co_await make_directory_quietly(trelmont::pathx::dirname(target))) co_return;
  if (co_await trelmont::fsx::exists_quietly(target)) co_return;
  co_await link_quietly(path, target);
}

Task<void> mount_source_hint_followup_entries(std::string source_dir, std::string run_dir) {
  if (source_dir == run_dir) co_return;
  std::vector<std::string> lines = {"# Mounted Source Hints",
                                    "",
                                    std::string(kManifestIntro),
                                    "",
                                    "| Original path | Mounted path | Status |",
                                    "| --- | --- | --- |"};
  // Remembers the size with only the intro and table head, so the test after the loop can tell
  // whether any row was added.
  const std::size_t header = lines.size();
  std::vector<std::string> roots = protected_source_hint_roots(source_dir, run_dir);
  for (const std::string& path : co_await source_hint_followup_paths(source_dir)) {
    bool allowed = co_await source_hint_path_allowed(path, roots);
    if (!allowed) co_await log_refused_hint(path);
    // Every hinted path gets a row; a refused one reads missing whichever check turned it down.
    lines.push_back("| `" + manifest_cell(path) + "` | `" +
                    manifest_cell(source_hint_mounted_relative_path(path)) + "` | " +
                    (allowed ? "mounted" : "missing") + " |");
    if (allowed) co_await create_external_source_mount(path, run_dir, roots);
  }
  // Without hints, neither the mounted-sources directory nor a manifest is created.
  if (lines.size() == header) co_return;
  std::string manifest = source_hint_mount_manifest_path(trelmont::pathx::resolve(run_dir));
  // Needed here as well, because when all hints were refused no mount has created the directory.
  if (!co_await make_directory_quietly(trelmont::pathx::dirname(manifest))) co_return;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  // A manifest that cannot be written leaves the links without it.
  co_await write_file_quietly(manifest, std::move(text));
}

// The hash covers the whole path, so /a/docs and /b/docs get different names despite sharing a
// basename, barring a hash collision. The link and its manifest row both derive the name here, so
// it must depend on the path alone.
std::string source_hint_mount_name(std::string_view path) {
  return safe_step_file_segment(trelmont::pathx::basename(path)) + "-" + std::to_string(string_hash(path));
}

std::string source_hint_mounted_relative_path(std::string_view path) {
  return trelmont::pathx::join(kMountedSources, source_hint_mount_name(path));
}

// Sits beside the hint links inside mounted-sources.
std::string source_hint_mount_manifest_path(std::string_view run_dir) {
  return trelmont::pathx::join(trelmont::pathx::join(run_dir, kMountedSources), "MANIFEST.md");
}

}  // namespace job
