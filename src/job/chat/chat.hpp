#pragma once
// The job chat front end: the grammar of the job chat commands, the dispatch of a parsed command to the
// caller's handlers, and the replies of the commands that inspect and control runs ("/job-status",
// "/job-workspace", "/jobs", "/job-stop", "/job-force-stop").
//
// A chat front end (the gateway) uses it like this:
//   auto action = job::parse_job_chat_action(message.text, message.reply_to.has_value());
//   if (!action) ...route the message elsewhere...;
//   auto reply = co_await job::dispatch_job_chat_action<Reply>(action, handlers);
// where each handler builds its reply text from the builders below (and job_chat_texts.hpp,
// job_status.hpp) and wraps it in the caller's reply type.
//
// Texts: lines joined with a single line feed, no trailing line feed; ids between backquotes. Trimming
// removes space, tab, LF and CR at both ends only; a command word is split from its argument at the first
// space (U+0020) only and matches exactly, letter case included.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

// ---- grammar ----

// One parsed job chat command; the kinds in this order (the order is the case index, 0 to 17).
struct JobChatAction {
  enum class Kind : std::uint8_t {
    Plan,
    Preview,
    PlanJob,
    E2e,
    Promote,
    Confirm,
    Reject,
    Revise,
    Resume,
    JobStatus,
    JobWorkspace,
    Jobs,
    JobStop,
    JobForceStop,
    JobNotify,
    Remember,
    Memories,
    MemorySearch
  };
  Kind kind = Kind::Plan;
  // The command's argument; always empty for Jobs and Memories. An empty Confirm or Reject argument stands
  // for the proposal of the message replied to.
  std::string argument;
  friend bool operator==(const JobChatAction&, const JobChatAction&) = default;
};

// The action of a trimmed message text. With `is_reply` (the message replies to another one) the bare
// words confirm, reject and "revise <args>" count as well (ASCII case ignored); otherwise only a text
// starting with a command word of the table counts. None: not a job command.
std::optional<JobChatAction> parse_job_chat_action(std::string_view text, bool is_reply);
// The trimmed text split at its first space: (command word, trimmed argument); no space: (text, "").
std::pair<std::string, std::string> split_job_chat_command(std::string_view text);
// ("confirm", ""), ("reject", "") or ("revise", argument as written) of a reply text, or none.
std::optional<std::pair<std::string, std::string>> parse_reply_thread_job_action(std::string_view text);
// (proposal id, guidance): the first word and the rest, both non-empty; none otherwise.
std::optional<std::pair<std::string, std::string>> parse_revise_args(std::string_view text);

// ---- dispatch ----

// The handlers of the 17 positions; each produces the caller's reply (or raises). The stop handler serves
// JobStop (force off) and JobForceStop (force on).
template <class Reply>
struct JobChatHandlers {
  using Text = std::function<platform::Task<Reply>(std::string)>;
  using Plain = std::function<platform::Task<Reply>()>;
  Text plan;
  Text preview;
  Text plan_job;
  Text e2e;
  Text promote;
  Text confirm;
  Text reject;
  Text revise;
  Text resume;
  Text job_status;
  Text job_workspace;
  Plain jobs;
  std::function<platform::Task<Reply>(std::string, bool)> job_stop;
  Text job_notify;
  Text remember;
  Plain memories;
  Text memory_search;
};

// Calls the one handler of the action and returns its reply; none, calling nothing, without an action.
// A handler's error passes through. The handlers must outlive the returned task.
template <class Reply>
platform::Task<std::optional<Reply>> dispatch_job_chat_action(std::optional<JobChatAction> action,
                                                              const JobChatHandlers<Reply>& handlers);

// ---- operational replies ----

// The chat a command came from. Runs whose job sends its notices to another chat are refused to it.
struct JobChatRequester {
  std::string channel_id;
  std::string account_id;
  std::string recipient;
  // Receives one line per refused request, naming the requester; may be empty.
  std::function<void(std::string)> log;
};

// The job definition and run an id denotes: a job id (its active run, else its newest Pending, Running or
// WaitingForInput run) before a run id. None when the id denotes nothing.
struct StatusTarget {
  JobDefinition definition;
  JobRun run;
};
std::optional<StatusTarget> resolve_status_target(const SystemStore& store, std::string_view id,
                                                  const std::optional<std::string>& active_run_id);

// "Job run `<run id>` belongs to another chat" when the target's job notifies a chat other than the
// requester's (channel, account, recipient); none when it notifies this chat, has no notify target, or
// there is no requester. Logs the refusal through the requester's log.
std::optional<std::string> refuse_other_chat(const StatusTarget& target,
                                             const std::optional<JobChatRequester>& requester);

// The status card (heading, `now` the stored form of the current time) of the target, the other-chat
// refusal, or none when the id denotes nothing. Raises what reading the run's events raises.
platform::Task<std::optional<std::string>> render_job_status_command_reply(
    SystemStore& store, std::string id, JobTime now, std::string heading,
    std::optional<std::string> active_run_id, std::optional<JobChatRequester> requester = std::nullopt);
// The workspace report of the target, or none when the id denotes nothing.
platform::Task<std::optional<std::string>> render_job_workspace_command_reply(
    SystemStore& store, std::string id, std::optional<std::string> active_run_id);

// What a stop request function gives back: the run whose stop it recorded, or a refusal text.
using StopRequestResult = std::variant<JobRun, std::string>;
using StopRequestFn = std::function<platform::Task<StopRequestResult>(std::string job_id, bool force)>;
struct StopOutcome {
  bool accepted = false;
  std::string text;
  friend bool operator==(const StopOutcome&, const StopOutcome&) = default;
};
// Resolves the id, refuses an unknown id ("Unknown job or run id: <id>") and another chat's run, else asks
// `request_stop` for the target's job id and reports what it recorded or its refusal unchanged.
platform::Task<StopOutcome> request_job_stop(SystemStore& store, std::string id, StopRequestFn request_stop,
                                             bool force, std::optional<std::string> active_run_id,
                                             std::optional<JobChatRequester> requester = std::nullopt);
// "Stop requested for `<job>` (`<run>`)." or "Force-stop requested for ...".
std::string render_job_stop_requested(std::string_view job_id, std::string_view run_id, bool force);
// The "/jobs" reply over `runs` (runs without a stored definition left out).
std::string render_active_runs(const SystemStore& store, const std::vector<JobRun>& runs);
std::string render_jobs_command_reply(const SystemStore& store, const std::vector<JobRun>& runs);
// "Unknown job or run id: <id>".
std::string render_unknown_job_or_run_message(std::string_view id);
// The unknown-proposal text of "confirm", "reject", "revise", or "Unknown proposal.".
std::string render_unknown_proposal_message(std::string_view action);

// The run's workspace directory and its git state ("git status --short", "git log --oneline -n 3"), or the
// unavailable text when the run has none. Git failures show as their text; writes nothing.
platform::Task<std::string> render_run_workspace_status(JobDefinition definition, JobRun run);

// ---- template definitions ----

// The handlers are a reference: the caller awaits the dispatch in the statement that names them.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
template <class Reply>
platform::Task<std::optional<Reply>> dispatch_job_chat_action(std::optional<JobChatAction> action,
                                                              const JobChatHandlers<Reply>& handlers) {
  if (!action) co_return std::nullopt;
  using K = JobChatAction::Kind;
  std::string arg = std::move(action->argument);
  switch (action->kind) {
    case K::Plan:
      co_return co_await handlers.plan(std::move(arg));
    case K::Preview:
      co_return co_await handlers.preview(std::move(arg));
    case K::PlanJob:
      co_return co_await handlers.plan_job(std::move(arg));
    case K::E2e:
      co_return co_await handlers.e2e(std::move(arg));
    case K::Promote:
      co_return co_await handlers.promote(std::move(arg));
    case K::Confirm:
      co_return co_await handlers.confirm(std::move(arg));
    case K::Reject:
      co_return co_await handlers.reject(std::move(arg));
    case K::Revise:
      co_return co_await handlers.revise(std::move(arg));
    case K::Resume:
      co_return co_await handlers.resume(std::move(arg));
    case K::JobStatus:
      co_return co_await handlers.job_status(std::move(arg));
    case K::JobWorkspace:
      co_return co_await handlers.job_workspace(std::move(arg));
    case K::Jobs:
      co_return co_await handlers.jobs();
    case K::JobStop:
      co_return co_await handlers.job_stop(std::move(arg), false);
    case K::JobForceStop:
      co_return co_await handlers.job_stop(std::move(arg), true);
    case K::JobNotify:
      co_return co_await handlers.job_notify(std::move(arg));
    case K::Remember:
      co_return co_await handlers.remember(std::move(arg));
    case K::Memories:
      co_return co_await handlers.memories();
    case K::MemorySearch:
      co_return co_await handlers.memory_search(std::move(arg));
  }
  co_return std::nullopt;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
