#pragma once
// Turns the program's chat request into a Responses request body (input items, instructions, tools), and the
// flattening of a message's content parts into one text that the Anthropic transport shares.

#include <string>
#include <vector>

#include "model/model.hpp"
#include "transport/message.hpp"
#include "transport/request.hpp"
#include "transport/responses/responses.hpp"

namespace transport {

// Joins the parts' texts with a line feed; while the text so far is empty the next part replaces it.
std::string extract_text_content(const MessageContent& content);
// The trimmed, non-empty system texts joined by a blank line.
std::string extract_system_instructions(const std::vector<ChatCompletionMessageParam>& messages);
std::vector<responses::ResponseInputItem> convert_messages_to_input(
    const std::vector<ChatCompletionMessageParam>& messages);
std::vector<platform::json::object> convert_tools_to_responses_api(
    const std::vector<ChatCompletionToolParam>& tools);
// The body the Codex transport sends: "tool_choice" "auto", stream true, store false, the built-in
// instructions when the request has no usable system text.
responses::ResponsesRequest codex_responses_request(const model::Model& model, const Request& request);

}  // namespace transport
