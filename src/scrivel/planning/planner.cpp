/*
 * Plans the tool batches of a turn, taking explicit calls from the command or asking a provider
 * model to choose. The first step stores the selector, the transcript and the model's reply in its
 * plan, and the follow-up step reads them back from there, since no state is kept between the
 * calls. Both steps send their request through try_chat and build the result with plan_from_reply.
 * A missing model, a chat error or a reply without usable calls ends in a plan marked failed with
 * an empty call list.
 */
#include "scrivel/planning/planner.hpp"

#include <algorithm>
#include <exception>

#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/records.hpp"
#include "scrivel/planning/planner_prompt.hpp"
#include "scrivel/planning/planner_reply.hpp"
#include "scrivel/runtime/turn_plan.hpp"
#include "scrivel/tools/events.hpp"
#include "transport/chat.hpp"
#include "transport/errors.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

constexpr std::int32_t kDefaultTimeoutMs = 60000;
constexpr std::int32_t kMinTimeoutMs = 1000;
constexpr std::int32_t kMaxTimeoutMs = 120000;
// The model's reply, including the arguments of its tool calls, has to fit in this many tokens.
constexpr std::int32_t kMaxTokens = 1200;
constexpr std::string_view kNoSelector = "Scrivel requires a model selected from the provider catalog";
// Sent as a user message by the follow-up step. It is added to the transcript that the next plan
// stores, so the model keeps seeing it in later steps.
constexpr std::string_view kRecovery =
    "Implementation recovery boundary: the two-call inspection budget is exhausted and no mutation has been "
    "recorded. Your next tool call must be a bounded write or edit that advances the requested "
    "implementation. "
    "Use one multi-file patch when practical. Do not perform more discovery, create a generic scaffold, or "
    "initialize a nested repository. If a concrete external blocker truly prevents any edit, call finish and "
    "state that blocker precisely.";

// The session id is read from the command itself but the command id from its "packet" member; a
// missing one becomes an empty string.
json::object planner_event(const json::value& command, std::string_view kind, std::string_view title,
                           std::string_view status, std::string_view detail, std::int64_t now) {
  return scrivel_event(scrivel_json_string(command, "session_id", ""),
                       scrivel_json_string(json_object_field_or_empty(command, "packet"), "command_id", ""),
                       "runtime", kind, title, status, detail, now);
}

// Gives every plan the same first three members; the callers add at least "tool_calls" and
// "events", which are present even when empty.
json::object plan_header(std::string_view mode) {
  return json::object{
      {"kind", "scrivel-runtime-turn-planner"}, {"protocol", "scrivel.v1"}, {"planner_mode", mode}};
}

// The plan a model reply gives: its tool calls with the started and selected events, the transcript and the
// reply message; a failed planner result when the reply has no usable call. `follow_up` words the texts for a
// continued turn.
json::object plan_from_reply(const json::object& command, const std::string& model,
                             const json::value& completion, json::object started, json::array messages,
                             bool follow_up, std::int64_t now) {
  // Usable calls are extracted before anything else is built, because an empty list turns the
  // whole reply into a failure that still carries the started event.
  auto calls = runtime_turn_tool_calls_from_model_response(completion);
  if (calls.empty())
    return runtime_turn_failed_planner_result(
        command, model,
        follow_up ? "model planner follow-up returned no usable Scrivel tool calls"
                  : "model planner returned no usable Scrivel tool calls",
        std::move(started), now);
  auto selected = planner_event(
      command, "runtime.planner_selected",
      follow_up ? "Scrivel model planner continued with tools" : "Scrivel model planner selected tools",
      "done",
      "Model `" + model + "` selected " + std::to_string(calls.size()) + (follow_up ? " follow-up" : "") +
          " Scrivel tool call(s).",
      now);
  auto reply = runtime_turn_model_response_message(completion);
  auto plan = plan_header(kScrivelPlannerModel);
  plan["model"] = model;
  plan["tool_call_count"] = static_cast<std::int64_t>(calls.size());
  plan["tool_calls"] = calls;
  plan["events"] = json::array{std::move(started), std::move(selected)};
  // The messages stored here are those sent to the model, without its reply. The reply goes in its
  // own member, and the follow-up step appends it; adding it here too would put it in the
  // transcript twice.
  plan["model_messages"] = std::move(messages);
  plan["model_response_message"] = std::move(reply);
  return plan;
}

// The completion of one chat call, or the failure summary.
struct ChatOutcome {
  // Set only on success. Callers test this member and not `failure`, so an error with an empty
  // summary still counts as failed.
  std::optional<json::value> completion;
  std::string failure;
};

// The arguments are taken by value so that the coroutine owns them while it is suspended.
platform::Task<ChatOutcome> try_chat(model::Model model, transport::Request request, json::value command) {
  ChatOutcome outcome;
  // Exceptions derived from std::exception become text here, including one raised while the
  // completion is converted to JSON. The request is built by the callers before this point, so an
  // error in building it is not caught.
  try {
    auto completion =
        co_await runtime_turn_model_chat(std::move(model), std::move(request), std::move(command));
    outcome.completion = completion.to_json();
  } catch (const std::exception& e) {
    outcome.failure = transport::error_summary(e);
  }
  co_return outcome;
}

}  // namespace

std::int32_t runtime_turn_model_timeout_ms(const json::value& command) {
  auto payload = json_object_field_or_empty(command, "payload");
  auto value = json_int(payload, "planner_timeout_ms", kDefaultTimeoutMs);
  // Out-of-range values are moved to the nearest bound rather than refused: 500 becomes 1000 and
  // 300000 becomes 120000.
  return std::clamp(value, kMinTimeoutMs, kMaxTimeoutMs);
}

std::optional<std::int32_t> runtime_turn_model_timeout_for_provider(const model::Model& model,
                                                                    const json::value& command) {
  // For this backend the command's planner_timeout_ms is not even read, and the chat options get
  // no time-out from the planner.
  if (model.model_type.saas == model::SaaS::CodexOAuth) return std::nullopt;
  return runtime_turn_model_timeout_ms(command);
}

transport::Request runtime_turn_model_plan_request_from_messages(
    std::string model_name, const json::array& transcript,
    std::vector<transport::ChatCompletionToolParam> tools) {
  transport::Request request;
  request.model = std::move(model_name);
  // from_json raises on a message it cannot decode; this happens outside try_chat, so the error
  // leaves the planning step as an exception and not as a failed plan.
  for (std::size_t i = 0; i < transcript.size(); ++i)
    request.messages.push_back(transport::ChatCompletionMessageParam::from_json(transcript[i]));
  request.tools = std::move(tools);
  request.max_tokens = kMaxTokens;
  // Temperature 0 asks for the least random choice, so equal transcripts tend to give equal
  // batches.
  request.temperature = 0.0;
  request.reasoning_effort = transport::ChatCompletionReasoningEffort::None;
  request.stream = true;
  return request;
}

transport::Request runtime_turn_model_plan_request(std::string model_name, const json::value& command) {
  return runtime_turn_model_plan_request_from_messages(std::move(model_name),
                                                       runtime_turn_model_initial_messages(command),
                                                       runtime_turn_model_tools_for_command(command));
}

platform::Task<transport::ChatCompletion> runtime_turn_model_chat(model::Model model,
                                                                  transport::Request request,
                                                                  json::value command) {
  transport::ChatOptions options;
  options.timeout_ms = runtime_turn_model_timeout_for_provider(model, command);
  co_return co_await transport::chat(model, request, std::move(options));
}

// The prior event comes first, so a reader sees the start of planning before its failure. The plan
// has no "model_messages", which means that a follow-up on it stops at the transcript check and
// fails as well.
json::object runtime_turn_failed_planner_result(const json::value& command, std::string_view model,
                                                std::string_view message, json::object prior_event,
                                                std::int64_t now) {
  auto failed = planner_event(command, "runtime.planner_failed", "Scrivel model planner failed closed",
                              "failed", message, now);
  auto plan = plan_header(kScrivelPlannerModel);
  plan["failed"] = true;
  plan["model"] = model;
  plan["tool_calls"] = json::array{};
  plan["events"] = json::array{std::move(prior_event), std::move(failed)};
  plan["message"] = message;
  return plan;
}

platform::Task<json::object> runtime_turn_plan_tool_calls(std::shared_ptr<model::Loader> loader,
                                                          json::object command, std::int64_t now) {
  auto requested = runtime_turn_requested_model(command);
  auto selector = runtime_model_selector(requested);
  // The selector is checked before the explicit calls, so a command that brings its own calls
  // still fails without a valid model.
  if (!selector) {
    // Planning never began here, yet a started event with status "failed" is made, because the
    // failed plan needs a prior event.
    auto rejected = planner_event(command, "runtime.planner_started", "Scrivel model planner rejected model",
                                  "failed", kNoSelector, now);
    co_return runtime_turn_failed_planner_result(command, requested, kNoSelector, std::move(rejected), now);
  }
  auto explicit_calls = runtime_turn_explicit_tool_calls(command);
  // Explicit calls are used as given, without loading a model. The plan has no "model" or
  // transcript, so it cannot be continued by the model follow-up.
  if (!explicit_calls.empty()) {
    auto plan = plan_header(kScrivelPlannerExplicit);
    plan["tool_calls"] = std::move(explicit_calls);
    plan["events"] = json::array{};
    co_return plan;
  }
  // The empty call list is no failure here: "failed" is not set, and the planner mode tells the
  // caller to use the fallback.
  if (!runtime_turn_model_planning_allowed(command)) {
    auto plan = plan_header(kScrivelPlannerFallback);
    plan["tool_calls"] = json::array{};
    plan["events"] = json::array{};
    co_return plan;
  }

  const auto& s = *selector;
  auto model = co_await loader->get_model(s);
  // Built before the model is tested, so that the failure for an unknown model can carry it too.
  auto started =
      planner_event(command, "runtime.planner_started", "Scrivel model planner started", "running",
                    "Tarnwick is asking model `" + s + "` to choose one bounded Scrivel tool batch.", now);
  if (!model)
    co_return runtime_turn_failed_planner_result(command, s, "model planner unavailable: model not found",
                                                 std::move(started), now);
  // The request below builds its messages from the same command; this copy is kept for the plan so
  // the next step can continue the conversation.
  auto messages = runtime_turn_model_initial_messages(command);
  // The provider gets the model's own name, while events and plan use the selector `s`, which the
  // follow-up needs to load the model again.
  auto request = runtime_turn_model_plan_request(model->model_name, command);
  auto outcome = co_await try_chat(*model, std::move(request), command);
  if (!outcome.completion)
    co_return runtime_turn_failed_planner_result(command, s, "model planner failed: " + outcome.failure,
                                                 std::move(started), now);
  co_return plan_from_reply(command, s, *outcome.completion, std::move(started), std::move(messages), false,
                            now);
}

platform::Task<json::object> runtime_turn_model_followup_plan(std::shared_ptr<model::Loader> loader,
                                                              json::object command, json::object previous,
                                                              json::array calls, json::array executions,
                                                              std::int64_t now) {
  auto s = scrivel_json_string(previous, "model", "");
  auto started = planner_event(
      command, "runtime.planner_started", "Scrivel model planner continued", "running",
      "Tarnwick is feeding tool results back to model `" + s + "` for another bounded Scrivel tool batch.",
      now);
  auto transcript = json_array_items(previous, "model_messages");
  auto reply = json_object_field_or_empty(previous, "model_response_message");
  // Without the selector, the earlier messages and the last reply there is nothing to continue, so
  // the step fails before the loader is asked.
  if (s.empty() || transcript.empty() || !runtime_turn_model_message_present(reply))
    co_return runtime_turn_failed_planner_result(
        command, s, "model planner cannot continue: missing prior model transcript", std::move(started), now);
  // The assistant reply must come before the tool results, since the chat protocol ties each
  // result to a call in the message ahead of it.
  transcript.emplace_back(reply);
  // Calls and executions are paired by position, and the loop ends with the shorter list, so three
  // calls with two executions add two results.
  for (std::size_t i = 0; i < calls.size() && i < executions.size(); ++i)
    transcript.emplace_back(runtime_turn_model_tool_result_message(calls[i], executions[i]));
  auto lowered = scrivel_ascii_lower(runtime_turn_prompt_text(command));
  // The reminder needs all three conditions: a coding request, at least two completed steps and no
  // mutation so far. The steps are counted after the new results were appended, so the batch that
  // just ran is included.
  if (runtime_turn_model_needs_coding_tools(command, lowered) &&
      runtime_turn_model_completed_steps(transcript) > 1 &&
      !runtime_turn_model_transcript_has_mutation(transcript))
    transcript.emplace_back(json::object{{"role", "user"}, {"content", kRecovery}});

  auto model = co_await loader->get_model(s);
  if (!model)
    co_return runtime_turn_failed_planner_result(
        command, s, "model planner follow-up unavailable: model not found", std::move(started), now);
  // The transcript is passed by const reference and stays intact, so it can be moved into the plan
  // once the reply is in.
  auto request = runtime_turn_model_plan_request_from_messages(model->model_name, transcript,
                                                               runtime_turn_model_tools_for_command(command));
  auto outcome = co_await try_chat(*model, std::move(request), command);
  if (!outcome.completion)
    co_return runtime_turn_failed_planner_result(
        command, s, "model planner follow-up failed: " + outcome.failure, std::move(started), now);
  // The extended transcript becomes the new plan's "model_messages", so the conversation grows
  // with each follow-up.
  co_return plan_from_reply(command, s, *outcome.completion, std::move(started), std::move(transcript), true,
                            now);
}

}  // namespace scrivel
