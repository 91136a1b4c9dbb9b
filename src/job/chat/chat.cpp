/*
 * Turns a chat message into a job action and builds the replies for looking at and stopping runs.
 * Parsing works on the text alone, while the status, workspace and stop replies first resolve an
 * id to a definition and run from the store. The status and stop paths then compare the job's
 * notify target with the requester before they render or stop anything. A reply that finds no
 * target returns none or the unknown-id text, so nothing is thrown for a mistyped id.
 */
#include "job/chat/chat.hpp"

#include <array>

#include "internal/text/text.hpp"
#include "job/chat/notify_target.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"
#include "job/store/store.hpp"
#include "job/ui/node.hpp"
#include "job/ui/status.hpp"

namespace job {

namespace {

using platform::Task;
using Kind = JobChatAction::Kind;

// Several words may share one kind, which is how aliases are made.
struct CommandWord {
  std::string_view word;
  Kind kind;
};

// Twenty words serve 18 kinds, as "/job-workspace-status" and "/job-runs" are aliases. Words are
// compared whole, so "/plan" cannot swallow "/plan-job" and the order of the rows doesn't matter.
constexpr std::array<CommandWord, 20> kCommandWords{{
    {"/plan", Kind::Plan},
    {"/preview", Kind::Preview},
    {"/plan-job", Kind::PlanJob},
    {"/e2e", Kind::E2e},
    {"/promote", Kind::Promote},
    {"/confirm", Kind::Confirm},
    {"/reject", Kind::Reject},
    {"/revise", Kind::Revise},
    {"/resume", Kind::Resume},
    {"/job-status", Kind::JobStatus},
    {"/job-workspace", Kind::JobWorkspace},
    {"/job-workspace-status", Kind::JobWorkspace},
    {"/jobs", Kind::Jobs},
    {"/job-runs", Kind::Jobs},
    {"/job-stop", Kind::JobStop},
    {"/job-force-stop", Kind::JobForceStop},
    {"/job-notify", Kind::JobNotify},
    {"/remember", Kind::Remember},
    {"/memories", Kind::Memories},
    {"/memory-search", Kind::MemorySearch},
}};

// The stored started_at of a candidate run, 0 when it never started.
JobTime started_or_zero(const JobRun& run) { return run.started_at.value_or(0); }

// Finished runs are left out, so a bare job id does not fall back to its last completed run.
bool is_active_candidate(RunStatus status) {
  return status == RunStatus::Pending || status == RunStatus::Running || status == RunStatus::WaitingForInput;
}

}  // namespace

// "  /plan   a b  " gives ("/plan", "a b"): the outer blanks go first, then those left over after
// the first space. The parts are copied, so they don't depend on the caller's text.
std::pair<std::string, std::string> split_job_chat_command(std::string_view text) {
  const auto trimmed = trim_job_text(text);
  const auto space = trimmed.find(' ');
  if (space == std::string_view::npos) return {std::string(trimmed), std::string()};
  return {std::string(trimmed.substr(0, space)), std::string(trim_job_text(trimmed.substr(space + 1)))};
}

std::optional<std::pair<std::string, std::string>> parse_reply_thread_job_action(std::string_view text) {
  const auto trimmed = trim_job_text(text);
  if (trimmed.empty()) return std::nullopt;
  // The lower-case copy serves only for matching. ASCII lowering keeps every byte in place, so an
  // offset found in it also holds for the original text, from which the guidance is cut with its
  // letter case intact.
  const std::string lowered = internal::text::ascii_lower(trimmed);
  if (lowered == "confirm" || lowered == "/confirm")
    return std::pair<std::string, std::string>{"confirm", ""};
  if (lowered == "reject" || lowered == "/reject") return std::pair<std::string, std::string>{"reject", ""};
  // The skips are the lengths of "revise " and "/revise " with their space. As the end is already
  // trimmed, a bare "revise" has no space left to match and gives none.
  std::size_t skip = 0;
  if (lowered.starts_with("revise "))
    skip = 7;
  else if (lowered.starts_with("/revise "))
    skip = 8;
  else
    return std::nullopt;
  return std::pair<std::string, std::string>{"revise", std::string(trim_job_text(trimmed.substr(skip)))};
}

std::optional<JobChatAction> parse_job_chat_action(std::string_view text, bool is_reply) {
  const auto trimmed = trim_job_text(text);
  if (is_reply) {
    // None here doesn't end the parse: "/confirm p-9" in a reply is no bare word, so it goes on to
    // the command table and keeps its id.
    if (auto reply = parse_reply_thread_job_action(trimmed)) {
      if (reply->first == "confirm") return JobChatAction{Kind::Confirm, ""};
      if (reply->first == "reject") return JobChatAction{Kind::Reject, ""};
      return JobChatAction{Kind::Revise, std::move(reply->second)};
    }
  }
  if (!trimmed.starts_with('/')) return std::nullopt;
  auto [word, argument] = split_job_chat_command(trimmed);
  for (const auto& entry : kCommandWords) {
    if (entry.word != word) continue;
    // These two take no argument, so "/jobs all of them" compares equal to a plain "/jobs".
    if (entry.kind == Kind::Jobs || entry.kind == Kind::Memories) argument.clear();
    return JobChatAction{entry.kind, std::move(argument)};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_revise_args(std::string_view text) {
  const auto trimmed = trim_job_text(text);
  const auto space = trimmed.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string id(trim_job_text(trimmed.substr(0, space)));
  // Only the ends are trimmed, so blanks inside the guidance stay as typed. A tab after the id is
  // no separator: "p-1\tguidance" gives none.
  std::string guidance(trim_job_text(trimmed.substr(space + 1)));
  if (id.empty() || guidance.empty()) return std::nullopt;
  return std::pair{std::move(id), std::move(guidance)};
}

std::optional<StatusTarget> resolve_status_target(const SystemStore& store, std::string_view id,
                                                  const std::optional<std::string>& active_run_id) {
  const auto trimmed = trim_job_text(id);
  if (trimmed.empty()) return std::nullopt;
  // Job ids are tried first, so a run whose id equals a job's id can't be reached by that id.
  if (auto definition = store.get_definition(trimmed)) {
    // An active run named by the caller is taken whatever its status. If the store doesn't have it
    // the answer is none, with no fallback to the scan below.
    if (active_run_id) {
      auto run = store.get_run(*active_run_id);
      if (!run) return std::nullopt;
      return StatusTarget{std::move(*definition), std::move(*run)};
    }
    std::optional<JobRun> best;
    for (auto& run : store.list_runs()) {
      if (run.job_id != trimmed || !is_active_candidate(run.status)) continue;
      // The strict comparison keeps the first of equal starts. With starts 100 and 200 the second
      // wins, and a pending run without a start counts as 0 and loses to both.
      if (!best || started_or_zero(run) > started_or_zero(*best)) best = std::move(run);
    }
    if (!best) return std::nullopt;
    return StatusTarget{std::move(*definition), std::move(*best)};
  }
  if (auto run = store.get_run(trimmed)) {
    // A target needs both halves, so a run whose definition is gone resolves to none.
    auto definition = store.get_definition(run->job_id);
    if (!definition) return std::nullopt;
    return StatusTarget{std::move(*definition), std::move(*run)};
  }
  return std::nullopt;
}

std::optional<std::string> refuse_other_chat(const StatusTarget& target,
                                             const std::optional<JobChatRequester>& requester) {
  // Without a requester there is no chat to compare, so the check is skipped.
  if (!requester) return std::nullopt;
  const auto notify = parse_job_notify_target(target.definition.config);
  if (!notify) return std::nullopt;
  // The same recipient on another channel or account still counts as another chat; all three must
  // agree.
  if (notify->channel_id == requester->channel_id && notify->account_id == requester->account_id &&
      notify->recipient == requester->recipient)
    return std::nullopt;
  // The log may be empty, and calling an empty std::function throws. The requester's details go
  // only to the log, while the reply names just the run.
  if (requester->log)
    requester->log("Refused job request for run " + target.run.id + " of job " + target.definition.id +
                   " from another chat: channel " + requester->channel_id + ", account " +
                   requester->account_id + ", recipient " + requester->recipient);
  return "Job run `" + target.run.id + "` belongs to another chat";
}

// The store is a reference: the chat handlers await each reply in the statement that names the store.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::optional<std::string>> render_job_status_command_reply(SystemStore& store, std::string id,
                                                                 JobTime now, std::string heading,
                                                                 std::optional<std::string> active_run_id,
                                                                 std::optional<JobChatRequester> requester) {
  // The id, heading and requester are parameters by value and live in the coroutine frame across
  // the await; the store is only referenced and must outlive the task.
  auto target = resolve_status_target(store, id, active_run_id);
  if (!target) co_return std::nullopt;
  // Checked before rendering, so a refused chat gets none of the run's details.
  if (auto refusal = refuse_other_chat(*target, requester)) co_return refusal;
  co_return co_await render_status_text(store, std::move(target->definition), std::move(target->run),
                                        std::move(heading), now);
}

Task<std::optional<std::string>> render_job_workspace_command_reply(
    SystemStore& store, std::string id, std::optional<std::string> active_run_id) {
  auto target = resolve_status_target(store, id, active_run_id);
  // None leaves the wording for an unknown id to the caller.
  if (!target) co_return std::nullopt;
  co_return co_await render_run_workspace_status(std::move(target->definition), std::move(target->run));
}

Task<StopOutcome> request_job_stop(SystemStore& store, std::string id, StopRequestFn request_stop, bool force,
                                   std::optional<std::string> active_run_id,
                                   std::optional<JobChatRequester> requester) {
  // The trimmed id also goes into the message, so " zz " is reported as "zz".
  const std::string trimmed(trim_job_text(id));
  auto target = resolve_status_target(store, trimmed, active_run_id);
  if (!target) co_return StopOutcome{false, render_unknown_job_or_run_message(trimmed)};
  // Must come before request_stop, or a refused chat would still stop the run.
  if (auto refusal = refuse_other_chat(*target, requester)) co_return StopOutcome{false, std::move(*refusal)};
  const std::string job_id = target->definition.id;
  // The stop goes by job id even when a run id was given. The function decides which run that
  // means, so the reply names the run it returned and not the one resolved above.
  auto result = co_await request_stop(job_id, force);
  if (auto* run = std::get_if<JobRun>(&result))
    co_return StopOutcome{true, render_job_stop_requested(job_id, run->id, force)};
  co_return StopOutcome{false, std::get<std::string>(std::move(result))};
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

std::string render_job_stop_requested(std::string_view job_id, std::string_view run_id, bool force) {
  return std::string(force ? "Force-stop requested for `" : "Stop requested for `") + std::string(job_id) +
         "` (`" + std::string(run_id) + "`).";
}

std::string render_active_runs(const SystemStore& store, const std::vector<JobRun>& runs) {
  std::vector<ActiveJobSnapshot> rows;
  for (const auto& run : runs) {
    auto definition = store.get_definition(run.job_id);
    // Title, creation time and family come from the definition, so a run without one has no row.
    // Statuses are not filtered here; the caller picks the runs.
    if (!definition) continue;
    ActiveJobSnapshot row;
    row.definition_id = definition->id;
    row.title = definition_display_title(*definition);
    row.created = formatted_timestamp_or_fallback(definition->created_at);
    row.run_id = run.id;
    row.status_text = ui_status_text(run.status);
    row.family = definition_family(*definition);
    row.depth = run.depth;
    row.current_step = current_step_label(store, *definition, run.id);
    rows.push_back(std::move(row));
  }
  return render_active_jobs(rows);
}

std::string render_jobs_command_reply(const SystemStore& store, const std::vector<JobRun>& runs) {
  return render_active_runs(store, runs);
}

std::string render_unknown_job_or_run_message(std::string_view id) {
  return "Unknown job or run id: " + std::string(id);
}

std::string render_unknown_proposal_message(std::string_view action) {
  if (action == "confirm")
    return "Unknown proposal. Use `/confirm <proposal_id>` or reply `confirm` to a proposal message.";
  if (action == "reject")
    return "Unknown proposal. Use `/reject <proposal_id>` or reply `reject` to a proposal message.";
  if (action == "revise")
    return "Unknown proposal. Use `/revise <proposal_id> ...` or reply to a proposal message.";
  return "Unknown proposal.";
}

Task<std::string> render_run_workspace_status(JobDefinition definition, JobRun run) {
  // Returns before git is called, as there is no directory to call it in.
  if (!run.workspace_dir)
    co_return "Job workspace: unavailable for `" + definition.id + "` (`" + run.id + "`).";
  const std::string dir = *run.workspace_dir;
  std::string status = co_await git_stdout(dir, {"status", "--short"});
  std::string commits = co_await git_stdout(dir, {"log", "--oneline", "-n", "3"});
  // Blank output means no changes. A git failure comes back as its own text, which isn't blank, so
  // it is shown and not mistaken for a clean tree.
  if (trim_job_text(status).empty()) status = "clean";
  if (trim_job_text(commits).empty()) commits = "(no commits)";
  co_return "Job workspace: " + definition.id + "\nRun: " + run.id + "\nPath: " + dir + "\nGit status:\n" +
      status + "\nRecent commits:\n" + commits;
}

}  // namespace job
