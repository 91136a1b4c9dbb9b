/*
 * Decides which notices a job run sends to its chat and delivers those for its start and finish.
 * The start hook sends a status text and then records the run's notification state: last notice
 * time, event cursor and warning flag. While the run is active, decide_active_job_notifications
 * turns that state and the event list into notices plus a next state for its caller to keep, and
 * render_active_notice completes their text. The finish hook updates memories, sends the closing
 * status and clears the state. Both hooks send through a wrapper that logs a failed send and ends
 * only the hook.
 */
#include "job/chat/notify_run.hpp"

#include "job/chat/notify_preferences.hpp"
#include "job/memory/run_memory.hpp"
#include "job/memory/workspace_memory.hpp"
#include "job/store/store.hpp"
#include "job/ui/status.hpp"
#include "platform/error.hpp"

namespace job {

namespace {

using platform::Task;

// A send that failed, carrying its error's text; the notification hooks log it and go on.
class NoticeSendFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string finished_status_prefix(RunStatus status) {
  switch (status) {
    case RunStatus::WaitingForInput:
      return "Job waiting for input";
    case RunStatus::Succeeded:
      return "Job completed";
    case RunStatus::Failed:
      return "Job failed";
    case RunStatus::Cancelled:
      return "Job cancelled";
    // These two are not final states, so they share the neutral heading after the switch.
    case RunStatus::Pending:
    case RunStatus::Running:
      break;
  }
  return "Job finished";
}

// Event types other than these three give no line, even under Verbose. A "step.failed" event of
// step "build" with message "exit 1" becomes "Step failed: build", a line break and "exit 1".
std::optional<std::string> format_progress_event(const JobRunEvent& event) {
  std::string_view label;
  if (event.event_type == "step.started")
    label = "Step started: ";
  else if (event.event_type == "step.succeeded")
    label = "Step completed: ";
  else if (event.event_type == "step.failed")
    label = "Step failed: ";
  else
    return std::nullopt;
  return std::string(label) + event.step_id.value_or("unknown") + "\n" + event.message;
}

std::string render_progress_notification(std::string_view job_id, std::string_view run_id,
                                         std::string_view progress_line) {
  return "Job progress: " + std::string(job_id) + "\nRun: " + std::string(run_id) + "\n" +
         std::string(progress_line);
}

NotificationRuntimeState initial_notification_runtime_state(JobTime last_notice_at,
                                                            std::int32_t event_cursor) {
  // The final false means that the still-running warning has not been sent yet.
  return NotificationRuntimeState{last_notice_at, event_cursor, false};
}

// Works only on its arguments: it neither sends nor stores, and the time comes in as `now`. The
// cursor is an index into `events`, so the caller has to pass the run's whole list in a stable
// order, not just the new entries.
ActiveJobNotifications decide_active_job_notifications(std::string_view job_id, const JobRun& run,
                                                       const std::vector<JobRunEvent>& events,
                                                       const JobNotifyTarget& target,
                                                       NotificationRuntimeState state, JobTime now) {
  ActiveJobNotifications out;
  out.next_state = state;
  // Off returns the state as given, cursor included, so a later call with another verbosity starts
  // from the same event.
  if (target.verbosity == NotificationVerbosity::Off) return out;
  const auto count = static_cast<std::int32_t>(events.size());
  // With five events and a cursor of 3, indexes 3 and 4 are examined and the cursor becomes 5. A
  // negative cursor starts at 0.
  for (std::int32_t i = std::max(state.event_cursor, 0); i < count; ++i) {
    const auto& event = events[static_cast<std::size_t>(i)];
    // Normal leaves out "step.succeeded"; Verbose lets everything through to the formatter, which
    // has the last word.
    const bool candidate = target.verbosity == NotificationVerbosity::Verbose ||
                           event.event_type == "step.started" || event.event_type == "step.failed";
    if (!candidate) continue;
    if (auto line = format_progress_event(event))
      out.notices.push_back(render_progress_notification(job_id, run.id, *line));
  }
  // The cursor also passes events that gave no notice, so they are not examined again.
  out.next_state.event_cursor = count;
  // A run with no start time counts as 0 ms old, which is below any positive warning limit.
  const std::int32_t elapsed = run.started_at ? job_time_diff(now, *run.started_at) : 0;
  // One call adds a warning or a heartbeat, not both, and the warning comes once per run. With a
  // limit of 300000 and a heartbeat of 60000, a run 300000 ms old whose last notice was 60000 ms
  // ago gets only the warning; that restarts the heartbeat interval, so the next one is due at
  // 360000. Progress notices leave last_notice_at alone.
  if (elapsed >= target.warn_after_ms && !state.warning_sent) {
    out.notices.emplace_back(kJobStillRunningNotice);
    out.next_state.last_notice_at = now;
    out.next_state.warning_sent = true;
  } else if (job_time_diff(now, state.last_notice_at) >= target.heartbeat_interval_ms) {
    out.notices.emplace_back(kJobHeartbeatNotice);
    out.next_state.last_notice_at = now;
  }
  return out;
}

// The store and the job state are references: the tick and the run hooks await each call in the
// statement that names them, and the job state outlives the hooks that hold it.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::string> render_active_notice(SystemStore& store, JobDefinition definition, JobRun run,
                                       std::string notice, JobTime now) {
  // The two fixed notices are only headings and are expanded into a full status text; a progress
  // notice is already complete and passes through unchanged.
  if (notice != kJobStillRunningNotice && notice != kJobHeartbeatNotice) co_return notice;
  co_return co_await render_status_text(store, std::move(definition), std::move(run), std::move(notice), now);
}

Task<void> notify_run_started(GatewayJobState& state, JobDefinition definition, JobRun run, JobTime now,
                              JobNoticeSendFn send) {
  auto& store = state.runtime.store;
  // The events are counted before the text is rendered and sent. Any that are appended during
  // those waits lie at or beyond the recorded cursor, so the active-run notices still pick them
  // up.
  const auto events = co_await store.list_run_events(run.id);
  const auto target = resolve_job_notify_target(store, definition);
  if (!target || target->verbosity == NotificationVerbosity::Off) co_return;
  // Copied because `run` is moved into the renderer below, while the id is needed after the send.
  const std::string run_id = run.id;
  auto text = co_await render_status_text(store, std::move(definition), std::move(run),
                                          std::string(kJobStartedHeading), now);
  co_await send(*target, std::move(text));
  // Reached only once the send has succeeded; `now` then counts as the last notice, so the first
  // heartbeat is measured from here.
  state.set_notification_runtime_state(
      run_id, initial_notification_runtime_state(now, static_cast<std::int32_t>(events.size())));
}

Task<void> notify_run_finished(GatewayJobState& state, JobDefinition definition, JobRun run, JobTime now,
                               JobNoticeSendFn send) {
  auto& store = state.runtime.store;
  // The memory steps come before the target is looked up, so they also run for jobs that notify
  // nobody. They need `definition` and `run` intact, ahead of the moves below.
  co_await capture_successful_run_memories(store, definition, run, now);
  co_await refresh_run_workspace_memory(store, definition, run);
  const auto target = resolve_job_notify_target(store, definition);
  if (!target) co_return;
  const std::string run_id = run.id;
  // Off suppresses only the message; the run's state is still cleared below.
  if (target->verbosity != NotificationVerbosity::Off) {
    const std::string heading = finished_status_prefix(run.status);
    auto text = co_await render_status_text(store, std::move(definition), std::move(run), heading, now);
    co_await send(*target, std::move(text));
  }
  state.clear_notification_runtime_state(run_id);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

// One send; a failure (not a cancellation) is logged and raised as NoticeSendFailed.
Task<void> send_logged(JobNoticeSendFn send, RunExecutionHooks::LogSink log_warn, JobNotifyTarget target,
                       std::string text) {
  // Holds the text outside the try block because co_await is not allowed inside a catch handler;
  // the logging has to wait until the handler has ended.
  std::string failure;
  try {
    co_await send(target, std::move(text));
    co_return;
  } catch (const platform::CancelledError&) {
    // Handled ahead of the general case so that a cancellation travels on unchanged and is not
    // logged as a failed send.
    throw;
  } catch (const std::exception& e) {
    failure = "Failed to send job notification to " + target.channel_id + ":" + target.recipient + ": " +
              platform::error_text(e);
  }
  // The log sink may be empty; the failure is raised either way, so the caller does not go on as
  // if the notice had arrived.
  if (log_warn) co_await log_warn(failure);
  throw NoticeSendFailed(failure);
}

JobNoticeSendFn logged_send(JobNoticeSendFn send, RunExecutionHooks::LogSink log_warn) {
  return [send = std::move(send), log_warn = std::move(log_warn)](JobNotifyTarget target, std::string text) {
    // The callables are passed as by-value parameters, so the coroutine owns copies and does not
    // depend on this closure staying alive.
    return send_logged(send, log_warn, std::move(target), std::move(text));
  };
}

Task<void> run_hook(std::function<Task<void>()> body) {
  try {
    // `body` is a by-value parameter and so lives until this wait ends. It may be called only
    // once, because the closures given to it move their definition and run out. Errors other than
    // NoticeSendFailed, such as a store failure or a cancellation, pass on to the hook's caller.
    co_await body();
  } catch (const NoticeSendFailed&) {
    // Ignored here: the send logged it, and a notice that did not reach its chat leaves the run going.
  }
}

}  // namespace

RunExecutionHooks execution_notification_hooks(GatewayJobState& state, const trelmont::clock::Clock& clock,
                                               JobNoticeSendFn send, RunExecutionHooks::LogSink log_info,
                                               RunExecutionHooks::LogSink log_warn) {
  // log_warn is copied here, as the hooks object takes the original at the end.
  auto sender = logged_send(std::move(send), log_warn);
  // The hooks are held by the run lifecycle while they run; they capture only the state and clock pointers
  // and values, and each call's coroutine takes its own copies as parameters.
  auto started = [&state, &clock, sender](JobDefinition definition, JobRun run) -> Task<void> {
    // The clock is read when the hook is called, so the time spent listing events or rendering
    // does not shift `now`.
    return run_hook([&state, now = job_time_from_epoch_ms(clock.now()), sender,
                     definition = std::move(definition), run = std::move(run)]() mutable {
      return notify_run_started(state, std::move(definition), std::move(run), now, sender);
    });
  };
  auto finished = [&state, &clock, sender](JobDefinition definition, JobRun run) -> Task<void> {
    return run_hook([&state, now = job_time_from_epoch_ms(clock.now()), sender,
                     definition = std::move(definition), run = std::move(run)]() mutable {
      return notify_run_finished(state, std::move(definition), std::move(run), now, sender);
    });
  };
  return RunExecutionHooks(std::move(started), std::move(finished), std::move(log_info), std::move(log_warn));
}

}  // namespace job
