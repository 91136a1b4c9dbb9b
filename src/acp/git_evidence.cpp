/*
 * Collects git evidence around a backend run, turns it into a patch receipt and, where the
 * metadata's git policy asks for it, commits the files a repair owns. Queries and changes go
 * through one helper that runs git, and a failed query mostly becomes an empty text or list, so a
 * directory outside a repository still gets a receipt. Settings are looked up through nested
 * metadata objects by one shared walk. For a repair, the status taken before the backend ran
 * decides which stray edits may be undone, and the commit has to come before the final head and
 * status are read for the receipt.
 */
#include "acp/git_evidence.hpp"

#include <algorithm>

#include "internal/git/git.hpp"

namespace acp {

namespace json = boost::json;
using platform::Task;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Compares whole segments, so "a/.." and ".." match but "a..b" does not. The <= lets the last
// segment be examined; start then becomes size + 1 and the loop ends.
bool has_dotdot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Runs git to its end; none when it cannot be started.
Task<std::optional<trelmont::spawn::CompletedProcess>> run_git(
    std::string cwd, std::vector<std::string> args,
    internal::git::GitKind kind = internal::git::GitKind::Query) {
  // Query is the default kind; the callers that write to the index, the working tree or the
  // history pass Change.
  internal::git::RunOptions options;
  options.cwd = std::move(cwd);
  options.kind = kind;
  // A cancel of the caller passes through; a git that cannot start gives no result.
  std::optional<trelmont::spawn::CompletedProcess> done;
  (void)co_await platform::failure_of(internal::git::run(std::move(args), options), done);
  // A git that ran and failed is still returned, with its status, so callers must check the status
  // as well as the presence of a result.
  co_return done;
}

// A blank head means that it could not be read, so it never counts as a difference: neither a
// commit nor a changed file is claimed from an unknown base.
bool heads_differ(std::string_view base, std::string_view final_head) {
  return !is_blank(base) && !is_blank(final_head) && base != final_head;
}

}  // namespace

Task<std::optional<std::string>> acp_git_stdout(std::string cwd, std::vector<std::string> args) {
  auto done = co_await run_git(std::move(cwd), std::move(args));
  if (!done || done->status != 0) co_return std::nullopt;
  // Trims the output as a whole, which also removes the leading blank of a first status line: " M
  // a.txt" becomes "M a.txt". acp_changed_file_from_status_line accepts both forms.
  co_return trim_text(done->stdout);
}

// Empty outside a repository and also in one without commits, where rev-parse exits non-zero.
Task<std::string> acp_git_head(std::string cwd) {
  co_return (co_await acp_git_stdout(std::move(cwd), {"rev-parse", "HEAD"})).value_or("");
}

// Lists untracked files one by one instead of by directory, so they can be compared with target
// paths. Empty stands for a clean tree and for a failed git alike.
Task<std::string> acp_git_status(std::string cwd) {
  co_return (co_await acp_git_stdout(std::move(cwd), {"status", "--short", "--untracked-files=all"}))
      .value_or("");
}

// Without further arguments, git diff compares the working tree with the index, so staged or
// committed changes are not examined. "unavailable" means that git gave no result; any non-zero
// status counts as "failed".
Task<std::string> acp_git_diff_check_status(std::string cwd) {
  auto done = co_await run_git(std::move(cwd), {"diff", "--check"});
  if (!done) co_return "unavailable";
  co_return done->status == 0 ? "passed" : "failed";
}

// log -1 reads the current HEAD, so this belongs after final_head was taken and before HEAD moves
// again. After several commits, the subject is that of the newest.
Task<std::string> acp_git_commit_message(std::string cwd, std::string base_head, std::string final_head) {
  if (!heads_differ(base_head, final_head)) co_return "";
  co_return (co_await acp_git_stdout(std::move(cwd), {"log", "-1", "--pretty=%s"})).value_or("");
}

// Lists the net difference between the two commits: a file changed and then changed back is not
// included. Equal or unknown heads and a failed git all give an empty list.
Task<std::vector<std::string>> acp_changed_files_between_heads(std::string cwd, std::string base_head,
                                                               std::string final_head) {
  std::vector<std::string> out;
  if (!heads_differ(base_head, final_head)) co_return out;
  auto text = co_await acp_git_stdout(std::move(cwd), {"diff", "--name-only", base_head, final_head});
  if (!text) co_return out;
  std::size_t start = 0;
  // The text was trimmed and has no final newline, so the last line ends at size; <= also lets an
  // empty text pass through once, where its blank line is dropped.
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = trim_text(std::string_view(*text).substr(start, end - start));
    if (!line.empty()) out.push_back(std::move(line));
    start = end + 1;
  }
  co_return out;
}

// A short status line has two state letters, a blank and the path, but the first line may have
// lost its leading blank to trimming. " M a.txt" has a blank at index 2, so the path starts at 3;
// "M a.txt" has it at index 1, so the path starts at 2. A rename is returned whole, as "old ->
// new".
std::optional<std::string> acp_changed_file_from_status_line(std::string_view line) {
  if (is_blank(line)) return std::nullopt;
  if (line.size() <= 2) return std::nullopt;
  std::size_t start;
  if (line[2] == ' ')
    start = 3;
  else if (line[1] == ' ')
    start = 2;
  else if (line.size() == 3)
    return std::nullopt;
  else
    start = 3;
  return trim_text(line.substr(start));
}

// Keeps git's order and does not remove duplicates; the filters further down do that.
std::vector<std::string> acp_changed_files_from_status(std::string_view status) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= status.size()) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    auto path = acp_changed_file_from_status_line(status.substr(start, end - start));
    if (path && !is_blank(*path)) out.push_back(std::move(*path));
    start = end + 1;
  }
  return out;
}

std::string acp_patch_receipt_commit_status(std::string_view base_head, std::string_view final_head,
                                            const std::vector<std::string>& changed_files) {
  // Tested before the heads: a moved HEAD with no changed files to show for it is reported as
  // skipped, not as committed.
  if (changed_files.empty()) return "skipped_no_change";
  if (heads_differ(base_head, final_head)) return "committed";
  return "ready_to_commit";
}

// The order matters. A failed backend is blocked even if it changed nothing, and an empty file
// list is settled before the diff check counts, so a run outside a repository ends as "no_change".
// An edit left uncommitted is blocked.
std::string acp_patch_receipt_result_decision(const trelmont::spawn::CompletedProcess& backend,
                                              const std::vector<std::string>& changed_files,
                                              std::string_view diff_check_status,
                                              std::string_view commit_status) {
  if (backend.status != 0) return "blocked";
  if (changed_files.empty()) return "no_change";
  if (diff_check_status == "passed" && commit_status == "committed") return "accepted";
  return "blocked";
}

Task<json::object> acp_patch_receipt(AcpLaunchPlan plan, AcpRunRequest request,
                                     trelmont::spawn::CompletedProcess backend, std::string base_head,
                                     std::string base_status, std::string final_head,
                                     std::string final_status) {
  auto changed = co_await acp_changed_files_between_heads(plan.cwd, base_head, final_head);
  // The status is a fallback for runs that committed no file change. When the commits do show
  // files, leftovers in the working tree appear in final_status but not in changed_files.
  if (changed.empty()) changed = acp_changed_files_from_status(final_status);
  std::string commit_status = acp_patch_receipt_commit_status(base_head, final_head, changed);
  json::value metadata = request.metadata.value_or(json::object{});
  std::string diff_check = co_await acp_git_diff_check_status(plan.cwd);
  std::string decision = acp_patch_receipt_result_decision(backend, changed, diff_check, commit_status);
  auto message = acp_json_string_field_with_step_metadata(metadata, "commit_message");
  std::string subject = co_await acp_git_commit_message(plan.cwd, base_head, final_head);

  // Fields are kept in insertion order, and the tests compare that order, so a new field's
  // position matters too.
  json::object r;
  r["contract"] = kPatchReceiptContract;
  r["criterion_id"] = acp_json_string_field_with_step_metadata(metadata, "criterion_id").value_or("");
  r["source_root"] = plan.cwd;
  r["execution_mode"] = "acp";
  r["execution_target"] = plan.target_id;
  r["run_id"] = acp_json_string_field_with_step_metadata(metadata, "job_run_id").value_or("");
  r["acp_run_id"] = request.run_id.value_or("");
  r["base_head"] = base_head;
  r["base_status"] = base_status;
  r["final_head"] = final_head;
  r["final_status"] = final_status;
  json::array files;
  for (const auto& f : changed) files.emplace_back(f);
  r["changed_files"] = std::move(files);
  r["validation_commands"] = acp_json_array_field(metadata, "required_validation_commands");
  r["diff_check_status"] = diff_check;
  r["commit_status"] = commit_status;
  // Empty unless the status is "committed", so an uncommitted edit does not pass off the unchanged
  // head as its commit.
  r["commit_sha"] = commit_status == "committed" ? final_head : std::string();
  // A commit_message in the metadata wins over the subject read from git and is copied untrimmed,
  // even when nothing was committed.
  r["commit_message"] = message ? *message : subject;
  r["push_status"] = "not_pushed_by_policy";
  r["result_decision"] = decision;
  co_return r;
}

// ---- metadata readers ----

std::optional<json::value> acp_json_field_with_step_metadata(const json::value& v, std::string_view key) {
  // Goes down one path without backtracking: the key at this level, else into step_metadata, else
  // into metadata. With {"step_metadata": {"y": 1}, "metadata": {"x": 2}}, a search for x enters
  // step_metadata and finds nothing. The first hit ends the search whatever its type, and a level
  // that is not an object ends it too.
  const json::value* level = &v;
  while (level->is_object()) {
    const json::object& o = level->as_object();
    if (const json::value* found = o.if_contains(key)) return *found;
    if (const json::value* step = o.if_contains("step_metadata"))
      level = step;
    else if (const json::value* meta = o.if_contains("metadata"))
      level = meta;
    else
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> acp_json_string_field(const json::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::value* s = v.as_object().if_contains(key);
  if (!s || !s->is_string()) return std::nullopt;
  return std::string(s->as_string());
}

// A key of another type at the top level hides a nested string, because the walk stops at it:
// criterion_id 5 above a nested "x" gives no value.
std::optional<std::string> acp_json_string_field_with_step_metadata(const json::value& v,
                                                                    std::string_view key) {
  if (auto top = acp_json_string_field(v, key)) return top;
  auto found = acp_json_field_with_step_metadata(v, key);
  if (found && found->is_string()) return std::string(found->as_string());
  return std::nullopt;
}

std::optional<bool> acp_json_bool_field_with_step_metadata(const json::value& v, std::string_view key) {
  auto found = acp_json_field_with_step_metadata(v, key);
  if (found && found->is_bool()) return found->as_bool();
  return std::nullopt;
}

// Elements are copied whatever their type, and a missing or non-array value gives an empty array.
json::array acp_json_array_field(const json::value& v, std::string_view key) {
  auto found = acp_json_field_with_step_metadata(v, key);
  if (found && found->is_array()) return found->as_array();
  return {};
}

// Drops elements that are not strings instead of rejecting the list.
std::vector<std::string> acp_json_string_array_values(const json::value& v, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& e : acp_json_array_field(v, key))
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

bool acp_git_policy_commit_after_validation(const json::value& metadata) {
  auto policy = acp_json_field_with_step_metadata(metadata, "git_policy");
  if (!policy) return false;
  // An absent flag compares unequal to true, so commits happen only on an explicit boolean true.
  // The same walk is used inside the policy object.
  return acp_json_bool_field_with_step_metadata(*policy, "commit_after_validation") == true;
}

// Works on text alone and does not look at the disk, so the file need not exist. source_root is
// expected without a final slash: with root "r", "r/a" becomes "a".
std::optional<std::string> acp_source_relative_target_file(std::string_view source_root,
                                                           std::string_view entry) {
  std::string trimmed = trim_text(entry);
  if (trimmed.empty()) return std::nullopt;
  std::string prefix = std::string(source_root) + "/";
  std::string candidate;
  if (trimmed.starts_with(prefix)) {
    candidate = trimmed.substr(prefix.size());
  } else {
    // An absolute path that did not start with the root lies elsewhere and is refused.
    if (trimmed.front() == '/') return std::nullopt;
    candidate = trimmed;
  }
  // A ".." segment anywhere (also "a/.." or ".." alone) could leave the root.
  if (candidate.find("../") != std::string::npos || has_dotdot_segment(candidate)) return std::nullopt;
  return candidate;
}

std::vector<std::string> acp_source_relative_target_files(std::string_view source_root,
                                                          const json::value& metadata) {
  std::vector<std::string> out;
  for (const auto& entry : acp_json_string_array_values(metadata, "target_files")) {
    auto path = acp_source_relative_target_file(source_root, entry);
    // Keeps the first occurrence, so "r/a" followed by "a" gives a single entry.
    if (path && !contains(out, *path)) out.push_back(std::move(*path));
  }
  return out;
}

// ---- repair commit ----

std::vector<std::string> acp_filter_new_non_target_files(const std::vector<std::string>& before,
                                                         const std::vector<std::string>& after,
                                                         const std::vector<std::string>& targets) {
  // Picks what became dirty during the run and is no target. With before {other}, after {other,
  // staged, target} and targets {target}, the result is {staged}. Leaving out everything in before
  // protects edits that were there when the run began.
  std::vector<std::string> out;
  for (const auto& p : after)
    if (!contains(before, p) && !contains(targets, p) && !contains(out, p)) out.push_back(p);
  return out;
}

// Leaves out targets the agent did not touch; git add would fail as a whole on a target path that
// does not exist.
std::vector<std::string> acp_filter_changed_target_files(const std::vector<std::string>& changed,
                                                         const std::vector<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& p : changed)
    if (contains(targets, p) && !contains(out, p)) out.push_back(p);
  return out;
}

// Without --staged, restore resets just the working copy, so what the agent staged stays in the
// index. Each path gets its own command because an untracked one makes git fail, and in a shared
// command that would keep the others from being restored. Results are ignored for the same reason.
Task<void> acp_restore_tracked_files(std::string cwd, std::vector<std::string> paths) {
  // The repair's own changes: the user's filters run, none the repository names.
  for (const auto& path : paths)
    co_await run_git(cwd, {"restore", "--source=HEAD", "--", path}, internal::git::GitKind::Change);
}

std::string acp_repair_commit_message(const json::value& metadata) {
  auto message = acp_json_string_field_with_step_metadata(metadata, "commit_message");
  if (message && !is_blank(*message)) return trim_text(*message);
  return "Repair " + acp_json_string_field_with_step_metadata(metadata, "criterion_id").value_or("repair") +
         " through ACP";
}

// The add comes first because a commit limited to paths accepts only files git already knows, and
// a target may be new. False covers an empty list as well as a failure of either command; if the
// commit fails, the paths stay staged.
Task<bool> acp_git_add_and_commit(std::string cwd, std::vector<std::string> paths, std::string message) {
  if (paths.empty()) co_return false;
  std::vector<std::string> add{"add", "--"};
  add.insert(add.end(), paths.begin(), paths.end());
  auto added = co_await run_git(cwd, std::move(add), internal::git::GitKind::Change);
  if (!added || added->status != 0) co_return false;
  // The -c options set the identity for this one command and leave the repository's configuration
  // as it is.
  std::vector<std::string> commit{"-c",     "user.name=" + std::string(kRepairCommitterName),
                                  "-c",     "user.email=" + std::string(kRepairCommitterEmail),
                                  "commit", "-m",
                                  message,  "--"};
  // Naming the paths makes git commit those files alone, so anything else already in the index
  // stays staged and outside the commit.
  commit.insert(commit.end(), paths.begin(), paths.end());
  auto committed = co_await run_git(cwd, std::move(commit), internal::git::GitKind::Change);
  co_return committed && committed->status == 0;
}

// base_status has to be taken before the backend starts; a later one would already hold the
// agent's strays, and they would be kept as earlier edits.
Task<void> acp_commit_repair_owned_files_after_validation(AcpLaunchPlan plan,
                                                          trelmont::spawn::CompletedProcess backend,
                                                          json::value metadata, std::string base_status) {
  if (backend.status != 0) co_return;
  if (!acp_git_policy_commit_after_validation(metadata)) co_return;
  auto targets = acp_source_relative_target_files(plan.cwd, metadata);
  if (targets.empty()) co_return;
  auto before = acp_changed_files_from_status(base_status);
  // At this point the status still shows everything the agent left, which is needed to tell its
  // strays from earlier edits.
  auto after = acp_changed_files_from_status(co_await acp_git_status(plan.cwd));
  auto strays = acp_filter_new_non_target_files(before, after, targets);
  co_await acp_restore_tracked_files(plan.cwd, strays);
  // Runs after the restore, so whitespace errors in undone strays do not count, and before the
  // add, because staged changes would no longer appear in this diff. Edits from before the run are
  // still part of it.
  if (co_await acp_git_diff_check_status(plan.cwd) != "passed") co_return;
  // The status is read again because the restore has changed the tree. If no target was modified,
  // the list is empty and acp_git_add_and_commit returns without calling git.
  auto owned = acp_filter_changed_target_files(
      acp_changed_files_from_status(co_await acp_git_status(plan.cwd)), targets);
  co_await acp_git_add_and_commit(plan.cwd, owned, acp_repair_commit_message(metadata));
}

}  // namespace acp
