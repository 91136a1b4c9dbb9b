#pragma once
// The tool model every agent tool is built on. A tool is a description shown to the model (`ToolDesc`: name,
// description, JSON Schema of the arguments) and a typed asynchronous handler from the call's JSON arguments
// to a `ToolResult<T>`: a value of the tool's result type or a failure that carries a message. Before an
// agent registers a tool it turns it into an untyped `AgentTool`, whose call yields the JSON value of the
// result together with the compact JSON text the model sees.
//
// Failures are ordinary results: a handler returns them and never raises. The adapter still guards the
// agent: an error that escapes a handler becomes a failure whose message is the error's text, so a tool can
// never end an agent's turn. Only a cancellation of the calling task passes through.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace transport {
struct ChatCompletionToolParam;
}

namespace tool {

// What the model is told about a tool. Immutable once built; shared by reference.
struct ToolDesc {
  std::string description;           // shown to the model; may span several lines
  std::string name;                  // the name the model calls, snake_case; the agent registers under it
  platform::json::value parameters;  // a JSON Schema object, written in its insertion order

  // The chat-completion function tool {"type": "function", "function": {"name", "description",
  // "parameters"}}, without a strict flag.
  transport::ChatCompletionToolParam to_openai() const;
  friend bool operator==(const ToolDesc&, const ToolDesc&) = default;
};

// Builds the description record; the schema is not validated.
ToolDesc tool_desc(std::string description, std::string name, platform::json::value parameters);

// The error value of a failure built from a message alone. Its text is the message; its JSON form is
// ["ToolFailure", message].
class ToolFailure : public platform::Error {
 public:
  explicit ToolFailure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  std::string text() const override { return message_; }
  boost::json::value to_json() const override;

 private:
  std::string message_;
};

// The failure case of a tool result: the error value (kept with the agent's tool-call event as its JSON
// form) and the message the model sees, unquoted and unprefixed.
struct Failure {
  std::shared_ptr<const platform::Error> error;
  std::string message;

  // The JSON form of the error value.
  platform::json::value error_json() const { return error->to_json(); }
};

// Builds a failure from a message and an optional error value (a ToolFailure carrying the message when none
// is given).
Failure failure(std::string message, std::shared_ptr<const platform::Error> error = nullptr);

// The result of a typed handler: a value of T or a Failure.
template <class T>
class ToolResult {
 public:
  ToolResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  ToolResult(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT(implicit)

  // The failure case from a message and an optional error value (see `failure`).
  static ToolResult error(std::string message, std::shared_ptr<const platform::Error> err = nullptr) {
    return ToolResult(::tool::failure(std::move(message), std::move(err)));
  }

  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const Failure& failure() const { return std::get<1>(v_); }
  // The failure's message (empty for a success).
  std::string message() const { return ok() ? std::string() : failure().message; }

 private:
  std::variant<T, Failure> v_;
};

// The success of an agent tool's call: the result's JSON value and its compact JSON text.
struct Output {
  platform::json::value json;
  std::string text;
};

using AgentResult = ToolResult<Output>;

// A tool as the agent holds it.
struct AgentTool {
  using Call = std::function<platform::Task<AgentResult>(platform::json::value)>;
  std::shared_ptr<const ToolDesc> desc;
  Call call_fn;

  // Runs the call once with the arguments.
  platform::Task<AgentResult> call(platform::json::value args) const { return call_fn(std::move(args)); }
};

// The JSON form of a result value: a text is a JSON string; other types give it with a member `to_json()`
// or a free `to_json(v)` found by argument-dependent lookup.
template <class T>
platform::json::value result_json(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return platform::json::value(v);
  } else if constexpr (requires { v.to_json(); }) {
    return v.to_json();
  } else {
    return to_json(v);
  }
}

// The compact JSON text of `v` in a string of exactly its size, so a large result is not copied while the
// text grows.
std::string write_exact(const platform::json::value& v);

// For catch blocks of handlers: rethrows the exception being handled when it is a cancellation of the
// calling task, which must end the task rather than become a failure text.
void rethrow_if_cancelled();

// Runs `body` and turns an error that escapes it into a failure carrying the error and its text, so nothing
// but a cancellation of the calling task leaves a tool call as an exception.
platform::Task<AgentResult> guard(std::function<platform::Task<AgentResult>()> body);

// One typed tool.
template <class T>
struct Tool {
  using Result = ToolResult<T>;
  using Handler = std::function<platform::Task<Result>(platform::json::value)>;

  std::shared_ptr<const ToolDesc> desc;
  Handler handler;

  // Pairs the description built by `tool_desc` with the handler.
  static Tool create(std::string description, std::string name, platform::json::value parameters,
                     Handler handler) {
    return Tool{std::make_shared<const ToolDesc>(
                    tool_desc(std::move(description), std::move(name), std::move(parameters))),
                std::move(handler)};
  }

  // Runs the handler once with the arguments unchanged. The tool must outlive the call: a handler may be a
  // coroutine lambda whose captures live in the tool. (The agent form keeps its own copy of the handler.)
  platform::Task<Result> call(platform::json::value args) const { return handler(std::move(args)); }

  // The agent's form: a success becomes its JSON value and that value's compact text; a failure keeps its
  // error value and message unchanged.
  AgentTool to_agent_tool() const {
    Handler h = handler;
    return AgentTool{desc, [h](platform::json::value args) -> platform::Task<AgentResult> {
                       return guard([h, args = std::move(args)]() mutable -> platform::Task<AgentResult> {
                         platform::json::value json;
                         {
                           // The result is gone before its text is written: a large output is held
                           // twice (value and text), not three times.
                           Result r = co_await h(std::move(args));
                           if (!r.ok()) co_return AgentResult(r.failure());
                           json = result_json(r.value());
                         }
                         std::string text = write_exact(json);
                         co_return AgentResult(Output{std::move(json), std::move(text)});
                       });
                     }};
  }
};

}  // namespace tool
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
