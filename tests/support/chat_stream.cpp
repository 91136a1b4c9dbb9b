/*
 * Builds the event text of streamed chat completions and packs it into replies for the fake HTTP
 * server. chat_chunk formats one event; both reply builders send a content or tool-call event,
 * then a finishing event with an empty delta, then the [DONE] marker.
 */
#include "support/chat_stream.hpp"

namespace testsupport {

namespace json = platform::json;

std::string chat_chunk(const json::value& delta, const char* finish) {
  json::object choice{{"index", 0}, {"delta", delta}};
  if (finish) choice["finish_reason"] = finish;
  return "data: " +
         json::write(
             json::object{{"id", "s"}, {"created", 1}, {"model", "m"}, {"choices", json::array{choice}}}) +
         "\n\n";
}

FakeReply text_reply(const std::string& content, std::int64_t delay_ms) {
  FakeReply r = FakeReply::sse({chat_chunk(json::object{{"content", content}}),
                                chat_chunk(json::object(), "stop"), "data: [DONE]\n\n"});
  r.delay_ms = delay_ms;
  return r;
}

FakeReply tool_call_reply(const std::string& name, const json::object& arguments) {
  // The arguments travel as a string holding JSON text, not as a nested object, so they are
  // serialized twice.
  json::object fn{{"name", name}, {"arguments", json::write(arguments)}};
  json::object call{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", fn}};
  return FakeReply::sse({chat_chunk(json::object{{"tool_calls", json::array{call}}}),
                         chat_chunk(json::object(), "tool_calls"), "data: [DONE]\n\n"});
}

}  // namespace testsupport
