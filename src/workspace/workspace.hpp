#pragma once
// The agent's workspace: the directory holding five Markdown persona files (identity, agents, user,
// routines, memory), which directory that is (named by "agents.defaults.workspace" of tarnwick.json, else the
// working directory), and the block of prompt text rendered from the files and from an extension workspace
// (a "raw" source directory or a maintained "wiki").
//
// Nothing here reports an error: unreadable files read as empty, failed writes and checks are absorbed, so a
// load always yields a snapshot.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace workspace {

struct WorkspaceFile {
  std::string name;
  std::string path;
  std::string content;  // empty when the file cannot be read
  platform::json::value to_json() const;
};

struct WorkspaceSnapshot {
  std::string root;             // as resolved or given, not normalised
  std::string configured_from;  // the configuration file that named the root, "cwd", or the caller's origin
  std::vector<WorkspaceFile> files;
  std::string prompt_context;
  platform::json::value to_json() const;
};

// The workspace of one home and working directory pair; shared by reference, every holder sees the latest
// snapshot.
class WorkspaceRuntime {
 public:
  // Resolves the workspace, loads it once (creating the directory and the missing files) and returns it.
  static platform::Task<std::shared_ptr<WorkspaceRuntime>> create(std::string home, std::string cwd);
  // Resolves the workspace again and replaces the snapshot as a whole.
  platform::Task<void> load();
  const std::string& home() const { return home_; }
  const std::string& cwd() const { return cwd_; }
  const WorkspaceSnapshot& snapshot() const { return snapshot_; }

 private:
  WorkspaceRuntime(std::string home, std::string cwd) : home_(std::move(home)), cwd_(std::move(cwd)) {}
  std::string home_, cwd_;
  WorkspaceSnapshot snapshot_;
};

// The five managed names in managed order: IDENTITY.md, AGENTS.md, USER.md, ROUTINES.md, MEMORY.md.
const std::vector<std::string>& managed_workspace_file_names();
// The default text of a managed file (the root appears in the identity file); empty for any other name.
std::string default_workspace_file_content(const std::string& root, const std::string& name);
std::string workspace_file_path(const std::string& root, const std::string& name);

// Creates the root and every missing managed file with its default text (mode 0644). A file is created only
// where nothing exists, with an exclusive create, so a file written meanwhile is never replaced.
platform::Task<void> ensure_workspace_files(std::string root);
// The five managed files in managed order, each read as UTF-8 (empty when unreadable).
platform::Task<std::vector<WorkspaceFile>> load_workspace_files(std::string root);
platform::Task<WorkspaceSnapshot> load_workspace_snapshot_from_root(std::string root,
                                                                    std::string configured_from);

// ---- configured workspace lookup ----

// The tarnwick.json candidates: the one of cwd's suite, then the one of home's suite when home and cwd
// differ as texts (the same file may be listed twice).
std::vector<std::string> config_paths(const std::string& home, const std::string& cwd);
std::string preferred_config_path(const std::string& cwd);
// "agents.defaults.workspace" trimmed of spaces, tabs, line feeds and carriage returns; none when absent,
// not a string, or blank.
std::optional<std::string> workspace_path_from_json(const platform::json::value& v);
// (root, configured_from): the first candidate that names a workspace, else (cwd, "cwd"). Never fails.
platform::Task<std::pair<std::string, std::string>> configured_workspace(std::string home, std::string cwd);

// ---- prompt context ----

// "Workspace context:" and one section per non-blank file (then the extension description), separated by
// rules; empty when there is nothing to show.
platform::Task<std::string> render_workspace_prompt_context(std::string root,
                                                            std::vector<WorkspaceFile> files);
// The description of a workspace holding "raw" or "wiki"; empty otherwise.
platform::Task<std::string> render_extension_workspace_prompt_context(std::string root);
// The non-blank lines of `text` (trailing blanks removed), at most `max_lines`, then "..." when cut.
std::string excerpt_workspace_text(const std::string& text, int max_lines);

}  // namespace workspace
