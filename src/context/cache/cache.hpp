#pragma once
// Prompt-cache marks: the ephemeral cache control on the last content part of the messages that stay
// stable from one request to the next, so providers that cache prompts reuse that prefix. Pure functions;
// the request preparation marks its messages last.

#include <span>
#include <vector>

#include "transport/message.hpp"

namespace context::cache {

// Every part but the last unchanged, the last replaced by a text part with its text and the ephemeral mark
// (an earlier mark replaced). An empty list stays empty.
transport::MessageContent cache_content_parts(const transport::MessageContent& parts);
// A user or tool message with its content marked: a user message loses its name, a tool message keeps its
// tool_call_id. Other roles are returned unchanged.
transport::ChatCompletionMessageParam cache_message(const transport::ChatCompletionMessageParam& message);
// The leading system messages all marked (names dropped), then the rest with the last two user or tool
// messages marked; assistant messages and later system messages are neither marked nor counted. The result
// has as many messages as the argument, in the same order.
std::vector<transport::ChatCompletionMessageParam> cache_messages(
    const std::vector<transport::ChatCompletionMessageParam>& messages);

// The marks cache_messages gives, set in place on messages that refer to their texts: the leading system
// messages and the last two user or tool messages after them get the mark, the others lose it.
void mark_messages(std::span<transport::ChatCompletionMessageView> messages);

}  // namespace context::cache
