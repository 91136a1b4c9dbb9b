#pragma once
// Helpers for the tools' tests: calling a tool the way the agent does and reading its description.

#include <gtest/gtest.h>

#include <string>

#include "internal/openai/message.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "tool/tool.hpp"

namespace tools::testing {

// Calls the tool's agent form with arguments given as JSON text.
template <class T>
tool::AgentResult call(const tool::Tool<T>& t, std::string_view args) {
  return platform::block_on(t.to_agent_tool().call(platform::json::parse(args)));
}

// The message of a failed call, or a marker with the success text so a mismatch shows what came back.
inline std::string failure_of(const tool::AgentResult& r) {
  return r.ok() ? "<success: " + r.value().text + ">" : r.failure().message;
}

// The success text of a call, or a marker with the failure message.
inline std::string text_of(const tool::AgentResult& r) {
  return r.ok() ? r.value().text : "<failure: " + r.failure().message + ">";
}

// The compact JSON of the tool's chat-completion function tool.
template <class T>
std::string openai_json(const tool::Tool<T>& t) {
  return platform::json::write(t.desc->to_openai().to_json());
}

}  // namespace tools::testing
