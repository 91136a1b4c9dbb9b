#pragma once
// Test helpers: the streamed answers of the loopback fake OpenAI-compatible provider.

#include <cstdint>
#include <string>

#include "platform/json/value.hpp"
#include "support/fake_http.hpp"

namespace testsupport {

// One Chat Completions stream event: "data: " + a chunk whose one choice carries `delta` (and `finish` as its
// finish_reason when given) + a blank line.
std::string chat_chunk(const platform::json::value& delta, const char* finish = nullptr);

// A plain text answer streamed: the content, the "stop" chunk, "data: [DONE]"; the reply waits `delay_ms`
// before it starts.
FakeReply text_reply(const std::string& content, std::int64_t delay_ms = 0);

// An answer streamed as one call "call_1" of the tool `name` with `arguments` (as their JSON text), then the
// "tool_calls" chunk and "data: [DONE]".
FakeReply tool_call_reply(const std::string& name, const platform::json::object& arguments);

}  // namespace testsupport
