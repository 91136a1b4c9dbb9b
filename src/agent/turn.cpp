// One turn of the agent: take the next input, call the model, run the reply's tool calls, repeat until a
// reply calls no tool.
#include <exception>

#include "agent/agent.hpp"
#include "ai/tool_call.hpp"
#include "ai/usage.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"
#include "transport/chat.hpp"
#include "transport/completion.hpp"
#include "transport/request.hpp"

namespace agent {

namespace {

bool only_whitespace(std::string_view text) {
  for (unsigned char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

platform::json::object Agent::extra_body(bool step_web_search) const {
  platform::json::object body;
  if (step_web_search && model_.base_url.find(kOpenRouterApiBase) != std::string::npos) {
    platform::json::object web;
    web["id"] = "web";
    body["plugins"] = platform::json::array{web};
  }
  return body;
}

platform::Task<void> Agent::start() {
  if (running_) throw TurnInProgress();
  running_ = true;
  platform::TaskGroup group;
  // Caught by hand: the session is stopped and the readers flushed on a cancel too.
  std::exception_ptr error;
  std::optional<internal::broadcast::Session> session;
  try {
    session = co_await events_.spawn_in(group);
    co_await run_turn();
  } catch (...) {
    error = std::current_exception();
  }
  if (session) session->stop();
  // The readers' final flush runs when the group ends; it must run also when the turn was cancelled.
  std::exception_ptr flush_error;
  try {
    PLATFORM_SHIELDED([&group]() { return group.wait(); });
  } catch (...) {
    flush_error = std::current_exception();
  }
  running_ = false;
  if (error) std::rethrow_exception(error);
  if (flush_error) std::rethrow_exception(flush_error);
}

platform::Task<void> Agent::run_turn() {
  emit(event::PreConversation{});
  for (;;) {
    if (!poll_external_events()) break;
    bool step_web_search = web_search_;
    take_queued_message(step_web_search);
    if (inputs_.empty()) break;

    std::vector<tool::ToolDesc> descs = tools_desc();
    Prepared prepared = co_await prepare_messages_for_request(descs);
    transport::Request request;
    request.model = model_.model_name;
    // The views stay valid while `prepared` lives, past the call.
    request.message_views = std::move(prepared.messages);
    for (const auto& d : descs) request.tools.push_back(d.to_openai());
    request.stream = true;

    transport::ChatOptions options;
    options.logger = logger_;
    options.extra_body = extra_body(step_web_search);
    options.on_text_delta = [this](std::string_view delta) {
      if (!delta.empty() && !only_whitespace(delta)) emit(event::AssistantMessageDelta{std::string(delta)});
    };
    options.timeout_ms = request_timeout_ms_;
    options.allow_interactive_login = allow_interactive_login_;
    options.on_retry = retry_notice_;
    transport::ChatCompletion reply =
        co_await transport::chat_with_text_deltas(model_, request, std::move(options));

    if (reply.choices.empty()) throw EmptyChoices();
    const transport::ChatCompletionMessage& message = reply.choices.front().message;
    std::vector<ai::ToolCall> calls;
    for (const auto& c : message.tool_calls) calls.push_back(ai::ToolCall::from_openai_tool_call(c));
    std::optional<ai::Usage> usage;
    if (reply.usage) usage = ai::Usage::from_openai(*reply.usage);
    emit(event::AssistantMessage{usage, calls, message.content.value_or("")});
    if (reply.usage)
      token_counter_.calibrate(model_.model_name, prepared.token_count, reply.usage->prompt_tokens);
    inputs_.clear();

    // One save per model round: after the round's tool calls (so the file never holds a tool call without
    // its result), or, for the round that ends the turn, the turn's final save.
    if (calls.empty()) break;
    for (ai::ToolCall& call : calls) {
      ai::Message tool_message = co_await execute_tool(std::move(call));
      inputs_.push_back(std::move(tool_message));
    }
    co_await manager_->save(*conversation_);
  }
  emit(event::PostConversation{});
  co_await manager_->save(*conversation_);
  co_await manager_->barrier();
}

platform::Task<ai::Message> Agent::execute_tool(ai::ToolCall call) {
  emit(event::PreToolCall{call});
  auto it = tool_index_.find(call.name);
  if (it == tool_index_.end()) {
    std::string text = "Unknown tool: " + call.name;
    platform::json::object err;
    err["error"] = text;
    emit(event::PostToolCall{call, event::ToolOutcome::error(err), text});
    co_return ai::Message::tool(text, call.id);
  }

  platform::json::value args = platform::json::object();
  const std::string raw = call.arguments.value_or("");
  if (!raw.empty()) {
    try {
      // Large arguments (a write of a large file) are parsed on a worker: the parse grows with them.
      constexpr std::size_t kParsedOffLoopBytes = std::size_t{64} << 10;
      if (raw.size() >= kParsedOffLoopBytes)
        args = co_await platform::run_blocking([&raw] { return platform::json::parse(raw, 1024); });
      else
        args = platform::json::parse(raw, 1024);
    } catch (const platform::json::ParseError& e) {
      std::string text = "Error parsing tool arguments: " + e.text() + ", arguments: " + raw;
      emit(event::PostToolCall{call, event::ToolOutcome::error(e.to_json()), text});
      co_return ai::Message::tool(text, call.id);
    }
  }

  // The last moment before the call runs: a front end's hook may end the turn here (its raise ends it).
  if (before_tool_call_) co_await before_tool_call_();
  // The registry may change while the call runs; the call works on its own copy of the entry.
  Tool entry = tools_[it->second].second;
  tool::AgentResult outcome = co_await entry.call(std::move(args));
  // The output (it can be large) moves into the event, and the event and the message share its text.
  ai::SharedText text;
  if (outcome.ok()) {
    tool::Output& out = outcome.value();
    text = ai::SharedText(std::move(out.text));
    emit(event::PostToolCall{call, event::ToolOutcome::result(std::move(out.json)), text});
  } else {
    text = ai::SharedText(outcome.failure().message);
    emit(event::PostToolCall{call, event::ToolOutcome::error(outcome.failure().error_json()), text});
  }
  co_return ai::Message::tool(std::move(text), call.id);
}

}  // namespace agent
