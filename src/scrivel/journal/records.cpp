/*
 * Builds the journal payloads for commands and package results, appends them with events and book
 * results to a session's journal, and rewrites session.json from the binding. The payload builders
 * do no input or output and take the time as an argument; the persist coroutines read the clock
 * and do the writing. A persist call appends its main record first, then its events, and refreshes
 * the snapshot last, because the snapshot carries the journal's last sequence. Bindings are taken
 * by value, so a suspended operation keeps its own copy while the live binding changes.
 */
#include "scrivel/journal/records.hpp"

#include "internal/jsonx/record.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/locked_file.hpp"
#include "scrivel/journal/record_forms.hpp"

namespace scrivel::journal_forms {

JSONX_RECORD_WRITERS(PackageResult)

}  // namespace scrivel::journal_forms

namespace scrivel {
namespace {

using journal_forms::CommandRecord;
using journal_forms::PackageResult;
using journal_forms::PackageResultRecord;

// Used for both the payload and the journalled record, so the two carry the same normalised
// members. For example, a body with kind "package_built" and artifact_path "out/a.zip" gives event
// "package_built", path "out/a.zip" and status "built".
PackageResult package_result_of(const platform::json::value& body) {
  // An empty "event" or "path" counts as missing, as the validation reads them.
  PackageResult out;
  out.event = scrivel_json_string(body, "event", "");
  if (out.event.empty()) out.event = scrivel_json_string(body, "kind", "");
  out.path = scrivel_json_string(body, "path", "");
  if (out.path.empty()) out.path = scrivel_json_string(body, "artifact_path", "");
  // Has to follow the fallback to "kind" above, since it reads the settled event. A status in the
  // body itself is not consulted, and an event of any other name, or an empty one, becomes
  // "recorded".
  out.status = out.event == "package_verified" ? "verified"
               : out.event == "package_built"  ? "built"
                                               : "recorded";
  out.detail = scrivel_json_string(body, "detail", "");
  out.package_manifest = json_object_field_or_empty(body, "package_manifest");
  out.package_index = json_object_field_or_empty(body, "package_index");
  out.command_packet = json_object_field_or_empty(body, "command_packet");
  return out;
}

}  // namespace
}  // namespace scrivel

// Coroutines here take references only to what their caller keeps alive until they end: the records
// settings, which outlive every operation (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace scrivel {

namespace json = platform::json;
using platform::Task;

// An empty list on the command does not switch off the packet's calls: it falls through to them
// just as a missing list does.
json::array runtime_turn_explicit_tool_calls(const json::value& command) {
  auto own = json_array_items(command, "runtime_tool_calls");
  if (!own.empty()) return own;
  return json_array_items(json_object_field_or_empty(command, "packet"), "runtime_tool_calls");
}

// The body's own id wins over its packet's. With neither, the result is empty and the record is
// still written with that empty id.
std::string package_result_command_id(const json::value& body) {
  auto id = scrivel_json_string(body, "command_id", "");
  if (!id.empty()) return id;
  return scrivel_json_string(json_object_field_or_empty(body, "command_packet"), "command_id", "");
}

json::object package_result_payload(const json::value& body) {
  return internal::jsonx::write_record(package_result_of(body)).as_object();
}

json::object command_record(const json::object& command, const ScrivelSessionBinding& binding,
                            std::int64_t now_ms) {
  // The JSON helpers take a value, so the object is copied once here and moved into the record at
  // the end.
  json::value command_value(command);
  CommandRecord record;
  record.session_id = binding.session_id;
  record.command_id =
      scrivel_json_string(json_object_field_or_empty(command_value, "packet"), "command_id", "");
  record.created_at = now_ms;
  // The command's own web_search wins over its payload's: false on the command with true in the
  // payload gives false.
  record.web_search =
      json_bool(command_value, "web_search",
                json_bool(json_object_field_or_empty(command_value, "payload"), "web_search", false));
  record.planner_mode = runtime_turn_explicit_tool_calls(command_value).empty() ? "" : "explicit-tool-calls";
  // Stays last: the move empties command_value, which the lookups above still read.
  record.command = std::move(command_value.as_object());
  return internal::jsonx::write_record(record).as_object();
}

json::object package_result_record(const json::object& body, const ScrivelSessionBinding& binding,
                                   std::int64_t now_ms) {
  const json::value body_value(body);
  PackageResultRecord record;
  record.session_id = binding.session_id;
  record.command_id = package_result_command_id(body_value);
  record.created_at = now_ms;
  record.package_result = package_result_of(body_value);
  return internal::jsonx::write_record(record).as_object();
}

Task<void> persist_session(const ScrivelRecords& records, ScrivelSessionBinding binding) {
  if (binding.book_root.empty()) co_return;
  auto sequence = co_await read_session_journal_last_sequence(
      session_journal_path(binding.book_root, binding.session_id));
  // A ScrivelRecords whose snapshot builder is unset throws std::bad_function_call here, after the
  // caller's records are already in the journal.
  auto snapshot = records.snapshot(binding, sequence);
  co_await write_locked_file(session_snapshot_path(binding.book_root, binding.session_id),
                             json::write_pretty(snapshot));
}

Task<void> persist_event(const ScrivelRecords& records, ScrivelSessionBinding binding, json::object event) {
  if (binding.book_root.empty()) co_return;
  co_await append_session_journal(binding.book_root, binding.session_id, "event", std::move(event));
}

Task<void> persist_command(const ScrivelRecords& records, json::object command, ScrivelSessionBinding binding,
                           std::vector<json::object> events) {
  if (binding.book_root.empty()) co_return;
  co_await append_session_journal(binding.book_root, binding.session_id, "command",
                                  command_record(command, binding, records.clock->now()));
  // Awaited one by one, so the journal keeps the vector's order and two events cost three appends
  // but one snapshot. If an append throws, the earlier records stay and session.json is not
  // refreshed.
  for (auto& event : events) co_await persist_event(records, binding, std::move(event));
  co_await persist_session(records, binding);
}

Task<void> persist_package_result(const ScrivelRecords& records, json::object body,
                                  ScrivelSessionBinding binding, json::object event) {
  if (binding.book_root.empty()) co_return;
  co_await append_session_journal(binding.book_root, binding.session_id, "package-result",
                                  package_result_record(body, binding, records.clock->now()));
  co_await persist_event(records, binding, std::move(event));
  co_await persist_session(records, binding);
}

// The result is journalled as it was handed in, with no kind, protocol or time added here, and no
// event goes with it.
Task<void> persist_book_result(const ScrivelRecords& records, json::object result,
                               ScrivelSessionBinding binding) {
  if (binding.book_root.empty()) co_return;
  co_await append_session_journal(binding.book_root, binding.session_id, "book-result", std::move(result));
  co_await persist_session(records, binding);
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
