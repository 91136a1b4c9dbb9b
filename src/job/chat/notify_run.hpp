#pragma once
// The notices a run sends to the chat it was started from: the start and finish notices of the run hooks,
// and the progress notices, heartbeats and single long-running warning that a periodic tick decides. The
// decision is a pure function of the run, its events, its bookkeeping and the time given, so the gateway's
// tick and the tests drive it alike. Sending is the caller's function.
//
//   // every 30 s, for each active run whose job has a target with verbosity other than Off:
//   auto decision = job::decide_active_job_notifications(job_id, run, events, target,
//                                                        state.notification_runtime_state(run.id), now);
//   for (auto& notice : decision.notices) co_await send(target, co_await job::render_active_notice(...));
//   state.set_notification_runtime_state(run.id, decision.next_state);

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/chat/notify_target.hpp"
#include "job/engine/engine.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/runtime_state.hpp"
#include "job/store/records.hpp"
#include "job/time.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/clock/clock.hpp"

namespace job {

// Delivers a text to a chat scope; may suspend, raises on failure.
using JobNoticeSendFn = std::function<platform::Task<void>(JobNotifyTarget, std::string)>;

inline constexpr std::string_view kJobStartedHeading = "Job started";
inline constexpr std::string_view kJobStillRunningNotice = "Job is still running";
inline constexpr std::string_view kJobHeartbeatNotice = "Job heartbeat";

// "Job waiting for input", "Job completed", "Job failed", "Job cancelled", else "Job finished".
std::string finished_status_prefix(RunStatus status);
// "Step started: <step>\n<message>" (and "Step completed", "Step failed"); none for other event types.
std::optional<std::string> format_progress_event(const JobRunEvent& event);
// "Job progress: <job>\nRun: <run>\n<progress line>".
std::string render_progress_notification(std::string_view job_id, std::string_view run_id,
                                         std::string_view progress_line);

// A fresh bookkeeping state (a resumed run): warning not sent.
NotificationRuntimeState initial_notification_runtime_state(JobTime last_notice_at,
                                                            std::int32_t event_cursor);

struct ActiveJobNotifications {
  // Progress notices as sent; kJobStillRunningNotice and kJobHeartbeatNotice stand for the run's status
  // card under that heading.
  std::vector<std::string> notices;
  NotificationRuntimeState next_state;
  friend bool operator==(const ActiveJobNotifications&, const ActiveJobNotifications&) = default;
};
// The notices due for an active run at `now`: progress of the events past the cursor (Normal: step
// starts and failures; Verbose: also successes), then the warning once the run has run warn_after_ms, else
// a heartbeat once heartbeat_interval_ms passed since the last notice. Nothing under Off.
ActiveJobNotifications decide_active_job_notifications(std::string_view job_id, const JobRun& run,
                                                       const std::vector<JobRunEvent>& events,
                                                       const JobNotifyTarget& target,
                                                       NotificationRuntimeState state, JobTime now);
// The text to send for one decided notice: the status card under the warning or heartbeat heading, any
// other notice unchanged.
platform::Task<std::string> render_active_notice(SystemStore& store, JobDefinition definition, JobRun run,
                                                 std::string notice, JobTime now);

// The start notice ("Job started" card) to the job's target, then the run's bookkeeping (cursor past the
// events recorded so far). Nothing without a target or under Off. Raises what reading, rendering or
// sending raises (then no state is stored).
platform::Task<void> notify_run_started(GatewayJobState& state, JobDefinition definition, JobRun run,
                                        JobTime now, JobNoticeSendFn send);
// Captures a successful run's memories and refreshes its workspace memory, then sends the finish card
// (unless Off) and clears the bookkeeping. Without a target nothing is sent and the state stays.
platform::Task<void> notify_run_finished(GatewayJobState& state, JobDefinition definition, JobRun run,
                                         JobTime now, JobNoticeSendFn send);

// Run hooks sending the start and finish notices, reading `clock` once per call. A failed send is logged
// through `log_warn` and does not fail the hook, so it never ends a run; other failures (store, memory
// capture, rendering) reach the run lifecycle. `state` and `clock` must outlive the hooks.
RunExecutionHooks execution_notification_hooks(GatewayJobState& state, const trelmont::clock::Clock& clock,
                                               JobNoticeSendFn send, RunExecutionHooks::LogSink log_info,
                                               RunExecutionHooks::LogSink log_warn);

}  // namespace job
