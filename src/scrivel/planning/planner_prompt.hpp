#pragma once
// What a provider model is shown when it plans a command: the fixed system prompt, the user prompt built
// from the command, the language primer, the eight function tools that mirror the native coding tools, and
// the word tests that decide which of those tools a command is offered. All of it is pure.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "transport/message.hpp"

namespace scrivel {

std::string_view runtime_turn_model_system_prompt();
// [{role: system, content}, {role: user, content}]
platform::json::array runtime_turn_model_initial_messages(const platform::json::value& command);
std::string runtime_turn_model_prompt(const platform::json::value& command);
// The primer (with its leading line feed) when the request names the language or its tools, else "".
std::string runtime_turn_language_grounding(const platform::json::value& command);
transport::ChatCompletionToolParam runtime_turn_model_tool(std::string name, std::string description,
                                                           platform::json::value parameters);
// read, write, edit, shell, roza_ide, roza_cmd, roza_check, finish.
std::vector<transport::ChatCompletionToolParam> runtime_turn_model_tools();
// All eight for coding work, read and finish to explain a named file, else finish alone.
std::vector<transport::ChatCompletionToolParam> runtime_turn_model_tools_for_command(
    const platform::json::value& command);
bool runtime_turn_model_needs_coding_tools(const platform::json::value& command, std::string_view lowered);
// The first word of the request that looks like a book-relative file path, else "".
std::string runtime_turn_prompt_path(std::string_view text);
bool runtime_turn_read_needs_model(std::string_view lowered);
bool runtime_turn_looks_like_file_path(std::string_view word);
// ASCII letters lower-cased, every other byte kept.
std::string scrivel_ascii_lower(std::string_view text);

}  // namespace scrivel
