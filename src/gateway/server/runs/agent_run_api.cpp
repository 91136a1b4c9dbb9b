// Agent runs over HTTP: POST /v1/agent starts one agent turn in a gateway session and answers 202 before
// the turn runs; GET /v1/runs and /v1/runs/{id} read the run table. Also the JSON request-body reader of
// the orchestration routes and their dispatch.

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "agent/agent.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/runs/agent_run_http.hpp"
#include "gateway/server/runs/runs_http.hpp"
#include "model/loader.hpp"
#include "platform/allocator.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "tarnwick/tarnwick.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// What an agent turn's listener keeps: the last assistant text that is not blank.
struct RunReply {
  std::optional<std::string> content;
};

// Keeps the reply text and publishes the event to the agent-event log under the run id.
platform::Task<void> on_run_event(std::shared_ptr<Gateway> gateway, std::shared_ptr<RunReply> reply,
                                  std::string run_id, event::Event e) {
  if (const auto* message = e.desc().get_if<event::AssistantMessage>())
    if (!blank(message->content)) reply->content = message->content;
  protocol::AgentEventPayload payload;
  payload.run_id = std::move(run_id);
  // The case's name is the "msg" of the event's description; the text is written from the event, not
  // from a JSON copy of it, so a large message is copied once, into the log's entry. It is written on a
  // worker, as any event may carry megabytes (a tool's output, a call's arguments), but for the streamed
  // deltas, many and small. The event never changes, and this copy keeps it while the worker reads it.
  // The text the log keeps is the loop's own copy of the worker's: the log lets it go on the loop, long after
  // the run, where a worker's block freed by the loop would stay with that worker, resident, until the
  // worker's allocator comes by again.
  payload.kind = std::string(e.desc().name());
  if (e.kind() == event::EventDesc::Kind::AssistantMessageDelta) {
    payload.content = e.json_text();
  } else {
    const std::string made = co_await platform::run_blocking([&e] { return e.json_text(); });
    payload.content = made;
  }
  gateway->publish_agent_event(std::move(payload));
}

// Hands back what the loop and the workers freed. Their allocators keep a thread's freed memory until that
// thread comes by again, and what a run made on a worker and let go on the loop (its message's texts, its log
// records) waits for that worker: after a burst of failed runs the idle workers kept it resident. Asked of as
// many workers as the pool may have.
platform::Task<void> give_back_freed_memory() {
  constexpr std::size_t kPoolWorkersAtMost = 16;
  platform::allocator::release_freed_memory();
  co_await platform::run_blocking_shared_void(kPoolWorkersAtMost,
                                              [] { platform::allocator::release_freed_memory(); });
}

// A warning of the gateway's log for a retry of a run's model call, under the run's id.
platform::Task<void> log_retry(internal::pino::Logger logger, std::string run_id,
                               transport::RetryNotice notice) {
  co_await logger.warn("Model request failed; trying again", {{"run_id", run_id},
                                                              {"message", notice.text},
                                                              {"server", notice.server},
                                                              {"attempt", notice.next_attempt},
                                                              {"attempts", notice.attempts},
                                                              {"wait_ms", notice.wait_ms}});
}

// A JSON number truncated toward zero into the signed 32-bit range; `fallback` for anything else.
std::int64_t wait_timeout_ms(const Json* value, std::int64_t fallback) {
  if (value == nullptr || !value->is_number()) return fallback;
  constexpr double kMax = 2147483647.0;
  constexpr double kMin = -2147483648.0;
  double v = value->is_double()  ? value->get_double()
             : value->is_int64() ? static_cast<double>(value->get_int64())
                                 : static_cast<double>(value->get_uint64());
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= kMax) return static_cast<std::int64_t>(kMax);
  if (v <= kMin) return static_cast<std::int64_t>(kMin);
  return static_cast<std::int64_t>(v);
}

constexpr std::int64_t kWaitPollMs = 100;
constexpr std::int64_t kDefaultWaitMs = 60000;

}  // namespace

Json counted_list(std::string_view key, boost::json::array items) {
  boost::json::object body;
  body.emplace("total", items.size());
  body.emplace(key, std::move(items));
  return body;
}

platform::Task<Json> Gateway::read_json_request_body(Request& request) {
  co_return parse_request_json(co_await read_body(request), "parse_error", "Invalid JSON: ");
}

platform::Task<void> Gateway::run_detached(platform::Task<void> task, std::string what) {
  auto self = shared_from_this();
  auto guarded = warn_on_failure(self, std::move(task), std::move(what) + " failed: ");
  if (auto* group = root_group()) {
    group->spawn_background(std::move(guarded));
  } else {
    co_await std::move(guarded);
  }
}

platform::Task<void> Gateway::send_whole_response(ResponseWriter& writer, protocol::ResponseFrame frame) {
  co_await send_response(writer, frame);
  co_await writer.flush();
  co_await writer.close();
}

platform::Task<void> Gateway::answer_and_run_detached(platform::Task<void> answer, platform::Task<void> task,
                                                      std::string what) {
  if (auto* group = root_group()) {
    group->spawn_background(
        warn_on_failure(shared_from_this(), std::move(task), std::move(what) + " failed: "));
    co_await std::move(answer);
    co_return;
  }
  co_await std::move(answer);
  co_await run_detached(std::move(task), std::move(what));
}

platform::Task<std::variant<Json, ErrorShape>> RunsHttp::execute_agent(std::string run_id,
                                                                       protocol::AgentParams params) {
  auto self = gateway_.shared_from_this();
  const std::string cwd = params.cwd.value_or(gateway_.cwd());
  const std::string key = params.session_key.value_or(run_id);
  SessionEntry entry = gateway_.sessions().get_or_create(key, cwd);
  entry.updated_at = protocol::low32(gateway_.now_ms());
  entry.cwd = cwd;
  co_await gateway_.sessions().save_entry(key, entry);

  const std::string selector = params.model ? *params.model : entry.model_override.value_or("default");
  co_await gateway_.logger().info("Spawning agent for run " + run_id + " with model " + selector);
  gateway_.agent_runs().put(AgentRun::running(run_id, key, protocol::low32(gateway_.now_ms())));

  std::optional<ErrorShape> failure;
  std::optional<std::string> conversation_id;
  auto reply = std::make_shared<RunReply>();
  // Caught by hand: the run's group is forgotten and a cancelled run recorded failed on a cancel too.
  std::exception_ptr raised;
  try {
    auto loaded = co_await model::load(gateway_.home(), cwd, selector);
    if (!loaded) {
      // Without a model of the request or the session, the home's own is the one missing: said where it is
      // set.
      const bool home_model = !params.model && !entry.model_override;
      failure = ErrorShape::make(
          "model_not_found", "Model not found: " + selector +
                                 (home_model ? " (no model is set for the gateway: set "
                                               "agents.defaults.model.primary of tarnwick.json, for "
                                               "example with `tarnwick onboard switch <provider>/<model>`)"
                                             : ""));
    } else {
      tarnwick::NewOptions options;
      options.logger = gateway_.logger();
      options.model = *loaded;
      options.home = gateway_.home();
      options.cwd = cwd;
      // The run's message is the turn's user message: the loop asks the model only for a pending one.
      options.initial_message = std::move(params.message);
      auto host = co_await tarnwick::Tarnwick::create(std::move(options));
      const auto& agent = host->agent();
      // A model server that fails is retried for about half a minute: the gateway's log says so at each
      // retry, under the run's id.
      agent->set_retry_notice([logger = gateway_.logger(), run_id](const transport::RetryNotice& notice) {
        return log_retry(logger, run_id, notice);
      });
      agent->add_listener(
          [self, reply, run_id](const event::Event& e) { return on_run_event(self, reply, run_id, e); });
      // The turn runs in a group of its own, so that cancelling a pipeline or coordination can end it even
      // while a model request is in flight.
      platform::TaskGroup turn;
      agent_run_groups_[run_id] = &turn;
      turn.spawn(agent->start());
      co_await turn.wait();
      agent_run_groups_.erase(run_id);
      conversation_id = agent->id().to_string();
    }
  } catch (...) {
    raised = std::current_exception();
  }
  agent_run_groups_.erase(run_id);
  const bool cancelled = agent_run_cancels_.erase(run_id) > 0;
  if (raised && platform::is_cancellation(raised)) {
    // The run's task itself was cancelled (the gateway is stopping): the run ends "failed", not "running".
    if (const auto* run = gateway_.agent_runs().get(run_id))
      gateway_.agent_runs().put(run->failed(ErrorShape::make("cancelled", "Agent run cancelled"),
                                            protocol::low32(gateway_.now_ms())));
    std::rethrow_exception(raised);
  }
  if (raised) failure = ErrorShape::make("agent_failed", tarnwick::failure_line(raised));
  if (!failure && cancelled) failure = ErrorShape::make("cancelled", "Agent run cancelled");

  const auto now = protocol::low32(gateway_.now_ms());
  SessionEntry updated = entry;
  if (const auto* stored = gateway_.sessions().get(key)) updated = *stored;
  updated.updated_at = now;
  updated.model_override = selector;
  if (failure) {
    if (const auto* run = gateway_.agent_runs().get(run_id))
      gateway_.agent_runs().put(run->failed(*failure, now));
    co_await gateway_.sessions().save_entry(key, std::move(updated));
    co_return *failure;
  }
  boost::json::object result;
  result.emplace("run_id", run_id);
  result.emplace("status", "completed");
  result.emplace("session_key", key);
  result.emplace("model", selector);
  result.emplace("content", reply->content.value_or(""));
  result.emplace("conversation_id", *conversation_id);
  result.emplace("completed_at", now);
  if (const auto* run = gateway_.agent_runs().get(run_id))
    gateway_.agent_runs().put(run->completed(result, now));
  updated.session_id = *conversation_id;
  updated.cwd = cwd;
  co_await gateway_.sessions().save_entry(key, std::move(updated));
  co_return Json(std::move(result));
}

platform::Task<void> RunsHttp::execute_agent_async(std::string run_id, std::string idempotency_key,
                                                   protocol::AgentParams params) {
  auto self = gateway_.shared_from_this();
  std::optional<std::variant<Json, ErrorShape>> outcome;
  gateway_.begin_pending_request();
  {
    // The pending count and the idempotency key are given back however the run ends, a cancel too.
    auto given_back = platform::defer([&] {
      gateway_.end_pending_request();
      agent_run_keys_.erase(idempotency_key);
    });
    outcome = co_await execute_agent(run_id, std::move(params));
  }
  DedupeEntry entry;
  entry.completed_at_ms = protocol::low32(gateway_.now_ms());
  if (auto* result = std::get_if<Json>(&*outcome)) {
    entry.ok = true;
    entry.result = std::move(*result);
  } else {
    entry.error = stored_error_text(std::get<ErrorShape>(*outcome));
  }
  gateway_.dedupe().insert(idempotency_key, std::move(entry));
  // What the run used is given back as it ends, completed or failed.
  co_await give_back_freed_memory();
}

std::size_t RunsHttp::cancel_agent_runs_with_session_prefix(const std::string& prefix) {
  std::size_t asked = 0;
  for (const auto& [run_id, group] : agent_run_groups_) {
    const auto* run = gateway_.agent_runs().get(run_id);
    if (run == nullptr || !run->session_key.starts_with(prefix)) continue;
    agent_run_cancels_[run_id] = true;
    group->cancel();
    ++asked;
  }
  return asked;
}

platform::Task<void> RunsHttp::handle_agent(Request& request, ResponseWriter& writer) {
  auto body = co_await gateway_.read_json_request_body(request);
  auto params = decode_request_params<protocol::AgentParams>(body, "agent params");
  const std::string run_id = params.run_id ? *params.run_id : gateway_.new_uuid();
  const std::string key = params.idempotency_key.value_or(run_id);
  if (const auto* entry = gateway_.dedupe().get(key)) {
    protocol::ResponseFrame replay =
        entry->ok
            ? protocol::ResponseFrame::success(run_id, entry->result.value_or(nullptr))
            : protocol::ResponseFrame::failure(
                  run_id, ErrorShape::from_json(platform::json::parse(entry->error.value_or("{}")), {}));
    co_await gateway_.send_response(writer, replay);
    co_return;
  }
  // The same key while its first run is still going names that run and starts no second one.
  if (auto running = agent_run_keys_.find(key); running != agent_run_keys_.end()) {
    co_await write_json_answer(
        writer, 202, "Accepted",
        protocol::AgentAcceptedPayload{running->second, "accepted", protocol::low32(gateway_.now_ms())}
            .to_json());
    co_return;
  }
  agent_run_keys_[key] = run_id;
  // The run belongs to the gateway, not to this request: it is the gateway's before the client hears it is
  // accepted, and the answer does not wait for it.
  co_await gateway_.answer_and_run_detached(
      write_json_answer_and_close(
          writer, 202, "Accepted",
          protocol::AgentAcceptedPayload{run_id, "accepted", protocol::low32(gateway_.now_ms())}.to_json()),
      execute_agent_async(run_id, key, std::move(params)), "Agent run " + run_id);
}

platform::Task<void> RunsHttp::agent_method(const protocol::RequestFrame& frame, ResponseWriter& writer) {
  if (!frame.params) {
    co_await gateway_.send_response(writer, refuse(frame, "missing_params", "Missing agent params"));
    co_return;
  }
  protocol::AgentParams params;
  std::optional<std::string> invalid;
  try {
    params = protocol::AgentParams::from_json(*frame.params, {});
  } catch (const platform::json::DecodeError& e) {
    invalid = e.decode_text();
  }
  if (invalid) {
    co_await gateway_.send_response(writer,
                                    refuse(frame, "invalid_params", "Invalid agent params: " + *invalid));
    co_return;
  }
  const std::string run_id = params.run_id ? *params.run_id : gateway_.new_uuid();
  const std::string key = params.idempotency_key.value_or(run_id);
  if (const auto* entry = gateway_.dedupe().get(key)) {
    co_await gateway_.send_response(writer,
                                    replay_frame(frame.id, *entry, "agent_failed", "Agent run failed"));
    co_return;
  }
  const auto running = agent_run_keys_.find(key);
  const std::string accepted_id = running != agent_run_keys_.end() ? running->second : run_id;
  auto accepted = protocol::ResponseFrame::success(
      frame.id,
      protocol::AgentAcceptedPayload{accepted_id, "accepted", protocol::low32(gateway_.now_ms())}.to_json());
  if (running != agent_run_keys_.end()) {
    co_await gateway_.send_response(writer, accepted);
    co_return;
  }
  agent_run_keys_[key] = run_id;
  // The run is the gateway's before the client reads "accepted", and the reply does not wait for it.
  co_await gateway_.answer_and_run_detached(Gateway::send_whole_response(writer, std::move(accepted)),
                                            execute_agent_async(run_id, key, std::move(params)),
                                            "Agent run " + run_id);
}

platform::Task<void> RunsHttp::agent_wait_method(const protocol::RequestFrame& frame,
                                                 ResponseWriter& writer) {
  if (!frame.params) {
    co_await gateway_.send_response(writer, refuse(frame, "missing_params", "Missing run_id"));
    co_return;
  }
  if (!frame.params->is_object()) {
    co_await gateway_.send_response(writer, refuse(frame, "invalid_params", "Params must be an object"));
    co_return;
  }
  const auto& params = frame.params->get_object();
  const auto* id = params.if_contains("run_id");
  if (id == nullptr || !id->is_string()) {
    co_await gateway_.send_response(writer, refuse(frame, "missing_run_id", "Missing run_id"));
    co_return;
  }
  const std::string run_id(id->get_string());
  const auto timeout = std::min(wait_timeout_ms(params.if_contains("timeout_ms"), kDefaultWaitMs),
                                std::int64_t{kMaxAgentWaitMs});
  const auto started = gateway_.now_ms();
  for (;;) {
    if (const auto* entry = gateway_.dedupe().get(run_id)) {
      co_await gateway_.send_response(writer,
                                      replay_frame(frame.id, *entry, "agent_failed", "Agent run failed"));
      co_return;
    }
    if (gateway_.now_ms() - started > timeout) break;
    co_await platform::sleep_ms(kWaitPollMs);
  }
  auto error = ErrorShape::make("timeout", "Timeout waiting for agent run");
  error.details = boost::json::object{{"run_id", run_id}, {"timeout_ms", timeout}};
  error.retryable = true;
  error.retry_after_ms = 1000;
  co_await gateway_.send_response(writer, protocol::ResponseFrame::failure(frame.id, std::move(error)));
}

protocol::ResponseFrame RunsHttp::runs_list_method(const protocol::RequestFrame& frame) const {
  return protocol::ResponseFrame::success(frame.id, gateway_.agent_runs().list_json());
}

protocol::ResponseFrame RunsHttp::runs_get_method(const protocol::RequestFrame& frame) const {
  auto id = rpc_required_string_param(frame, "run_id", "Run lookup");
  if (auto* error = std::get_if<ErrorShape>(&id)) return protocol::ResponseFrame::failure(frame.id, *error);
  const auto& run_id = std::get<std::string>(id);
  const auto* run = gateway_.agent_runs().get(run_id);
  return run != nullptr ? protocol::ResponseFrame::success(frame.id, run->to_json())
                        : refuse(frame, "run_not_found", "Run not found: " + run_id);
}

platform::Task<void> RunsHttp::handle_list_runs(ResponseWriter& writer) {
  co_await write_json_answer(writer, 200, "OK", gateway_.agent_runs().list_json());
}

platform::Task<void> RunsHttp::handle_get_run(std::string id, ResponseWriter& writer) {
  const auto* run = gateway_.agent_runs().get(id);
  if (run == nullptr) throw http_error(404, "NotFound", "run_not_found", "Run not found: " + id);
  co_await write_json_answer(writer, 200, "OK", run->to_json());
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
