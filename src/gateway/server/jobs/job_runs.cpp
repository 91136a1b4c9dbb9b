// Job runs inside the gateway: launch as tasks of the root group, trigger, cancel and force-stop, the
// scheduler and the start-up resumption, and the notices a running job sends to the chat that asked for it.

#include <boost/json.hpp>
#include <deque>
#include <exception>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "job/app/app.hpp"
#include "job/chat/notify_preferences.hpp"
#include "job/chat/notify_run.hpp"
#include "job/engine/interrupted.hpp"
#include "job/engine/lifecycle.hpp"
#include "job/engine/run_events.hpp"
#include "job/engine/run_lock.hpp"
#include "job/proposal/compile.hpp"
#include "job/time.hpp"
#include "platform/disk_full.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): the gateway methods run while the gateway's shared owner
// holds it. Tasks that outlive their caller take their values by value.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

// The notices of one chat target not yet sent, and whether a task is sending them.
struct JobRuns::JobNoticeQueue {
  std::deque<std::pair<job::JobNotifyTarget, std::string>> texts;
  bool sending = false;
};

namespace {

// The body of a launched run's task: the execution inside the run's own group (which a force-stop
// cancels), a failure logged; the table entry goes when the entry is still this task's.
platform::Task<void> run_launched_job(std::shared_ptr<Gateway> gateway, std::string run_id,
                                      std::optional<boost::json::value> input,
                                      std::shared_ptr<platform::TaskGroup> group) {
  if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
        group->spawn(gateway->job_runs().execute_job_run_async(run_id, std::move(input)));
        co_await group->wait();
      }))
    co_await gateway->logger().warn("Job run " + run_id +
                                    " crashed after launch: " + platform::error_text(failure));
}

// How long a run that a full disk kept from starting waits before it tries again.
constexpr std::int64_t kFullDiskRetryMs = 1000;
// How long a run whose record could not be read again (the store lock held past its bound by another
// process) waits before it tries again.
constexpr std::int64_t kUnreadRetryMs = 2000;

bool record_unread(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const job::RunRecordUnread&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Sends a target's queued notices one after another until the queue is empty.
platform::Task<void> drain_job_notices(std::shared_ptr<Gateway> gateway, std::string key,
                                       std::shared_ptr<JobRuns::JobNoticeQueue> queue) {
  while (!queue->texts.empty()) {
    auto [target, text] = std::move(queue->texts.front());
    queue->texts.pop_front();
    co_await gateway->job_runs().send_job_notification(std::move(target), std::move(text));
  }
  queue->sending = false;
}

std::string notice_queue_key(const job::JobNotifyTarget& target) {
  std::string key = target.channel_id + '\n' + target.account_id + '\n' + target.recipient + '\n';
  if (target.thread_id) key += *target.thread_id;
  return key;
}

}  // namespace

job::RuntimeManager& JobRuns::job_runtime() { return gateway_.job_app().runtime(); }

// ---- launch, trigger, cancel ----

platform::Task<void> JobRuns::launch_job_run(std::string run_id, std::optional<boost::json::value> input) {
  auto* root = gateway_.root_group();
  if (root == nullptr) {
    co_await gateway_.logger().warn("Skipped launching job run " + run_id +
                                    ": gateway task group is not active");
    co_return;
  }
  // The table keeps the newest task of a run id; an older execution of the same run is stopped first, so
  // one run never executes twice at once.
  if (auto it = active_job_tasks_.find(run_id); it != active_job_tasks_.end()) it->second->cancel();
  auto group = std::make_shared<platform::TaskGroup>();
  active_job_tasks_[run_id] = group;
  root->spawn_background(run_launched_job(gateway_.shared_from_this(), run_id, std::move(input), group));
}

platform::Task<void> JobRuns::execute_job_run_async(std::string run_id,
                                                    std::optional<boost::json::value> input) {
  auto& state = gateway_.job_app().state;
  bool waiting = false;
  for (;;) {
    // A cancel (a force-stop, the gateway's stop) leaves the run to whoever stopped it.
    auto failure = co_await platform::failure_of(execute_job_run_once(run_id, input));
    // A run whose record could not be read again under its lock was not executed (the lifecycle said so in
    // the log): it is tried again later, and the read then decides whether it still is to be executed.
    if (record_unread(failure)) {
      co_await platform::sleep_ms(kUnreadRetryMs);
      continue;
    }
    // A run that a full disk kept from starting (its workspace or its lock could not be saved) is still
    // Pending: it was accepted, so it is started once there is space, not left for the next gateway.
    const auto run = failure && platform::is_disk_full(failure)
                         ? gateway_.job_app().runtime().store.get_run(run_id)
                         : std::nullopt;
    if (run && run->status == job::RunStatus::Pending) {
      if (!waiting)
        co_await gateway_.logger().warn("Job run " + run_id + " cannot start while the disk is full (" +
                                        platform::error_text(failure) +
                                        "): trying again until there is space");
      waiting = true;
      co_await platform::sleep_ms(kFullDiskRetryMs);
      continue;
    }
    // Also after a failure: the lifecycle settled the run, or left it Running on disk for the next settle,
    // which skips the runs this table names.
    state.clear_control_requests(run_id);
    active_job_tasks_.erase(run_id);
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
}

platform::Task<void> JobRuns::execute_job_run_once(std::string run_id,
                                                   std::optional<boost::json::value> input) {
  auto self = gateway_.shared_from_this();
  input = co_await materialize_starter_attachments_for_run(run_id, std::move(input));
  auto& state = gateway_.job_app().state;
  state.clear_control_requests(run_id);
  job::WorkflowExecutionControl control(
      [self, run_id] { return self->job_runs().job_should_cancel(run_id); },
      [self, run_id] { return self->job_runs().job_should_force_stop(run_id); });
  auto hooks = job::execution_notification_hooks(
      state, gateway_.clock(),
      [self](job::JobNotifyTarget target, std::string text) -> platform::Task<void> {
        return self->job_runs().queue_job_notification(std::move(target), std::move(text));
      },
      [self](std::string message) -> platform::Task<void> { return self->logger().info(std::move(message)); },
      [self](std::string message) -> platform::Task<void> {
        return self->logger().warn(std::move(message));
      });
  std::function<job::WorkflowEngine()> make_engine = [self] {
    return self->job_app().new_workflow_engine_with_executors(self->acp_http().job_child_run_executor(),
                                                              self->acp_http().analysis_executor());
  };
  std::function<job::JobTime()> now = [self] { return job::job_time_from_epoch_ms(self->now_ms()); };
  co_await job::execute_run_lifecycle(gateway_.job_app().runtime(), run_id, now, make_engine, std::nullopt,
                                      std::move(control), std::move(hooks), std::move(input));
}

platform::Task<std::variant<job::JobRun, std::string>> JobRuns::trigger_job_definition(
    std::string definition_id, job::TriggerSource trigger, std::optional<boost::json::value> input) {
  co_await refresh_proposal_definition_if_present(definition_id);
  auto& runtime = gateway_.job_app().runtime();
  auto definition = runtime.store.get_definition(definition_id);
  if (!definition) co_return "Unknown job definition: " + definition_id;
  if (!definition->workflow_id) co_return "Job " + definition_id + " has no workflow_id";
  const auto now = job::job_time_from_epoch_ms(gateway_.now_ms());
  auto run_id = job::human_readable_run_id(now, gateway_.new_uuid());
  auto created = co_await runtime.trigger_definition(run_id, definition_id, trigger, now);
  if (!created.ok()) co_return created.text();
  co_await launch_job_run(created.value().id, std::move(input));
  co_return created.value();
}

platform::Task<void> JobRuns::refresh_proposal_definition_if_present(std::string definition_id) {
  auto& store = gateway_.job_app().runtime().store;
  for (const auto& proposal : store.list_job_proposals()) {
    if (proposal.job_id != definition_id || proposal.status != job::JobProposalStatus::Confirmed) continue;
    auto compiled = gateway_.job_app().compile_proposal(proposal);
    co_await store.save_definition(compiled.definition);
    co_await store.save_workflow(compiled.workflow);
    for (const auto& binding : compiled.chat_bindings) co_await store.save_chat_binding(binding);
    co_return;
  }
}

std::optional<job::JobRun> JobRuns::job_run_for_definition(const std::string& job_id) const {
  const auto& runtime = gateway_.job_app().runtime();
  if (auto active = runtime.active_run_id(job_id)) return runtime.store.get_run(*active);
  std::optional<job::JobRun> best;
  for (auto& run : runtime.store.list_runs()) {
    if (run.job_id != job_id) continue;
    if (run.status != job::RunStatus::Pending && run.status != job::RunStatus::Running &&
        run.status != job::RunStatus::WaitingForInput)
      continue;
    if (!best || run.started_at.value_or(0) > best->started_at.value_or(0)) best = std::move(run);
  }
  return best;
}

platform::Task<std::variant<job::JobRun, std::string>> JobRuns::cancel_job_definition_run(
    std::string definition_id, bool force) {
  auto selected = job_run_for_definition(definition_id);
  if (!selected) co_return "No pending or running job found for " + definition_id;
  auto& state = gateway_.job_app().state;
  std::string summary;
  std::string failed_prefix;
  switch (selected->status) {
    case job::RunStatus::Pending:
      summary = force ? "Force-cancelled before start" : "Cancelled before start";
      failed_prefix = "Failed to cancel pending run: ";
      break;
    case job::RunStatus::WaitingForInput:
      summary = force ? "Force-stopped while waiting for input" : "Stopped while waiting for input";
      failed_prefix = "Failed to cancel waiting run: ";
      break;
    case job::RunStatus::Running:
      state.request_stop(selected->id, force);
      if (!force) co_return *selected;
      cancel_active_job_task(selected->id);
      summary = "Force-stopped while running";
      failed_prefix = "Failed to force-stop running job: ";
      break;
    default:
      co_return "Job run " + selected->id + " is already terminal";
  }
  auto finished = co_await gateway_.job_app().runtime().finish_run_with_status(
      selected->id, job::RunStatus::Cancelled, job::job_time_from_epoch_ms(gateway_.now_ms()), summary);
  if (!finished) co_return failed_prefix + selected->id;
  state.clear_control_requests(selected->id);
  co_return *finished;
}

bool JobRuns::cancel_active_job_task(const std::string& run_id) {
  auto it = active_job_tasks_.find(run_id);
  if (it == active_job_tasks_.end()) return false;
  auto group = std::move(it->second);
  active_job_tasks_.erase(it);
  group->cancel();
  return true;
}

bool JobRuns::job_should_cancel(const std::string& run_id) const {
  return gateway_.job_app().state.should_cancel(run_id);
}

bool JobRuns::job_should_force_stop(const std::string& run_id) const {
  return gateway_.job_app().state.should_force_stop(run_id);
}

std::vector<job::JobRun> JobRuns::active_job_runs() const {
  std::vector<job::JobRun> out;
  for (auto& run : gateway_.job_app().runtime().store.list_runs())
    if (run.status == job::RunStatus::Pending || run.status == job::RunStatus::Running)
      out.push_back(std::move(run));
  return out;
}

std::optional<boost::json::value> JobRuns::definition_initial_input(const std::string& definition_id) const {
  std::optional<job::JobProposal> newest;
  for (auto& proposal : gateway_.job_app().runtime().store.list_job_proposals()) {
    if (proposal.job_id != definition_id || proposal.status != job::JobProposalStatus::Confirmed) continue;
    if (!newest || job::job_time_diff(proposal.updated_at, newest->updated_at) > 0)
      newest = std::move(proposal);
  }
  if (!newest || !newest->profile_metadata.is_object()) return std::nullopt;
  const auto* intake = newest->profile_metadata.get_object().if_contains("job_intake");
  if (intake == nullptr) return std::nullopt;
  return *intake;
}

// ---- scheduler and resumption ----

platform::Task<std::vector<job::JobRun>> JobRuns::schedule_due_jobs() {
  // Definitions and runs that other processes saved since the last tick count for the schedule.
  co_await gateway_.job_app().runtime().store.take_in_changes();
  co_await settle_interrupted_job_runs();
  const auto now = job::job_time_from_epoch_ms(gateway_.now_ms());
  auto self = gateway_.shared_from_this();
  auto created =
      co_await gateway_.job_app().runtime().trigger_due_definitions(now, [self] { return self->new_uuid(); });
  for (const auto& run : created) {
    co_await gateway_.logger().info("Scheduled job run created: " + run.job_id + " -> " + run.id);
    co_await launch_job_run(run.id, std::nullopt);
  }
  co_return created;
}

platform::Task<void> JobRuns::settle_interrupted_job_runs() {
  auto self = gateway_.shared_from_this();
  auto& runtime = gateway_.job_app().runtime();
  auto& store = runtime.store;
  // The runs this gateway's load settled, then those found now: one rule for a Running run that nobody
  // executes (job/engine/interrupted.hpp), whichever process finds it. The runs this gateway executes are
  // its own (a child run by its root run's task).
  std::vector<job::JobRun> settled = runtime.take_settled_at_load();
  auto found = co_await job::settle_runs_without_executor(
      runtime, job::job_time_from_epoch_ms(gateway_.now_ms()),
      [self](std::string line) -> platform::Task<void> { return self->logger().warn(std::move(line)); },
      [this, &store](const job::JobRun& run) {
        return active_job_tasks_.contains(run.id) ||
               active_job_tasks_.contains(job::run_lock_owner_run(store, run.id));
      });
  for (auto& one : found) settled.push_back(std::move(one.run));
  for (const auto& run : settled) {
    auto definition = store.get_definition(run.job_id);
    if (!definition) continue;
    auto hooks = job::execution_notification_hooks(
        gateway_.job_app().state, gateway_.clock(),
        [self](job::JobNotifyTarget target, std::string text) -> platform::Task<void> {
          return self->job_runs().queue_job_notification(std::move(target), std::move(text));
        },
        [self](std::string message) -> platform::Task<void> {
          return self->logger().info(std::move(message));
        },
        [self](std::string message) -> platform::Task<void> {
          return self->logger().warn(std::move(message));
        });
    co_await hooks.on_run_finished(*definition, run);
  }
}

platform::Task<void> JobRuns::resume_pending_job_runs() {
  co_await settle_interrupted_job_runs();
  std::vector<job::JobRun> pending;
  for (auto& run : gateway_.job_app().runtime().store.list_runs())
    if (run.status == job::RunStatus::Pending) pending.push_back(std::move(run));
  for (const auto& run : pending) {
    // The definition compiled again is in the store's map also when its file cannot be written (a full
    // disk): the run is launched all the same, and the others after it.
    if (auto failure = co_await platform::failure_of(refresh_proposal_definition_if_present(run.job_id)))
      co_await gateway_.logger().warn("Failed to save the definition of job run " + run.id +
                                      " again: " + platform::error_text(failure));
    co_await launch_job_run(run.id, std::nullopt);
  }
}

// ---- notifications ----

std::optional<job::JobNotifyTarget> JobRuns::job_notification_target(
    const job::JobDefinition& definition) const {
  return job::resolve_job_notify_target(gateway_.job_app().runtime().store, definition);
}

platform::Task<void> JobRuns::maybe_notify_active_jobs() {
  const auto now = job::job_time_from_epoch_ms(gateway_.now_ms());
  auto& state = gateway_.job_app().state;
  auto& store = gateway_.job_app().runtime().store;
  for (const auto& run : active_job_runs()) {
    auto definition = store.get_definition(run.job_id);
    if (!definition) continue;
    auto target = job_notification_target(*definition);
    if (!target || target->verbosity == job::NotificationVerbosity::Off) continue;
    auto events = co_await store.list_run_events(run.id);
    auto decision = job::decide_active_job_notifications(definition->id, run, events, *target,
                                                         state.notification_runtime_state(run.id), now);
    for (auto& notice : decision.notices) {
      auto text = co_await job::render_active_notice(store, *definition, run, std::move(notice), now);
      co_await queue_job_notification(*target, std::move(text));
    }
    state.set_notification_runtime_state(run.id, decision.next_state);
  }
}

platform::Task<void> JobRuns::queue_job_notification(job::JobNotifyTarget target, std::string text) {
  auto* root = gateway_.root_group();
  if (root == nullptr) {
    co_await send_job_notification(std::move(target), std::move(text));
    co_return;
  }
  auto key = notice_queue_key(target);
  auto& queue = job_notice_queues_[key];
  if (!queue) queue = std::make_shared<JobNoticeQueue>();
  queue->texts.emplace_back(std::move(target), std::move(text));
  if (queue->sending) co_return;
  queue->sending = true;
  root->spawn_background(drain_job_notices(gateway_.shared_from_this(), std::move(key), queue));
}

platform::Task<void> JobRuns::send_job_notification(job::JobNotifyTarget target, std::string text) {
  // Only accounts this gateway has configured receive notices: a definition may name any chat, and the bot
  // must not post on an account nobody set up here.
  const bool registered = gateway_.channel_manager().registry().get(target.channel_id) != nullptr;
  if (registered && !gateway_.channel_state()
                         .ensure_channel_state(target.channel_id)
                         .config.accounts.contains(target.account_id)) {
    co_await gateway_.logger().warn("Failed to send job notification: Channel account not configured: " +
                                    target.channel_id + "/" + target.account_id);
    co_return;
  }
  channel::Message message;
  message.id = gateway_.new_uuid();
  message.channel = target.channel_id;
  message.sender_id = target.account_id;
  message.chat_id = target.recipient;
  message.text = std::move(text);
  message.timestamp = protocol::low32(gateway_.now_ms());
  message.thread_id = target.thread_id;
  std::string failure;
  if (auto error = co_await platform::failure_of([&]() -> platform::Task<void> {
        auto sent = co_await gateway_.channel_manager().send_message(target.channel_id, target.recipient,
                                                                     std::move(message), target.account_id);
        if (!sent.ok()) failure = sent.error().display();
      }))
    failure = platform::error_text(error);
  if (!failure.empty()) co_await gateway_.logger().warn("Failed to send job notification: " + failure);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
