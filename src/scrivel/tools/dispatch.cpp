/*
 * Runs one tool call and records its outcome. execute_tool_call reads the name, command id and
 * arguments from the call, awaits the matching tool through run_tool, derives an event from the
 * result and lets put_tool_execution write it all into one object. validate_tool_call_body is a
 * separate check that execute_tool_call does not make itself, so an unknown name reaching it ends
 * as an error result.
 */
#include "scrivel/tools/dispatch.hpp"

#include "scrivel/intake/command_validation.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/tools/events.hpp"
#include "scrivel/tools/file_tools.hpp"
#include "scrivel/tools/patch.hpp"
#include "scrivel/tools/process_tools.hpp"
#include "scrivel/tools/results.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// The parameters are taken by value so that the coroutine owns them across suspension; references
// could outlive what they point to.
platform::Task<json::object> run_tool(std::string tool, std::string book_root, json::object arguments) {
  if (tool == "read") co_return co_await tool_read(std::move(book_root), std::move(arguments));
  if (tool == "write") co_return co_await tool_write(std::move(book_root), std::move(arguments));
  if (tool == "edit") co_return co_await tool_edit(std::move(book_root), std::move(arguments));
  // tool is copied, not moved, because the same argument list also compares it, and the order of
  // evaluating arguments is not fixed.
  if (tool == "apply_patch" || tool == "revert_patch")
    co_return co_await tool_patch_replace(tool, std::move(book_root), std::move(arguments),
                                          tool == "revert_patch");
  if (tool == "shell") co_return co_await tool_shell(std::move(book_root), std::move(arguments));
  if (tool == "roza_ide") co_return co_await tool_roza_ide(std::move(book_root), std::move(arguments));
  if (tool == "roza_cmd") co_return co_await tool_roza_cmd(std::move(book_root), std::move(arguments));
  if (tool == "roza_check") co_return co_await tool_roza_check(std::move(book_root), std::move(arguments));
  if (tool == "finish") co_return tool_finish(arguments);
  co_return tool_error_result(tool, "unsupported Scrivel tool `" + tool + "`");
}

}  // namespace

platform::Task<json::object> execute_tool_call(std::string session_id, std::string book_root,
                                               json::value call, std::int64_t event_stamp) {
  auto tool = scrivel_tool_name(call);
  auto command_id = tool_command_id(call);
  auto arguments = tool_arguments(call);
  // Passes copies, since book_root and arguments are needed again for the event and the record.
  auto result = co_await run_tool(tool, book_root, arguments);
  auto event = tool_result_event(session_id, book_root, command_id, tool, result, event_stamp);
  json::object out;
  // Must be read before result is moved away below. A result without is_error counts as accepted.
  out["accepted"] = !json_bool(result, "is_error", false);
  put_tool_execution(out, session_id, book_root, command_id, tool, std::move(arguments), std::move(result),
                     std::move(event));
  co_return out;
}

void put_tool_execution(json::object& out, std::string_view session_id, std::string_view book_root,
                        std::string_view command_id, std::string_view tool, json::value arguments,
                        json::value result, json::value event) {
  put_record_head(out, "scrivel-tool-execution");
  out["session_id"] = session_id;
  out["book_root"] = book_root;
  out["command_id"] = command_id;
  out["tool"] = tool;
  out["arguments"] = std::move(arguments);
  out["result"] = std::move(result);
  out["event"] = std::move(event);
}

// Gathers all missing fields instead of stopping at the first. A name that tool_supported refuses
// is listed as a missing "tool" even when the body holds one.
json::object validate_tool_call_body(std::string_view session_id, std::string_view book_root,
                                     const json::value& body) {
  auto command_id = tool_command_id(body);
  auto tool = scrivel_tool_name(body);
  auto missing = missing_envelope_fields(body, session_id);
  if (book_root.empty()) missing.emplace_back("book_root");
  if (command_id.empty()) missing.emplace_back("command_id");
  if (!tool_supported(tool)) missing.emplace_back("tool");
  return body_check("Scrivel tool execution payload", session_id, std::move(missing),
                    {{"book_root", book_root}, {"command_id", command_id}, {"tool", tool}});
}

}  // namespace scrivel
