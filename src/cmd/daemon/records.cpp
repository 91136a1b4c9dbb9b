#include "cmd/daemon/records.hpp"

#include "cmd/daemon/journal.hpp"
#include "cmd/daemon/json.hpp"
#include "cmd/daemon/locked_file.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: the records
// settings, which outlive every operation (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::daemon {

namespace json = platform::json;
using platform::Task;

json::array scrivel_runtime_turn_explicit_tool_calls(const json::value& command) {
  auto own = scrivel_json_array_items(command, "runtime_tool_calls");
  if (!own.empty()) return own;
  return scrivel_json_array_items(scrivel_json_object_field_or_empty(command, "packet"),
                                  "runtime_tool_calls");
}

std::string scrivel_package_result_command_id(const json::value& body) {
  auto id = scrivel_json_string(body, "command_id", "");
  if (!id.empty()) return id;
  return scrivel_json_string(scrivel_json_object_field_or_empty(body, "command_packet"), "command_id", "");
}

json::object scrivel_package_result_payload(const json::value& body) {
  // An empty "event" or "path" counts as missing, as the validation reads them.
  auto event = scrivel_json_string(body, "event", "");
  if (event.empty()) event = scrivel_json_string(body, "kind", "");
  auto path = scrivel_json_string(body, "path", "");
  if (path.empty()) path = scrivel_json_string(body, "artifact_path", "");
  std::string status = event == "package_verified" ? "verified"
                       : event == "package_built"  ? "built"
                                                   : "recorded";
  json::object out;
  out["event"] = event;
  out["status"] = status;
  out["path"] = path;
  out["detail"] = scrivel_json_string(body, "detail", "");
  out["package_manifest"] = scrivel_json_object_field_or_empty(body, "package_manifest");
  out["package_index"] = scrivel_json_object_field_or_empty(body, "package_index");
  out["command_packet"] = scrivel_json_object_field_or_empty(body, "command_packet");
  return out;
}

json::object scrivel_command_record(const json::object& command, const ScrivelSessionBinding& binding,
                                    std::int64_t now_ms) {
  const json::value command_value(command);
  bool web_search = scrivel_json_bool(
      command_value, "web_search",
      scrivel_json_bool(scrivel_json_object_field_or_empty(command_value, "payload"), "web_search", false));
  json::object record;
  record["kind"] = "scrivel-command";
  record["protocol"] = "scrivel.v1";
  record["session_id"] = binding.session_id;
  record["command_id"] =
      scrivel_json_string(scrivel_json_object_field_or_empty(command_value, "packet"), "command_id", "");
  record["created_at"] = now_ms;
  record["web_search"] = web_search;
  record["planner_mode"] =
      scrivel_runtime_turn_explicit_tool_calls(command_value).empty() ? "" : "explicit-tool-calls";
  record["command"] = command;
  return record;
}

json::object scrivel_package_result_record(const json::object& body, const ScrivelSessionBinding& binding,
                                           std::int64_t now_ms) {
  const json::value body_value(body);
  json::object record;
  record["kind"] = "scrivel-package-result";
  record["protocol"] = "scrivel.v1";
  record["session_id"] = binding.session_id;
  record["command_id"] = scrivel_package_result_command_id(body_value);
  record["created_at"] = now_ms;
  record["package_result"] = scrivel_package_result_payload(body_value);
  return record;
}

Task<void> scrivel_persist_session(const ScrivelRecords& records, ScrivelSessionBinding binding) {
  if (binding.book_root.empty()) co_return;
  auto sequence = co_await scrivel_read_session_journal_last_sequence(
      scrivel_session_journal_path(binding.book_root, binding.session_id));
  auto snapshot = records.snapshot(binding, sequence);
  co_await scrivel_write_locked_file(scrivel_session_snapshot_path(binding.book_root, binding.session_id),
                                     json::write_pretty(snapshot));
}

Task<void> scrivel_persist_event(const ScrivelRecords& records, ScrivelSessionBinding binding,
                                 json::object event) {
  if (binding.book_root.empty()) co_return;
  co_await scrivel_append_session_journal(binding.book_root, binding.session_id, "event", std::move(event));
}

Task<void> scrivel_persist_command(const ScrivelRecords& records, json::object command,
                                   ScrivelSessionBinding binding, std::vector<json::object> events) {
  if (binding.book_root.empty()) co_return;
  co_await scrivel_append_session_journal(binding.book_root, binding.session_id, "command",
                                          scrivel_command_record(command, binding, records.clock->now()));
  for (auto& event : events) co_await scrivel_persist_event(records, binding, std::move(event));
  co_await scrivel_persist_session(records, binding);
}

Task<void> scrivel_persist_package_result(const ScrivelRecords& records, json::object body,
                                          ScrivelSessionBinding binding, json::object event) {
  if (binding.book_root.empty()) co_return;
  co_await scrivel_append_session_journal(binding.book_root, binding.session_id, "package-result",
                                          scrivel_package_result_record(body, binding, records.clock->now()));
  co_await scrivel_persist_event(records, binding, std::move(event));
  co_await scrivel_persist_session(records, binding);
}

Task<void> scrivel_persist_book_result(const ScrivelRecords& records, json::object result,
                                       ScrivelSessionBinding binding) {
  if (binding.book_root.empty()) co_return;
  co_await scrivel_append_session_journal(binding.book_root, binding.session_id, "book-result",
                                          std::move(result));
  co_await scrivel_persist_session(records, binding);
}

}  // namespace cmd::daemon
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
