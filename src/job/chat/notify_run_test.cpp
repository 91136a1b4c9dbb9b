/*
 * Checks the notice decision on fixed inputs, then runs start, ticks and finish in sequence
 * against a temporary store. The fixture's state_ carries the bookkeeping from step to step: a
 * tick reads it, decides, renders and stores the next state, so the order of calls shapes the
 * later results. Sends go to a recorder that keeps the recipient, the text and the number of
 * memories stored at that moment. Times are passed in or come from a manual clock, so no test
 * waits.
 */
#include "job/chat/notify_run.hpp"

#include <gtest/gtest.h>

#include "job/chat/notify_preferences.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using job::NotificationVerbosity;
using job::RunStatus;
using platform::block_on;

// The ids are those of the fixture's run, so an event can go straight to the decision or be
// appended to the store for "r1". A step of nullopt stands for an event that names no step.
job::JobRunEvent event(std::string type, std::optional<std::string> step, std::string message) {
  job::JobRunEvent e;
  e.run_id = "r1";
  e.job_id = "job";
  e.event_type = std::move(type);
  e.step_id = std::move(step);
  e.message = std::move(message);
  e.data = boost::json::object();
  return e;
}

// The defaults, 120 s and 300 s, equal those that parsing applies when the configuration leaves
// the intervals out.
job::JobNotifyTarget target(NotificationVerbosity verbosity, std::int32_t heartbeat = 120000,
                            std::int32_t warn = 300000) {
  job::JobNotifyTarget t;
  t.channel_id = "feishu";
  t.account_id = "default";
  t.recipient = "c1";
  t.verbosity = verbosity;
  t.heartbeat_interval_ms = heartbeat;
  t.warn_after_ms = warn;
  return t;
}

TEST(RunNotifications, ProgressPerVerbosityAndCursor) {
  const std::vector<job::JobRunEvent> events{
      event("job.started", std::nullopt, "go"), event("step.started", "a", "A began"),
      event("step.succeeded", "a", "A done"), event("step.failed", std::nullopt, "B broke")};
  // started_at stays unset and the times below are 10 ms, far under the 120000 ms heartbeat, so
  // progress notices are the sole output to compare.
  job::JobRun run;
  run.id = "r1";
  // Values in order: last notice time, event cursor, warning sent.
  const job::NotificationRuntimeState fresh{0, 0, false};
  const std::string started = "Job progress: job\nRun: r1\nStep started: a\nA began";
  const std::string succeeded = "Job progress: job\nRun: r1\nStep completed: a\nA done";
  // A step event without a step id is reported under the name "unknown".
  const std::string failed = "Job progress: job\nRun: r1\nStep failed: unknown\nB broke";
  using Notices = std::vector<std::string>;
  auto normal = job::decide_active_job_notifications("job", run, events,
                                                     target(NotificationVerbosity::Normal), fresh, 10);
  EXPECT_EQ(normal.notices, (Notices{started, failed}));
  // The cursor is 4, not 2: events that Normal passes over count as handled too, so a later switch
  // to Verbose does not bring them up. The notice time stays 0 although two notices are due at 10,
  // because progress does not postpone the heartbeat.
  EXPECT_EQ(normal.next_state, (job::NotificationRuntimeState{0, 4, false}));
  auto verbose = job::decide_active_job_notifications("job", run, events,
                                                      target(NotificationVerbosity::Verbose), fresh, 10);
  EXPECT_EQ(verbose.notices, (Notices{started, succeeded, failed}));
  // Past the cursor only; a cursor beyond the events (events removed) reports nothing and is reset.
  EXPECT_EQ(job::decide_active_job_notifications("job", run, events, target(NotificationVerbosity::Verbose),
                                                 {0, 3, false}, 10)
                .notices,
            Notices{failed});
  auto beyond = job::decide_active_job_notifications(
      "job", run, events, target(NotificationVerbosity::Verbose), {0, 9, false}, 10);
  EXPECT_TRUE(beyond.notices.empty());
  EXPECT_EQ(beyond.next_state.event_cursor, 4);
  // Three events lie past cursor 1 and 999999 - 5 ms exceeds the heartbeat interval, so Off alone
  // explains the silence. The state comes back untouched, with the cursor still at 1.
  auto off = job::decide_active_job_notifications("job", run, events, target(NotificationVerbosity::Off),
                                                  {5, 1, false}, 999999);
  EXPECT_TRUE(off.notices.empty());
  EXPECT_EQ(off.next_state, (job::NotificationRuntimeState{5, 1, false}));
}

TEST(RunNotifications, HeadingsAndNoWarningWithoutStart) {
  EXPECT_EQ(job::finished_status_prefix(RunStatus::WaitingForInput), "Job waiting for input");
  EXPECT_EQ(job::finished_status_prefix(RunStatus::Succeeded), "Job completed");
  EXPECT_EQ(job::finished_status_prefix(RunStatus::Failed), "Job failed");
  EXPECT_EQ(job::finished_status_prefix(RunStatus::Cancelled), "Job cancelled");
  // Running and Pending are not end states, so they take the fallback heading.
  EXPECT_EQ(job::finished_status_prefix(RunStatus::Running), "Job finished");
  EXPECT_EQ(job::finished_status_prefix(RunStatus::Pending), "Job finished");
  job::JobRun unstarted;
  unstarted.id = "r1";
  const auto d = job::decide_active_job_notifications(
      "job", unstarted, {}, target(NotificationVerbosity::Normal, 1000000), {0, 0, false}, 2000000000);
  // Long past any warning threshold, yet only the heartbeat: a run that never started has run for 0 ms.
  EXPECT_EQ(d.notices, std::vector<std::string>{"Job heartbeat"});
  EXPECT_FALSE(d.next_state.warning_sent);
}

platform::Task<void> done() { co_return; }
// The co_await makes this function a coroutine, so the failure travels in the task and surfaces
// where that is awaited. Without it, this would be a plain function that throws at the call
// itself.
platform::Task<void> fail_send() {
  co_await done();
  throw platform::Failure("channel down");
}

// A job started from a chat, its gateway state over a temporary store, and a recording send.
class RunNotificationFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    definition_.id = "job";
    definition_.kind = "job.proposal";
    // No intervals are given, so the target gets 120000 and 300000 ms; the tick times expected
    // below depend on that.
    definition_.config = platform::json::parse(
        R"({"title":"Report","notify":{"channel":"feishu","account_id":"default","to":"c1"}})");
    block_on(store().save_definition(definition_));
    run_.id = "r1";
    run_.job_id = "job";
    run_.status = RunStatus::Running;
    // With a start at 0, a tick's time is also the run's elapsed time.
    run_.started_at = 0;
    block_on(store().save_run(run_));
  }
  job::SystemStore& store() { return state_.runtime.store; }
  job::JobNoticeSendFn recorder() {
    // The lambda is not a coroutine itself: it hands its captured pointer to a static one as a
    // parameter, which is kept in the coroutine frame. Captures of a coroutine lambda live in the
    // closure and would dangle if that were destroyed before the task ended.
    return [this](job::JobNotifyTarget to, std::string text) {
      return record(this, std::move(to), std::move(text));
    };
  }
  static platform::Task<void> record(RunNotificationFlow* self, job::JobNotifyTarget to, std::string text) {
    // The count is taken before the text is recorded, one entry per send, so the same index in
    // both vectors means the same notice.
    self->memories_at_send_.push_back(self->store().list_memories().size());
    self->sent_.emplace_back(to.recipient, std::move(text));
    co_return;
  }
  // One gateway tick at `seconds`, as the gateway runs it; returns the first line of each text sent.
  std::vector<std::string> tick(int seconds, const job::JobNotifyTarget& to) {
    const job::JobTime now = seconds * 1000;
    const auto events = block_on(store().list_run_events("r1"));
    const auto decision = job::decide_active_job_notifications(definition_.id, run_, events, to,
                                                               state_.notification_runtime_state("r1"), now);
    std::vector<std::string> heads;
    for (const auto& notice : decision.notices) {
      const auto text = block_on(job::render_active_notice(store(), definition_, run_, notice, now));
      // Cards span several lines, and the first is enough to tell the notices apart. A text
      // without a line break is kept whole, since substr accepts npos as a length.
      heads.push_back(text.substr(0, text.find('\n')));
    }
    // The decision changes nothing itself. Without this store the next tick would report the same
    // events and send the warning again.
    state_.set_notification_runtime_state("r1", decision.next_state);
    return heads;
  }

  // Declared before state_, whose initializer uses it; destruction runs in reverse, so the state
  // is gone before the directory object.
  testsupport::TempDir dir_;
  job::GatewayJobState state_{dir_.file("jobs")};
  job::JobDefinition definition_;
  job::JobRun run_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::size_t> memories_at_send_;
};

TEST_F(RunNotificationFlow, StartTicksAndFinish) {
  block_on(store().append_run_event(event("job.started", std::nullopt, "before the start notice")));
  block_on(job::notify_run_started(state_, definition_, run_, 0, recorder()));
  ASSERT_EQ(sent_.size(), 1U);
  EXPECT_EQ(sent_[0].first, "c1");
  EXPECT_TRUE(sent_[0].second.starts_with("Job started: job\nTitle: Report\n")) << sent_[0].second;
  // The event appended above is already counted by the cursor, so the first tick starts after it.
  EXPECT_EQ(state_.notification_runtime_state("r1"), (job::NotificationRuntimeState{0, 1, false}));

  const auto to = *job::resolve_job_notify_target(store(), definition_);
  // Silent ticks leave no entry, so comparing the whole map also proves that nothing was sent at
  // the other times.
  std::map<int, std::vector<std::string>> by_time;
  for (int s = 30; s <= 450; s += 30) {
    // Appended before the tick of the same second, so that tick already sees it.
    if (s == 60) block_on(store().append_run_event(event("step.started", "collect", "collecting")));
    if (s == 90) block_on(store().append_run_event(event("step.succeeded", "collect", "collected")));
    if (auto heads = tick(s, to); !heads.empty()) by_time[s] = heads;
  }
  using Heads = std::vector<std::string>;
  // The progress at 60 s leaves the heartbeat at 120 s, counted from 0. The success at 90 s is
  // silent under Normal. At 300 s the warning counts as a notice, so the next heartbeat comes at
  // 420 s and not at 360 s.
  EXPECT_EQ(by_time, (std::map<int, Heads>{{60, {"Job progress: job"}},
                                           {120, {"Job heartbeat: job"}},
                                           {240, {"Job heartbeat: job"}},
                                           {300, {"Job is still running: job"}},
                                           {420, {"Job heartbeat: job"}}}));

  // A shorter heartbeat: the warning alone at 300 s, the next heartbeat at 360 s.
  state_.set_notification_runtime_state("r1", job::initial_notification_runtime_state(0, 3));
  // The state set above has cursor 3, matching the three events stored so far, so no progress is
  // repeated, and its cleared warning flag lets the warning go out again.
  auto fast = to;
  fast.heartbeat_interval_ms = 60000;
  by_time.clear();
  for (int s = 270; s <= 390; s += 30)
    if (auto heads = tick(s, fast); !heads.empty()) by_time[s] = heads;
  EXPECT_EQ(by_time, (std::map<int, Heads>{{270, {"Job heartbeat: job"}},
                                           {300, {"Job is still running: job"}},
                                           {360, {"Job heartbeat: job"}}}));

  // The finish notice goes out after the run's memories were captured, and clears the state.
  run_.status = RunStatus::Succeeded;
  run_.summary = "All done";
  block_on(store().save_run(run_));
  block_on(job::notify_run_finished(state_, definition_, run_, 500000, recorder()));
  ASSERT_EQ(sent_.size(), 2U);
  EXPECT_TRUE(sent_[1].second.starts_with("Job completed: job\n")) << sent_[1].second;
  // The count was read during the send, so a value above zero shows that the capture came first.
  EXPECT_GT(memories_at_send_[1], 0U);
  EXPECT_FALSE(state_.notification_last_notice_at.contains("r1"));
}

TEST_F(RunNotificationFlow, OffAndNoTargetSendNothing) {
  // The scope equals the job's own target (same channel, account and recipient, no thread), so
  // this preference applies to it and turns its notices off.
  block_on(job::save_job_notification_preference(store(), "feishu", "default", "c1", std::nullopt,
                                                 NotificationVerbosity::Off, 1));
  block_on(job::notify_run_started(state_, definition_, run_, 0, recorder()));
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(state_.notification_event_cursor.contains("r1"));
  // Seeded by hand because the start stored nothing; otherwise the check that the finish clears
  // the state would pass trivially.
  state_.set_notification_runtime_state("r1", {1, 1, true});
  run_.status = RunStatus::Failed;
  block_on(job::notify_run_finished(state_, definition_, run_, 10, recorder()));
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(state_.notification_warning_sent.contains("r1"));

  // Without "to" there is no target: nothing is sent and a stored state stays.
  definition_.config = platform::json::parse(R"({"notify":{"channel":"feishu","account_id":"default"}})");
  state_.set_notification_runtime_state("r1", {1, 1, true});
  // The changed configuration is passed in but not saved, so the target must come from the
  // argument. Using the saved one would find the Off preference and clear the state.
  block_on(job::notify_run_finished(state_, definition_, run_, 10, recorder()));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(state_.notification_runtime_state("r1"), (job::NotificationRuntimeState{1, 1, true}));
}

TEST_F(RunNotificationFlow, HooksLogAFailedSendAndGoOn) {
  std::vector<std::string> warnings;
  job::RunExecutionHooks::LogSink warn = [&warnings](std::string line) {
    warnings.push_back(std::move(line));
    return done();
  };
  job::JobNoticeSendFn failing = [](const job::JobNotifyTarget&, const std::string&) { return fail_send(); };
  const trelmont::clock::ManualClock clock(7000);
  auto hooks = job::execution_notification_hooks(state_, clock, failing, {}, warn);
  EXPECT_NO_THROW(block_on(hooks.on_run_started(definition_, run_)));
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_NE(warnings[0].find("Failure(channel down)"), std::string::npos) << warnings[0];
  // The state is stored after the send, so a failed start notice leaves no entry for the run.
  EXPECT_FALSE(state_.notification_last_notice_at.contains("r1"));

  auto working = job::execution_notification_hooks(state_, clock, recorder(), {}, warn);
  block_on(working.on_run_started(definition_, run_));
  // The time is the clock's 7000, not the run's start at 0.
  EXPECT_EQ(state_.notification_runtime_state("r1").last_notice_at, 7000);
}

}  // namespace
