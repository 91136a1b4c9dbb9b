#pragma once
// Run workspaces: every run works in a git repository of its own, holding run.json and links to the
// entries of a source workspace, committed at checkpoints.
//
// The directory (derived_workspace_dir), first rule that applies:
//   1. the run's own workspace_dir when it is not blank (kept untrimmed: a prepared run keeps its directory);
//   2. a child run whose parent is in the store with a workspace_dir: <parent dir>/tarnwick-subjobs/<run id>;
//   3. <suite root of the configured workspace, or of ".">/.ostrane/products/tarnwick/jobs/<run id>, which is
//      also the default job store root, so a run id there must not be one of the store's own entry names
//      (InvalidStoreId).
// The source workspace is the parent's workspace_dir (rule 2's parent), else the configured workspace root,
// else ".".
//
// Git runs through internal::git (own process group, outer GIT_DIR and friends removed, no prompts) with
// "-c user.name=<name> -c user.email=<email>" of the workspace git identity ahead of every command; no git
// configuration file is written. Each git command has the git runner's bound of its kind. A checkpoint
// git refuses or fails is recorded in the run's log (checkpoint_run_workspace).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/records.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/spawn/spawn.hpp"

namespace job {

class SystemStore;

// The identity of the commits of run workspaces: a setting, "Tarnwick" <tarnwick@localhost> unless the
// configuration sets another.
struct WorkspaceGitIdentity {
  std::string name = "Tarnwick";
  std::string email = "tarnwick@localhost";
};
WorkspaceGitIdentity& workspace_git_identity();

// What other subsystems contribute to a run workspace: the memory refresh mirrors MEMORY.md
// (job/workspace_memory.hpp).
struct RunWorkspaceServices {
  // Mirrors the workspace's MEMORY.md into the long-term memories before a checkpoint commits.
  std::function<platform::Task<void>(SystemStore&, const JobDefinition&, const JobRun&)> refresh_memory;
};
RunWorkspaceServices& run_workspace_services();

// The trimmed "workspace" string of an object `config`, when it is not blank.
std::optional<std::string> configured_workspace_root(const JobDefinition& definition);
// <suite root of workspace_root>/.ostrane/products/tarnwick/jobs.
std::string run_workspace_root_dir(std::string_view workspace_root);
std::string child_workspace_root_dir(std::string_view parent_workspace_dir);
std::string run_workspace_meta_file(std::string_view workspace_dir);
// The rules above; raises InvalidStoreId for a run id that cannot be a directory name there.
std::string derived_workspace_dir(const SystemStore& store, const JobDefinition& definition,
                                  const JobRun& run);

// Creates the directory with its ancestors; failures ignored.
platform::Task<void> ensure_directory(std::string dir);
// Writes run.json (compact: job_id, run_id, parent_run_id, parent_step_id (null when absent),
// workspace_dir, source_workspace, depth); failures ignored.
platform::Task<void> write_run_workspace_metadata(const JobDefinition& definition, const JobRun& run,
                                                  std::string workspace_dir, std::string source_root);
// "git init" unless ".git" exists (a failing test counts as absent); git's outcome is not examined.
platform::Task<void> initialize_workspace_repo(std::string workspace_dir);

// A git command's outcome: the finished process when git exited 0, else the failure text (git's trimmed
// standard error, or the text of the error that kept git from starting).
struct GitOutcome {
  std::optional<trelmont::spawn::CompletedProcess> process;
  std::string failure;
  bool ok() const { return process.has_value(); }
};
platform::Task<GitOutcome> git_with_local_identity(std::string dir, std::vector<std::string> args);
// Trimmed standard output on success, the failure text otherwise.
platform::Task<std::string> git_stdout(std::string dir, std::vector<std::string> args);
// Whether "git status --porcelain" lists anything; a failed status counts as no changes.
platform::Task<bool> workspace_has_git_changes(std::string dir);

// Commits every change of the run's workspace with `message` ("add -A", then "commit -m") after the memory
// refresh (when the run's definition is known). True once the commit is made. False, doing nothing, when the
// run is unknown, has no workspace_dir or its tree is clean. False too when git add or commit fails (git's
// own failure, or one the git starter refuses, such as a file whose required filter only the repository
// names): the run's log gets a "workspace.checkpoint_failed" event at `now()` (the wall clock when none is
// given), of `step_id`, with the run's status, the message "Workspace checkpoint '<message>' was not
// committed (git <add|commit>): <git's fatal or error line, or the refusal>" and the data {checkpoint,
// workspace_dir, git_command, error (the whole failure text)}; after a failed add no commit is made (it
// would store the tree without the changes under the checkpoint's message). The run goes on.
// Raises what the memory refresh raises, before any git command, and the event's write failure.
platform::Task<bool> checkpoint_run_workspace(SystemStore& store, std::string run_id, std::string message,
                                              std::optional<std::string> step_id = std::nullopt,
                                              std::function<JobTime()> now = {});

// Chooses the directory, creates it, links the source entries (job/source_mounts.hpp; never failing),
// writes run.json, initialises the repository, saves the run with its workspace_dir
// (SystemStore::save_run_if: only while the record on disk, if any, has the status of `run`; otherwise the
// record is left as another process saved it and no checkpoint is made) and commits the first checkpoint
// "tarnwick: initialize workspace". Returns the run with its workspace_dir. Raises what the save or the
// checkpoint raises.
platform::Task<JobRun> prepare_run_workspace(SystemStore& store, JobDefinition definition, JobRun run);

}  // namespace job
