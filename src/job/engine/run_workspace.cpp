#include "job/engine/run_workspace.hpp"

#include "internal/git/git.hpp"
#include "job/engine/source_mounts.hpp"
#include "job/memory/workspace_memory.hpp"
#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;
using trelmont::pathx::join;

namespace {

std::string_view trim_blank(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The parent run's workspace_dir, when the run names a parent in the store that has one.
std::optional<std::string> parent_workspace_dir(const SystemStore& store, const JobRun& run) {
  if (!run.parent_run_id) return std::nullopt;
  const JobRun* parent = store.runs.find(*run.parent_run_id);
  if (!parent || !parent->workspace_dir) return std::nullopt;
  return parent->workspace_dir;
}

std::string source_workspace_root(const SystemStore& store, const JobDefinition& definition,
                                  const JobRun& run) {
  if (auto parent = parent_workspace_dir(store, run)) return *parent;
  if (auto configured = configured_workspace_root(definition)) return *configured;
  return ".";
}

boost::json::value optional_text(const std::optional<std::string>& text) {
  if (text) return boost::json::string(*text);
  return nullptr;
}

}  // namespace

WorkspaceGitIdentity& workspace_git_identity() {
  static WorkspaceGitIdentity identity;
  return identity;
}

RunWorkspaceServices& run_workspace_services() {
  static RunWorkspaceServices services{.refresh_memory = refresh_run_workspace_memory};
  return services;
}

std::optional<std::string> configured_workspace_root(const JobDefinition& definition) {
  const auto* config = definition.config.if_object();
  if (!config) return std::nullopt;
  const auto* workspace = config->if_contains("workspace");
  if (!workspace || !workspace->is_string()) return std::nullopt;
  std::string_view trimmed = trim_blank(workspace->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string run_workspace_root_dir(std::string_view workspace_root) {
  return tarnwick_jobs_root(workspace_root);
}
std::string child_workspace_root_dir(std::string_view parent_workspace_dir) {
  return join(parent_workspace_dir, "tarnwick-subjobs");
}
std::string run_workspace_meta_file(std::string_view workspace_dir) {
  return join(workspace_dir, "run.json");
}

std::string derived_workspace_dir(const SystemStore& store, const JobDefinition& definition,
                                  const JobRun& run) {
  if (run.workspace_dir && !trim_blank(*run.workspace_dir).empty()) return *run.workspace_dir;
  if (auto parent = parent_workspace_dir(store, run)) {
    check_path_component("run id", run.id);
    return join(child_workspace_root_dir(*parent), run.id);
  }
  check_path_component("run id", run.id, store_root_entry_names());
  return join(run_workspace_root_dir(configured_workspace_root(definition).value_or(".")), run.id);
}

Task<void> ensure_directory(std::string dir) {
  try {
    co_await trelmont::fsx::make_home_aware_directory(std::move(dir));
  } catch (const std::exception&) {
    // Later steps meet a directory that is really missing on their own terms.
  }
}

Task<void> write_run_workspace_metadata(const JobDefinition& definition, const JobRun& run,
                                        std::string workspace_dir, std::string source_root) {
  co_await ensure_directory(workspace_dir);
  boost::json::object meta;
  meta["job_id"] = definition.id;
  meta["run_id"] = run.id;
  meta["parent_run_id"] = optional_text(run.parent_run_id);
  meta["parent_step_id"] = optional_text(run.parent_step_id);
  meta["workspace_dir"] = workspace_dir;
  meta["source_workspace"] = source_root;
  meta["depth"] = run.depth;
  try {
    co_await trelmont::fsx::write_atomic(run_workspace_meta_file(workspace_dir), platform::json::write(meta),
                                         0644);
  } catch (const std::exception&) {
    // The run goes on without its metadata file.
  }
}

Task<void> initialize_workspace_repo(std::string workspace_dir) {
  const bool present = co_await trelmont::fsx::exists_quietly(join(workspace_dir, ".git"));
  if (!present) co_await git_with_local_identity(workspace_dir, {"init"});
}

Task<GitOutcome> git_with_local_identity(std::string dir, std::vector<std::string> args) {
  const auto& identity = workspace_git_identity();
  // The run's own commits change the workspace; its status and log only ask.
  const std::string command = args.empty() ? std::string() : args.front();
  const internal::git::GitKind kind = command == "init" || command == "add" || command == "commit"
                                          ? internal::git::GitKind::Change
                                          : internal::git::GitKind::Query;
  std::vector<std::string> full = {"-c", "user.name=" + identity.name, "-c", "user.email=" + identity.email};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  GitOutcome outcome;
  if (auto failure = co_await platform::failure_of([&]() -> Task<void> {
        internal::git::RunOptions options;
        options.cwd = std::move(dir);
        options.kind = kind;
        auto done = co_await internal::git::run(std::move(full), std::move(options));
        if (done.status == 0)
          outcome.process = std::move(done);
        else
          outcome.failure = std::string(trim_blank(done.stderr));
      }))
    outcome.failure = platform::error_text(failure);
  co_return outcome;
}

Task<std::string> git_stdout(std::string dir, std::vector<std::string> args) {
  GitOutcome outcome = co_await git_with_local_identity(std::move(dir), std::move(args));
  if (outcome.ok()) co_return std::string(trim_blank(outcome.process->stdout));
  co_return outcome.failure;
}

Task<bool> workspace_has_git_changes(std::string dir) {
  GitOutcome outcome = co_await git_with_local_identity(std::move(dir), {"status", "--porcelain"});
  co_return outcome.ok() && !trim_blank(outcome.process->stdout).empty();
}

namespace {

// The line that says why git failed: git's "fatal:" line among its hints and warnings, else its first
// "error:" line, else the text's first line; the message alone of a Failure that kept git from starting.
std::string failure_line(std::string_view text) {
  if (text.starts_with("Failure(") && text.ends_with(")")) text = text.substr(8, text.size() - 9);
  std::optional<std::string_view> first, error;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_blank(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.starts_with("fatal:")) return std::string(line);
    if (!error && line.starts_with("error:")) error = line;
    if (!first) first = line;
  }
  return std::string(error.value_or(first.value_or(text)));
}

}  // namespace

Task<bool> checkpoint_run_workspace(SystemStore& store, std::string run_id, std::string message,
                                    std::optional<std::string> step_id, std::function<JobTime()> now) {
  auto run = store.get_run(run_id);
  if (!run || !run->workspace_dir) co_return false;
  if (auto definition = store.get_definition(run->job_id)) {
    auto& refresh = run_workspace_services().refresh_memory;
    if (refresh) co_await refresh(store, *definition, *run);
  }
  std::string dir = *run->workspace_dir;
  if (!co_await workspace_has_git_changes(dir)) co_return false;
  std::string command = "add";
  GitOutcome outcome = co_await git_with_local_identity(dir, {"add", "-A"});
  // A commit after a failed add would store the tree without the changes under the checkpoint's message.
  if (outcome.ok()) {
    command = "commit";
    outcome = co_await git_with_local_identity(dir, {"commit", "-m", message});
  }
  if (outcome.ok()) co_return true;
  // The checkpoint is not in the workspace's history: the run records that, and goes on.
  const std::string line = failure_line(outcome.failure);
  const JobTime at = now ? now() : job_time_from_epoch_ms(epoch_ms_now());
  co_await store.append_run_event(
      JobRunEvent{run->id, run->job_id, "workspace.checkpoint_failed", at, std::move(step_id), run->status,
                  "Workspace checkpoint '" + message + "' was not committed (git " + command + "): " + line,
                  boost::json::object{{"checkpoint", message},
                                      {"workspace_dir", dir},
                                      {"git_command", command},
                                      {"error", outcome.failure}}});
  co_return false;
}

// The run folders of a workspace (<workspace>/.ostrane/products/tarnwick/jobs) are a project's, which a
// clone may carry as links to anywhere: before a run's folder is made there, they are walked without
// following a link (trelmont::fsx::RefusedEntry for one that is not used).
static Task<void> check_run_folders(std::string workspace, std::string dir) {
  if (!dir.starts_with(run_workspace_root_dir(workspace) + "/")) co_return;
  co_await platform::run_blocking(
      [&] { (void)trelmont::fsx::open_product_folder(workspace, "tarnwick", {"jobs"}, true); });
}

Task<JobRun> prepare_run_workspace(SystemStore& store, JobDefinition definition, JobRun run) {
  std::string source_root = source_workspace_root(store, definition, run);
  std::string dir = derived_workspace_dir(store, definition, run);
  co_await check_run_folders(configured_workspace_root(definition).value_or("."), dir);
  co_await ensure_directory(dir);
  co_await mount_source_workspace_entries(source_root, dir);
  co_await write_run_workspace_metadata(definition, run, dir, source_root);
  co_await initialize_workspace_repo(dir);
  JobRun saved = run;
  saved.workspace_dir = dir;
  // Decided against the record on disk: a caller that prepares the workspace before it holds the run lock
  // (the gateway's attachments of a launched run) may hold an older copy of the run than another process
  // has saved since (its executor prepared, started or ended it); that record is never overwritten with the
  // older copy: not when it says another status, nor when it names another workspace. The run is given with
  // its workspace all the same, its record left to its executor.
  const RunStatus status = run.status;
  if (!co_await store.save_run_if(saved, [status, dir](const std::optional<JobRun>& on_disk) {
        return !on_disk ||
               (on_disk->status == status && (!on_disk->workspace_dir || *on_disk->workspace_dir == dir));
      }))
    co_return saved;
  co_await checkpoint_run_workspace(store, saved.id, "tarnwick: initialize workspace");
  co_return saved;
}

}  // namespace job
