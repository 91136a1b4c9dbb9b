#include "scrivel/runtime/turn.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/error.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/intake/approval.hpp"
#include "scrivel/intake/claim_state.hpp"
#include "scrivel/intake/command_validation.hpp"
#include "scrivel/journal/checkpoint.hpp"
#include "scrivel/journal/claimant.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/packages/capability_attach.hpp"
#include "scrivel/packages/manifest.hpp"
#include "scrivel/packages/result.hpp"
#include "scrivel/planning/planner.hpp"
#include "scrivel/planning/planner_reply.hpp"
#include "scrivel/proofs/eval_results.hpp"
#include "scrivel/proofs/receipts.hpp"
#include "scrivel/proofs/review_receipt.hpp"
#include "scrivel/proofs/test_results.hpp"
#include "scrivel/read_model/book_result.hpp"
#include "scrivel/runtime/control.hpp"
#include "scrivel/runtime/turn_answer.hpp"
#include "scrivel/runtime/turn_commit.hpp"
#include "scrivel/runtime/turn_context.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/session/steering.hpp"
#include "scrivel/tools/dispatch.hpp"
#include "scrivel/tools/events.hpp"
#include "scrivel/tools/results.hpp"
#include "scrivel/tools/tool_execution.hpp"

namespace json = platform::json;

namespace scrivel {

using internal::jsonx::lenient_field;
using internal::jsonx::lenient_view;

namespace {

bool all_accepted(const json::array& results) {
  return std::all_of(results.begin(), results.end(),
                     [](const json::value& r) { return json_bool(r, "accepted", false); });
}

json::array to_array(std::vector<json::object> items) {
  json::array out;
  out.reserve(items.size());
  for (auto& item : items) out.emplace_back(std::move(item));
  return out;
}

platform::Task<void> next_change(std::shared_ptr<platform::Event> changed) { co_await changed->wait(); }

// The events one turn recorded: its list in recording order and the ids already in the journal.
struct ScrivelTurnEvents {
  json::array list;
  std::unordered_set<std::string> recorded;
};

bool decided(const json::object& event) {
  auto state = scrivel_json_string(event, "state", "pending");
  return state == "approved" || state == "rejected";
}

// The working state of one turn; the phases below read and extend it in their fixed order. Every member
// coroutine is awaited by its caller in the same statement, so its reference parameters outlive it.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
class Turn {
 public:
  Turn(Daemon& daemon, std::string session_id, std::string book_root, json::value body)
      : daemon_(daemon),
        session_id_(std::move(session_id)),
        book_root_(std::move(book_root)),
        body_(std::move(body)),
        consumer_id_(turn_consumer_id(body_)),
        binding_(daemon_.binding_for_session(session_id_)) {}

  platform::Task<json::object> run() {
    if (auto refusal = turn_guard_book_root(*binding_, book_root_)) co_return *refusal;
    // One turn per session from the claim to the receipt: without it two callers run one command twice.
    auto turn_guard = co_await daemon_.turn_locks.lock(session_id_);
    const JournalReplayPin pin(session_journal_path(book_root_, session_id_));
    co_await claim();
    if (claim_item_.empty()) {
      co_return turn_idle_answer(session_id_, book_root_, claim_receipts_, claim_state_,
                                 previous_claim_state_);
    }
    binding_->active_command_id = command_id_;
    for (auto& receipt : claim_receipts_) receipt = turn_compact_receipt(receipt);
    auto task = std::make_shared<RuntimeTurnTask>();
    task->command_id = command_id_;
    binding_->runtime_turn_task = task;
    // Caught by hand: the error receipt and the clean-up run on a cancel too.
    std::exception_ptr failure;
    std::optional<json::object> result;
    try {
      task->group.spawn(work_into(result));
      co_await task->group.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    end_task(*task);
    // The command's cancel ended the work and records its outcome: the turn records nothing more. The same
    // cancel may stop the turn's caller (the runtime service), whose cancellation then goes on up.
    if (!result && (!failure || (task->group.cancelled() && platform::is_cancellation(failure)))) {
      clean_up();
      if (failure) std::rethrow_exception(failure);
      co_return co_await answer(turn_cancelled_execution(session_id_, command_id_));
    }
    if (failure) {
      co_await append_error_receipt(platform::error_text(failure));
      clean_up();
      std::rethrow_exception(failure);
    }
    clean_up();
    co_return std::move(*result);
  }

 private:
  platform::Task<void> work_into(std::optional<json::object>& result) { result = co_await work(); }

  // The turn's work has ended, however: a cancel waiting for it goes on.
  void end_task(RuntimeTurnTask& task) {
    task.ended = true;
    task.ended_signal.notify_all();
    if (binding_->runtime_turn_task.get() == &task) binding_->runtime_turn_task.reset();
  }

  std::int64_t now() const { return daemon_.clock->now(); }

  // The claim state as far as a turn reads it: its counts, and the first item of each class.
  platform::Task<json::object> claim_view(ClaimItems listed = ClaimItems::FirstOfEach) {
    auto path = session_journal_path(book_root_, session_id_);
    auto records = co_await read_session_journal_records(path);
    co_return runtime_claim_state_of_records(session_id_, book_root_, *records, path, listed);
  }

  // The claim: a receipt for the first claimable command when no claim is active, decided again and
  // appended under the journal's lock (another daemon on the book may claim at the same time), and under
  // the session's intake mutex so it cannot interleave with this daemon's command intake. A command
  // another live process claimed is that process's to run; one claimed by a process that is gone is
  // claimable again and taken over by a new claim.
  platform::Task<void> claim() {
    json::object claim_state;
    {
      auto intake = co_await daemon_.session_locks.lock(session_id_);
      auto previous = co_await claim_view();
      if (json_array_items(previous, "claimed_commands").empty()) {
        for (auto& receipt : runtime_claim_receipts(session_id_, book_root_, previous, body_, now())) {
          auto command_id = lenient_field<&journal_forms::RuntimeReceipt::command_id>(receipt).value_or("");
          auto path = session_journal_path(book_root_, session_id_);
          if (co_await append_session_journal_if(book_root_, session_id_, "runtime-receipt",
                                                 receipt.as_object(), claim_still_first(command_id, path))) {
            co_await end_taken_over_claim(previous);
            claim_receipts_.push_back(std::move(receipt));
          }
        }
      }
      // A claim state holds the commands it lists, each a prompt that may be megabytes: the turn keeps its
      // counters, and the claimed command once.
      previous_claim_state_ = turn_compact_claim_state(previous);
      previous = {};
      claim_state = co_await claim_view();
      claim_state_ = turn_compact_claim_state(claim_state);
    }
    auto* claimed = claim_state.if_contains("claimed_commands");
    if (claimed == nullptr || !claimed->is_array() || claimed->as_array().empty() ||
        !claimed->as_array().front().is_object())
      co_return;
    auto& front = claimed->as_array().front().as_object();
    const auto* receipt = front.if_contains("receipt");
    if (receipt == nullptr || !claimed_by_this_process(*receipt)) co_return;
    claim_item_ = std::move(front);
    command_ = json_object_field_or_empty(claim_item_, "command");
    command_id_ = scrivel_json_string(claim_item_, "command_id", "");
    kind_ = turn_command_kind(command_);
  }

  platform::Task<json::object> work() {
    co_await gather_context();
    co_await decide_control();
    json::object execution;
    if (!json_bool(validation_, "ok", false)) {
      co_await record(turn_invalid_event(session_id_, command_id_, validation_, now()));
      execution = turn_invalid_execution(session_id_, command_id_, web_search_, validation_, tool_results_,
                                         events_.list);
    } else if (auto effect = scrivel_json_string(decision_, "effect", "");
               runtime_turn_drops_idle_control(command_, effect)) {
      execution = runtime_turn_dropped_control_execution(session_id_, command_id_, command_, decision_,
                                                         events_.list, now());
    } else if (runtime_turn_defers_idle_steer(command_, effect)) {
      execution = runtime_turn_deferred_steer_execution(session_id_, command_id_, command_, decision_,
                                                        events_.list, now());
    } else {
      for (const auto& entry : deferred_steering_)
        co_await record(runtime_turn_applied_deferred_steer_event(session_id_, command_id_, entry, now()));
      co_await plan_and_run();
      execution = co_await outputs();
    }
    co_await package_and_book_results(execution);
    // The answer shows the execution's compact form; the whole record goes on into the turn's receipt.
    auto shown = turn_compact_execution(execution);
    co_await persist(std::move(execution));
    co_return co_await answer(std::move(shown));
  }

  // The command's context in the journal: the checkpoint an earlier turn left, deferred steering, the
  // governed capability.
  platform::Task<void> gather_context() {
    auto events = journal_daemon_events(
        *co_await read_session_journal_records(session_journal_path(book_root_, session_id_)));
    checkpoint_ = runtime_continuation_for_command(events, command_id_);
    resumed_ = runtime_continuation_is_active(checkpoint_);
    if (kind_ != "steer" && kind_ != "cancel")
      deferred_steering_ = runtime_turn_pending_deferred_steering(events);
    if (!deferred_steering_.empty())
      command_ = json_object_with_field(command_, "deferred_steering", deferred_steering_);
    // The body is checked as claimed: the capability resolution below is the turn's own annotation, not
    // a field the client sent.
    validation_ = validate_command_body(session_id_, command_);
    command_ = co_await runtime_turn_attach_active_capability(book_root_, session_id_, std::move(command_));
  }

  platform::Task<void> decide_control() {
    {
      auto state = co_await control_turn_payload(session_id_, book_root_, command_id_);
      decision_ = runtime_turn_control_decision(state, command_id_);
      control_state_ = runtime_control_state_compact(state);
      decision_shown_ =
          decision_.empty() ? json::value(nullptr) : json::value(runtime_control_decision_compact(decision_));
    }
    web_search_ = turn_web_search(command_);
    auto started = turn_started_event(session_id_, command_id_, now());
    if (resumed_) {
      tool_results_ = json_array_items(checkpoint_, "tool_results");
    } else {
      co_await record(std::move(started));
    }
  }

  // Records one event of the turn once: in the turn's list, on the live log, then in the journal.
  platform::Task<void> record(json::object event) {
    if (event.empty()) co_return;
    std::string id(journal_forms::text_of<&EventHead::id>(event));  // kept after the event moves on
    if (!id.empty() && events_.recorded.contains(id)) co_return;
    events_.list.emplace_back(event);
    binding_->add_live_event(event);
    co_await daemon_.persist_event(*binding_, std::move(event));
    if (!id.empty()) events_.recorded.insert(id);
  }

  platform::Task<void> record_all(const json::array& events) {
    for (const auto& event : events)
      if (event.is_object()) co_await record(event.as_object());
  }

  // Planning and the step loop: each step one batch of gated calls, with model follow-ups while allowed.
  platform::Task<void> plan_and_run() {
    bool explicit_calls = !runtime_turn_explicit_tool_calls(command_).empty();
    bool model_allowed = runtime_turn_model_planning_allowed(command_);
    // The planner's own copy of the announcement carries the same stamp, so the journal holds it once.
    auto first_stamp = now();
    if (!resumed_ && !explicit_calls && model_allowed) {
      auto detail = "Tarnwick is asking model `" + runtime_turn_requested_model_label(command_) +
                    "` to choose one bounded Scrivel tool batch.";
      co_await record(scrivel_event(session_id_, command_id_, "runtime", "runtime.planner_started",
                                    "Scrivel model planner started", "running", detail, first_stamp));
    }
    if (resumed_) {
      plan_ = json_object_field_or_empty(checkpoint_, "plan");
    } else {
      plan_ = co_await runtime_turn_plan_tool_calls(daemon_.model_loader, command_, first_stamp);
    }
    if (model_allowed && !explicit_calls &&
        scrivel_json_string(plan_, "planner_mode", "") != kScrivelPlannerModel) {
      auto boundary = scrivel_event(
          session_id_, command_id_, "runtime", "runtime.planner_started", "Scrivel model planner boundary",
          "running", "Tarnwick is enforcing model-tool-calls for the selected provider model.", now());
      plan_ = runtime_turn_failed_planner_result(command_, runtime_turn_requested_model(command_),
                                                 "model turn rejected a non-model planner projection",
                                                 std::move(boundary), now());
    }
    if (resumed_) planner_steps_ = json_array_items(checkpoint_, "planner_steps");
    step_limit_ = runtime_turn_model_max_steps(command_);
    std::int32_t resume_step = resumed_ ? checkpoint_step() : 0;
    std::int32_t resume_tool =
        resumed_ ? lenient_field<&journal_forms::ContinuationEvent::tool_index>(checkpoint_).value_or(0) : 0;

    for (std::int32_t step = resume_step; step < step_limit_; ++step) {
      bool resuming = resumed_ && step == resume_step;
      if (!resuming) {
        planner_steps_.emplace_back(plan_);
        co_await record_all(json_array_items(plan_, "events"));
      }
      auto batch = json_array_items(plan_, "tool_calls");
      if (batch.empty() && !json_bool(plan_, "failed", false)) batch = runtime_turn_tool_calls(command_);
      if (!resuming)
        co_await record_all(
            runtime_turn_planner_progress_events(session_id_, command_id_, plan_, batch, step, now()));
      json::array step_results = resuming ? json_array_items(checkpoint_, "step_results") : json::array{};
      co_await run_batch(batch, step_results, step, resuming ? resume_tool : 0);

      if (waiting()) break;
      if (scrivel_json_string(plan_, "planner_mode", "") != kScrivelPlannerModel) break;
      if (runtime_turn_tool_calls_include_finish(batch)) break;
      if (step + 1 >= step_limit_) break;
      auto stamp = now();
      auto detail = "Tarnwick is feeding tool results back to model `" +
                    scrivel_json_string(plan_, "model", "") + "` for another bounded Scrivel tool batch.";
      co_await record(scrivel_event(session_id_, command_id_, "runtime", "runtime.planner_started",
                                    "Scrivel model planner continued", "running", detail, stamp));
      auto next = co_await runtime_turn_model_followup_plan(daemon_.model_loader, command_, plan_, batch,
                                                            step_results, stamp);
      bool more = !json_array_items(next, "tool_calls").empty();
      plan_ = std::move(next);
      if (!more) {
        planner_steps_.emplace_back(plan_);
        co_await record_all(json_array_items(plan_, "events"));
        break;
      }
    }
  }

  bool waiting() const { return !scrivel_json_string(approval_, "approval_id", "").empty(); }

  // The step the checkpoint the turn resumes from held.
  std::int32_t checkpoint_step() const {
    return lenient_field<&journal_forms::ContinuationEvent::step_index>(checkpoint_).value_or(0);
  }

  platform::Task<void> run_batch(const json::array& batch, json::array& step_results, std::int32_t step,
                                 std::int32_t first_call) {
    auto size = static_cast<std::int32_t>(batch.size());
    for (std::int32_t i = first_call; i < size; ++i) {
      const auto& call = batch[static_cast<std::size_t>(i)];
      auto decision = co_await gate(call, step, i, step_results, first_call);
      if (!decision) co_return;  // held for the operator: the batch ends here
      auto state = scrivel_json_string(*decision, "state", "");
      json::object result;
      if (state == "approved") {
        co_await record(runtime_turn_tool_call_event(session_id_, command_id_, call, step + 1, i,
                                                     scrivel_json_string(plan_, "planner_mode", ""),
                                                     scrivel_json_string(plan_, "model", ""), now()));
      }
      if (state == "rejected") {
        result = runtime_rejected_tool_execution(session_id_, book_root_, command_id_, call, *decision);
      } else {
        result = co_await execute_tool_call(session_id_, book_root_, runtime_turn_tool_body(command_, call),
                                            now());
      }
      bool accepted = json_bool(result, "accepted", false);
      auto event = json_object_field_or_empty(result, "event");
      tool_results_.emplace_back(result);
      step_results.emplace_back(std::move(result));
      co_await record(std::move(event));
      if (!accepted && scrivel_json_string(plan_, "planner_mode", "") != kScrivelPlannerModel) co_return;
    }
  }

  // The approval gate of call `index` of step `step`: the call's approval record when it may go on (empty
  // for a call that needs no operator), none when it is still held after the wait.
  platform::Task<std::optional<json::object>> gate(const json::value& call, std::int32_t step,
                                                   std::int32_t index, const json::array& step_results,
                                                   std::int32_t resume_tool) {
    auto ordinal = (step * 1000) + index;
    auto approval_id = runtime_tool_approval_id(command_id_, call, ordinal);
    auto path = session_journal_path(book_root_, session_id_);
    auto held = runtime_tool_approval_event_for_id(
        journal_daemon_events(*co_await read_session_journal_records(path)), approval_id);
    if (runtime_tool_approval_reason(call).empty()) co_return held;
    if (scrivel_json_string(held, "state", "pending") != "pending") co_return held;

    json::object request;
    bool resumed_here =
        resumed_ && step == checkpoint_step() && index == resume_tool &&
        lenient_view<&journal_forms::ContinuationEvent::approval_id>(checkpoint_).value_or("") == approval_id;
    if (resumed_here) {
      request = json_object_field_or_empty(checkpoint_, "approval");
    } else {
      request = runtime_tool_approval_event(session_id_, command_id_, call, ordinal, "pending",
                                            runtime_turn_tool_call_id(call, step + 1, index), "", now());
      co_await record(request);
      co_await record(runtime_continuation_event(session_id_, command_id_, plan_, planner_steps_,
                                                 tool_results_, step_results, request, step, index, now()));
    }
    held = co_await wait_for_decision(approval_id, runtime_approval_wait_ms(command_));
    if (scrivel_json_string(held, "state", "pending") == "pending") {
      approval_ = std::move(request);
      co_return std::nullopt;
    }
    co_return held;
  }

  // Waits at most `wait_ms` for the operator's decision on the approval id: the journal is read again
  // whenever the session's live events change and once more at the deadline. Client runtime events never
  // count as a decision.
  platform::Task<json::object> wait_for_decision(std::string approval_id, std::int32_t wait_ms) {
    auto path = session_journal_path(book_root_, session_id_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(wait_ms, 0));
    for (;;) {
      auto seen = binding_->live_events.size();
      auto latest = runtime_tool_approval_event_for_id(
          journal_daemon_events(*co_await read_session_journal_records(path)), approval_id);
      if (decided(latest)) co_return latest;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) co_return latest;
      if (binding_->live_events.size() != seen) continue;
      auto changed = binding_->live_events_changed;
      try {
        co_await platform::with_timeout_void(left, [changed] { return next_change(changed); });
      } catch (const platform::TimeoutError&) {
        // The deadline test of the next round ends the wait after one more read of the journal.
        continue;
      }
    }
  }

  // Acceptance and outputs per command kind, then the finished event and the execution record.
  platform::Task<json::object> outputs() {
    TurnExecution turn;
    bool wait = waiting();
    bool tools_ok = wait || turn_tools_accepted(command_, planner_steps_, tool_results_);
    if (!wait && (kind_ == "run_tests" || kind_ == "run_build")) {
      turn.test_results = runtime_turn_test_results(session_id_, book_root_, command_, tool_results_, now());
      for (const auto& result : turn.test_results) {
        turn.test_events.push_back(result);
        if (result.is_object()) co_await record(result.as_object());
      }
    }
    if (!wait && tools_ok && kind_ == "run_eval") {
      turn.eval_results = co_await runtime_turn_eval_results(session_id_, book_root_, command_, now());
      for (const auto& result : turn.eval_results) {
        auto event = runtime_turn_eval_event(session_id_, command_id_, command_, result, now());
        turn.eval_events.emplace_back(event);
        co_await record(std::move(event));
      }
    }
    bool evals_ok = all_accepted(turn.eval_results);
    if (!wait && tools_ok && kind_ == "commit") {
      turn.commit_results = co_await runtime_turn_commit_results(session_id_, book_root_, command_, now());
      for (const auto& result : turn.commit_results) {
        auto event = runtime_turn_commit_event(session_id_, command_id_, command_, result, now());
        turn.commit_events.emplace_back(event);
        co_await record(std::move(event));
      }
    }
    bool accepted = wait || (tools_ok && evals_ok && all_accepted(turn.commit_results));
    if (kind_ == "steer")
      co_await record(
          runtime_turn_steer_settlement_event(session_id_, command_id_, command_, accepted, now()));
    if (!wait && accepted && (kind_ == "accept" || kind_ == "reject")) {
      turn.review_receipts =
          co_await runtime_turn_review_receipts(session_id_, book_root_, command_, kind_, now());
      for (const auto& receipt : turn.review_receipts) {
        auto event =
            runtime_turn_review_receipt_event(session_id_, command_id_, command_, receipt, kind_, now());
        turn.review_events.emplace_back(event);
        co_await record(std::move(event));
      }
    }
    if (!wait) {
      co_await record(runtime_turn_finished_event(session_id_, command_id_, accepted,
                                                  static_cast<std::int64_t>(tool_results_.size()), now()));
    }
    turn.accepted = accepted;
    turn.session_id = session_id_;
    turn.command_id = command_id_;
    turn.web_search = web_search_;
    turn.command_kind = kind_;
    turn.waiting_approval = wait;
    // What the execution record holds the turn reads no more: moved into it, not copied.
    turn.control_decision = std::move(decision_);
    turn.plan = std::move(plan_);
    turn.planner_steps = std::move(planner_steps_);
    turn.step_limit = step_limit_;
    turn.tool_results = std::move(tool_results_);
    turn.deferred_steering = std::move(deferred_steering_);
    turn.approval = std::move(approval_);
    turn.events = events_.list;
    co_return turn_execution_record(std::move(turn));
  }

  platform::Task<void> package_and_book_results(const json::object& execution) {
    bool wait = json_bool(execution, "waiting_approval", false);
    if (!wait && json_bool(execution, "accepted", false))
      package_results_ = to_array(
          co_await runtime_turn_package_results(session_id_, book_root_, command_, execution, now()));
    for (const auto& result : package_results_)
      package_events_.emplace_back(package_result_event_record(session_id_, command_id_, result, now()));
    // Without package results there is no book result (and nothing to copy the command and record for).
    if (!wait && !package_results_.empty())
      book_results_ = co_await runtime_turn_book_results(session_id_, book_root_, command_, execution,
                                                         package_results_, now());
  }

  // The receipt that resolves the command (none while an approval is open), then the binding's counters,
  // the events that were only listed, the package and book results and the snapshot.
  platform::Task<void> persist(json::object execution) {
    if (!json_bool(execution, "waiting_approval", false)) {
      auto receipt =
          runtime_turn_receipt(session_id_, book_root_, claim_item_, execution, consumer_id_, now());
      execution = {};
      // The answer shows the receipt's compact form; the whole one goes to the journal.
      turn_receipt_ = turn_compact_receipt(receipt);
      co_await append_session_journal(book_root_, session_id_, "runtime-receipt", std::move(receipt));
      receipt_written_ = true;
    }
    binding_->command_count = journal_record_count(
        *co_await read_session_journal_records(session_journal_path(book_root_, session_id_)), "command");
    binding_->last_command_id = command_id_;
    binding_->last_updated = now();
    for (const auto& item : events_.list) {
      if (!item.is_object()) continue;
      auto id = scrivel_json_string(item, "id", "");
      if (!id.empty() && events_.recorded.contains(id)) continue;
      binding_->add_live_event(item.as_object());
      co_await daemon_.persist_event(*binding_, item.as_object());
      if (!id.empty()) events_.recorded.insert(id);
    }
    for (std::size_t i = 0; i < package_results_.size(); ++i) {
      const auto& event = package_events_[i].as_object();
      binding_->add_live_event(event);
      co_await daemon_.persist_package_result(package_results_[i].as_object(), *binding_, event);
    }
    for (const auto& result : book_results_)
      if (result.is_object()) co_await daemon_.persist_book_result(result.as_object(), *binding_);
    co_await daemon_.persist_session(*binding_);
  }

  platform::Task<json::object> answer(json::object execution) {
    RuntimeTurnOutcome outcome;
    outcome.session_id = session_id_;
    outcome.book_root = book_root_;
    outcome.command_id = command_id_;
    outcome.capability_resolution = json_object_field_or_empty(command_, "active_capability");
    outcome.claim_receipts = std::move(claim_receipts_);
    outcome.turn_receipt =
        receipt_written_ ? json::value(turn_compact_receipt(turn_receipt_)) : json::value(nullptr);
    turn_receipt_ = {};
    outcome.runtime_control_state = std::move(control_state_);
    outcome.runtime_control_decision = std::move(decision_shown_);
    outcome.execution = std::move(execution);
    outcome.package_results = std::move(package_results_);
    outcome.package_events = std::move(package_events_);
    outcome.book_results = std::move(book_results_);
    outcome.claim_state = turn_compact_claim_state(co_await claim_view(ClaimItems::None));
    outcome.previous_claim_state = std::move(previous_claim_state_);
    co_return turn_answer(outcome);
  }

  // Without a receipt the claimed command would block the session's queue for good: a turn that raised
  // after its claim resolves it as failed, as far as the journal still lets it.
  platform::Task<void> append_error_receipt(std::string error_text) {
    if (receipt_written_) co_return;
    auto receipt = turn_error_receipt(session_id_, book_root_, claim_item_, consumer_id_, error_text,
                                      events_.list, now());
    try {
      co_await append_session_journal(book_root_, session_id_, "runtime-receipt", std::move(receipt));
    } catch (const std::exception& e) {
      // The original failure is what the caller sees; this one only loses the receipt.
      static_cast<void>(e);
    }
  }

  void clean_up() { turn_release_active_command(*binding_, command_id_); }

  Daemon& daemon_;
  std::string session_id_;
  std::string book_root_;
  json::value body_;
  std::string consumer_id_;
  std::shared_ptr<ScrivelSessionBinding> binding_;

  json::object previous_claim_state_;
  json::array claim_receipts_;
  json::object claim_state_;
  json::object claim_item_;
  json::object command_;
  std::string command_id_;
  std::string kind_;

  json::object checkpoint_;
  bool resumed_ = false;
  json::array deferred_steering_;
  json::object control_state_;
  json::object decision_;
  json::value decision_shown_;  // the decision's compact form, the answer's
  bool web_search_ = false;
  json::object validation_;

  ScrivelTurnEvents events_;
  json::array tool_results_;
  json::object approval_;
  json::object plan_;
  json::array planner_steps_;
  std::int32_t step_limit_ = 8;

  json::array package_results_;
  json::array package_events_;
  json::array book_results_;
  json::object turn_receipt_;
  bool receipt_written_ = false;
};
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

// The daemon outlives every turn it runs (the server awaits its handlers, the runtime loop and service
// are tasks of the daemon's group), so the turn may hold it by reference.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<json::object> runtime_turn_execute(Daemon& daemon, std::string session_id,
                                                  std::string book_root, json::value body) {
  Turn turn(daemon, std::move(session_id), std::move(book_root), std::move(body));
  co_return co_await turn.run();
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

platform::Task<json::object> Daemon::runtime_turn_execute(std::string session_id, std::string book_root,
                                                          json::value body) {
  co_return co_await scrivel::runtime_turn_execute(*this, std::move(session_id), std::move(book_root),
                                                   std::move(body));
}

void turn_release_active_command(ScrivelSessionBinding& binding, const std::string& command_id) {
  if (binding.active_command_id == command_id) binding.active_command_id.clear();
}

json::object turn_error_receipt(const std::string& session_id, const std::string& book_root,
                                const json::object& claim_item, const std::string& consumer_id,
                                const std::string& error_text, const json::array& events, std::int64_t now) {
  auto execution = command_answer_head(false, session_id, scrivel_json_string(claim_item, "command_id", ""));
  execution["control"] = "runtime-error";
  execution["message"] = error_text;
  execution["events"] = events;
  return runtime_turn_receipt(session_id, book_root, claim_item, execution, consumer_id, now);
}

json::object turn_cancelled_execution(const std::string& session_id, const std::string& command_id) {
  auto execution = command_answer_head(false, session_id, command_id);
  execution["cancelled"] = true;
  execution["control"] = "cancelled";
  execution["message"] = "Tarnwick cancelled the active Scrivel request.";
  return execution;
}

json::object turn_execution_record(TurnExecution turn) {
  auto out = command_answer_head(turn.accepted, turn.session_id, turn.command_id);
  out["web_search"] = turn.web_search;
  out["control"] = turn.waiting_approval ? std::string("await_approval") : turn.command_kind;
  if (turn.waiting_approval) {
    out["message"] = "Tarnwick is waiting for operator approval before continuing this turn";
  } else if (turn.accepted) {
    out["message"] = "Tarnwick native runtime turn completed `" + turn.command_kind + "`";
  } else {
    out["message"] = "Tarnwick native runtime turn failed during tool execution";
  }
  const auto planner_mode = scrivel_json_string(turn.plan, "planner_mode", "deterministic-fallback");
  const auto planner_step_count = static_cast<std::int64_t>(turn.planner_steps.size());
  out["runtime_control_decision"] = std::move(turn.control_decision);
  out["planner"] = std::move(turn.plan);
  out["planner_steps"] = std::move(turn.planner_steps);
  out["planner_mode"] = planner_mode;
  out["planner_step_count"] = planner_step_count;
  out["model_step_limit"] = turn.step_limit;
  out["tool_results"] = std::move(turn.tool_results);
  out["test_results"] = std::move(turn.test_results);
  out["test_events"] = std::move(turn.test_events);
  out["eval_results"] = std::move(turn.eval_results);
  out["eval_events"] = std::move(turn.eval_events);
  out["commit_results"] = std::move(turn.commit_results);
  out["commit_events"] = std::move(turn.commit_events);
  out["review_receipts"] = std::move(turn.review_receipts);
  out["review_events"] = std::move(turn.review_events);
  out["deferred_steering"] = std::move(turn.deferred_steering);
  out["waiting_approval"] = turn.waiting_approval;
  out["approval"] = std::move(turn.approval);
  out["events"] = std::move(turn.events);
  return out;
}

bool turn_tools_accepted(const json::value& command, const json::array& planner_steps,
                         const json::array& tool_results) {
  bool model = false;
  for (const auto& plan : planner_steps) {
    if (json_bool(plan, "failed", false)) return false;
    if (scrivel_json_string(plan, "planner_mode", "") == kScrivelPlannerModel) model = true;
  }
  if (model) return runtime_turn_model_execution_accepted(command, tool_results);
  return all_accepted(tool_results);
}

}  // namespace scrivel
