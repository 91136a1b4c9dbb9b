/*
 * Finds the workspace folder, fills it with default instruction files, and renders their text into
 * one prompt context. WorkspaceRuntime asks configured_workspace for the root, then
 * load_workspace_snapshot_from_root creates what is absent, reads the files and renders them, in
 * that order. Most problems with single files end in empty text or the next candidate rather than
 * an error, so one bad file does not keep the rest from loading.
 */
#include "workspace/workspace.hpp"

#include <cerrno>

#include "model/config.hpp"
#include "model/file_fault.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/beneath.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace workspace {

namespace json = platform::json;
using platform::Task;

using trelmont::fsx::exists_quietly;

namespace {

// The text of the file `relative` of the workspace `root`, opened beneath the root: a file that a clone
// carries as a link out of the workspace is not read. Only a regular file within `bound` is read, opened
// without blocking; what else stands there (a FIFO, a device, a file far past the bound, a link out) is said
// once on standard error and passed over. Empty when it is absent or cannot be read.
Task<std::string> read_quietly(std::string root, std::string relative, std::uint64_t bound) {
  // The lambda can capture by reference because root, relative and bound live in this coroutine's
  // frame, which lasts until the awaited call is done.
  co_return co_await platform::run_blocking([&]() -> std::string {
    try {
      return trelmont::fsx::as_text(trelmont::fsx::Beneath(root).read_regular(relative, bound));
    } catch (const std::exception& e) {
      const auto* os = dynamic_cast<const platform::OsError*>(&e);
      // An absent file is an ordinary state and gives empty text without a message; the other
      // failures are reported below and give empty text too.
      if (os != nullptr && os->code() == ENOENT) return {};
      const std::string path = trelmont::pathx::join(root, relative);
      const std::string why = trelmont::fsx::is_outside(e) ? "it leads outside the workspace"
                                                           : trelmont::fsx::bounds::read_failure_text(e);
      model::say_once_per_file(path, path + " is left alone: " + why + "; the agent is not given it");
      return {};
    }
  });
}

// Stands between sections of the prompt context and before each wiki excerpt, so both are divided
// in the same way.
constexpr const char* kRule = "\n\n---\n\n";

}  // namespace

json::value WorkspaceFile::to_json() const {
  json::object o;
  o["name"] = name;
  o["path"] = path;
  o["content"] = content;
  return o;
}

json::value WorkspaceSnapshot::to_json() const {
  json::object o;
  o["root"] = root;
  o["configured_from"] = configured_from;
  json::array a;
  for (const auto& f : files) a.push_back(f.to_json());
  o["files"] = std::move(a);
  o["prompt_context"] = prompt_context;
  return o;
}

// The order here is the order of files in the snapshot and of their sections in the prompt, with
// IDENTITY.md first.
const std::vector<std::string>& managed_workspace_file_names() {
  static const std::vector<std::string> names = {"IDENTITY.md", "AGENTS.md", "USER.md", "ROUTINES.md",
                                                 "MEMORY.md"};
  return names;
}

// Only the IDENTITY.md text includes the root. A name that is not managed gives an empty string,
// so a name added to the managed list needs a branch here or its file is created empty.
std::string default_workspace_file_content(const std::string& root, const std::string& name) {
  if (name == "IDENTITY.md")
    return "# Identity\n\nThis workspace is managed by Tarnwick.\nWorkspace root: " + root;
  if (name == "AGENTS.md")
    return "# Agents\n\nDocument the roles, constraints, and defaults for this workspace.";
  if (name == "USER.md")
    return "# User\n\nRecord durable user preferences and collaboration expectations here.";
  if (name == "ROUTINES.md")
    return "# Routines\n\nDescribe recurring workflows, operating rules, and checklists here.";
  if (name == "MEMORY.md")
    return "# Memory\n\nCapture durable long-term notes that should shape planning and execution.";
  return "";
}

std::string workspace_file_path(const std::string& root, const std::string& name) {
  return trelmont::pathx::join(root, name);
}

// Best effort: a failure to make the folder or a file is dropped and the loop goes on to the next
// name. The folder must come first, since the files are created in it.
Task<void> ensure_workspace_files(std::string root) {
  (void)co_await platform::failure_of(trelmont::fsx::make_home_aware_directory(root));
  for (const auto& name : managed_workspace_file_names()) {
    std::string path = workspace_file_path(root, name);
    // What already exists is kept, so text a user has edited is not replaced by the default.
    if (co_await exists_quietly(path)) continue;
    std::optional<bool> created;
    (void)co_await platform::failure_of(
        trelmont::fsx::create_new_file(path, default_workspace_file_content(root, name), 0644), created);
  }
}

Task<std::vector<WorkspaceFile>> load_workspace_files(std::string root) {
  std::vector<WorkspaceFile> files;
  for (const auto& name : managed_workspace_file_names()) {
    std::string path = workspace_file_path(root, name);
    std::string content = co_await read_quietly(root, name, trelmont::fsx::bounds::kInstructionFileBytes);
    // An entry is added even when the content came back empty, so the list has one entry for each
    // managed name and positions stay fixed.
    files.push_back({name, path, std::move(content)});
  }
  co_return files;
}

// Files are ensured before they are read, so a new workspace shows its default texts in the first
// snapshot. Rendering gets its own copy of files, which is why the list can be moved into the
// result only afterwards.
Task<WorkspaceSnapshot> load_workspace_snapshot_from_root(std::string root, std::string configured_from) {
  co_await ensure_workspace_files(root);
  auto files = co_await load_workspace_files(root);
  std::string context = co_await render_workspace_prompt_context(root, files);
  co_return WorkspaceSnapshot{root, configured_from, std::move(files), std::move(context)};
}

Task<std::shared_ptr<WorkspaceRuntime>> WorkspaceRuntime::create(std::string home, std::string cwd) {
  std::shared_ptr<WorkspaceRuntime> runtime(new WorkspaceRuntime(home, cwd));
  auto [root, from] = co_await configured_workspace(home, cwd);
  // Holds the root and its origin with no files until load replaces the whole snapshot.
  runtime->snapshot_ = {root, from, {}, ""};
  co_await runtime->load();
  co_return runtime;
}

// Resolves the configuration afresh, so a later call can pick up a changed root. The member is
// assigned only once the new snapshot is complete; if loading throws, the previous one stays.
Task<void> WorkspaceRuntime::load() {
  auto [root, from] = co_await configured_workspace(home_, cwd_);
  snapshot_ = co_await load_workspace_snapshot_from_root(root, from);
}

// Order is priority: the file for cwd is tried before the one for home. When both are the same
// folder it is listed once.
std::vector<std::string> config_paths(const std::string& home, const std::string& cwd) {
  std::vector<std::string> out{preferred_config_path(cwd)};
  if (home != cwd) out.push_back(model::tarnwick_root_config_path(home));
  return out;
}

std::string preferred_config_path(const std::string& cwd) { return model::tarnwick_root_config_path(cwd); }

// Follows agents, defaults, workspace; {"agents":{"defaults":{"workspace":"/srv/w"}}} gives
// "/srv/w". A missing key, a value of the wrong type or a blank string gives nullopt, which the
// caller treats as not configured.
std::optional<std::string> workspace_path_from_json(const json::value& v) {
  const json::value* cur = &v;
  for (const char* key : {"agents", "defaults"}) {
    if (!cur->is_object()) return std::nullopt;
    cur = cur->get_object().if_contains(key);
    if (!cur) return std::nullopt;
  }
  if (!cur->is_object()) return std::nullopt;
  const json::value* ws = cur->get_object().if_contains("workspace");
  if (!ws || !ws->is_string()) return std::nullopt;
  std::string t = platform::utf::trimmed(std::string(ws->get_string()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Returns the root and where it came from: the path of the config file, or "cwd" when no file
// names a workspace. With home "/home/u", "~/w" becomes "/home/u/w"; the slash is kept from the
// text. Other values, relative ones included, are returned unchanged.
Task<std::pair<std::string, std::string>> configured_workspace(std::string home, std::string cwd) {
  for (const auto& path : config_paths(home, cwd)) {
    if (!co_await exists_quietly(path)) continue;
    std::optional<json::value> parsed;
    // A file that cannot be read or parsed is passed over in favour of the next. Getting past this
    // condition means parsed was set, which the dereference below relies on.
    if (co_await platform::failure_of([&]() -> Task<void> {
          parsed = json::parse_settings(
              co_await trelmont::fsx::read_product_file(path, trelmont::fsx::bounds::kSettingsFileBytes));
        }))
      continue;
    // "~/..." names a folder beneath the home (how a home whose path is not UTF-8 is written in JSON).
    if (auto root = workspace_path_from_json(*parsed))
      co_return std::pair{root->starts_with("~/") ? home + root->substr(1) : *root, path};
  }
  co_return std::pair{cwd, std::string("cwd")};
}

Task<std::string> render_workspace_prompt_context(std::string root, std::vector<WorkspaceFile> files) {
  std::vector<std::string> sections;
  for (const auto& f : files) {
    if (platform::utf::is_blank(f.content)) continue;
    sections.push_back("Workspace file `" + f.name + "`\n\n" + f.content);
  }
  std::string ext = co_await render_extension_workspace_prompt_context(root);
  if (!platform::utf::is_blank(ext)) sections.push_back(ext);
  // With no section there is no heading either, so callers can test for an empty string.
  if (sections.empty()) co_return std::string();
  std::string out = "Workspace context:\n\n";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += kRule;
    out += sections[i];
  }
  co_return out;
}

// A raw or a wiki folder under the root is enough to count as an extension workspace; with
// neither, the result is empty and adds no section.
Task<std::string> render_extension_workspace_prompt_context(std::string root) {
  using trelmont::pathx::join;
  std::string raw = join(root, "raw"), wiki = join(root, "wiki");
  bool has_raw = co_await exists_quietly(raw);
  bool has_wiki = co_await exists_quietly(wiki);
  if (!has_raw && !has_wiki) co_return std::string();
  std::vector<std::string> lines, excerpts;
  if (has_raw) lines.push_back("- raw source directory: " + raw);
  if (has_wiki) lines.push_back("- maintained wiki directory: " + wiki);
  struct Page {
    const char* file;
    const char* label;
    const char* heading;
    int max;
  };
  // Without a wiki folder the paths in this loop and the next do not exist, so no separate check
  // of has_wiki is needed.
  for (const Page& p : {Page{"index.md", "- wiki index file: ", "Wiki index excerpt", 18},
                        Page{"log.md", "- wiki log file: ", "Wiki log excerpt", 12}}) {
    std::string path = join(wiki, p.file);
    if (!co_await exists_quietly(path)) continue;
    // The page is listed as soon as it exists; the excerpt is added only if reading it gives text
    // that is not blank.
    lines.push_back(p.label + path);
    std::string text =
        co_await read_quietly(root, std::string("wiki/") + p.file, trelmont::fsx::bounds::kDossierFileBytes);
    if (!platform::utf::is_blank(text))
      excerpts.push_back(std::string(p.heading) + "\n\n" + excerpt_workspace_text(text, p.max));
  }
  // These folders are only announced by path; their contents are not read into the prompt.
  for (const char* sub : {"entities", "concepts", "synthesis", "queries", "sources"}) {
    std::string path = join(wiki, sub);
    if (co_await exists_quietly(path))
      lines.push_back(std::string("- wiki/") + sub + "/ available at: " + path);
  }
  std::string out = "Extension workspace detected:\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  for (const auto& e : excerpts) out += kRule + e;
  co_return out;
}

// Keeps the first max_lines lines that are not blank, with trailing blanks cut; blank lines do not
// count. "a\n\nb \nc" with a limit of 2 gives "a\nb\n...", the dots showing that c was left out.
std::string excerpt_workspace_text(const std::string& text, int max_lines) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  // After a final newline start equals the text size. That last pass yields an empty piece, which
  // is dropped, and ends at the break.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!piece.empty() && platform::utf::is_blank_char(piece.back())) piece.pop_back();
    if (!platform::utf::is_blank(piece)) kept.push_back(piece);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  // A negative limit counts as 0. Text that has lines then shrinks to "..." alone, without a
  // leading newline.
  std::size_t n = std::min<std::size_t>(kept.size(), static_cast<std::size_t>(std::max(max_lines, 0)));
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  if (kept.size() > n) out += (n ? "\n" : "") + std::string("...");
  return out;
}

}  // namespace workspace
