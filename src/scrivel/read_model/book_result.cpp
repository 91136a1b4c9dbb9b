#include "scrivel/read_model/book_result.hpp"

#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/packages/discovery.hpp"
#include "scrivel/packages/manifest.hpp"
#include "scrivel/read_model/book_json.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;

void runtime_turn_push_unique_artifact(std::vector<std::string>& list, std::string_view path) {
  if (path.empty() || runtime_turn_string_array_contains(list, path)) return;
  list.emplace_back(path);
}

std::vector<std::string> runtime_turn_book_result_artifacts(const json::array& package_results,
                                                            std::string_view result_path) {
  std::vector<std::string> list;
  runtime_turn_push_unique_artifact(list, result_path);
  for (const auto& result : package_results) {
    auto path = scrivel_json_string(result, "path", "");
    if (path.empty()) path = scrivel_json_string(result, "artifact_path", "");
    runtime_turn_push_unique_artifact(list, path);
    auto manifest = json_object_field_or_empty(result, "package_manifest");
    runtime_turn_push_unique_artifact(list, scrivel_json_string(manifest, "manifest_path", ""));
    for (const auto& candidate : json_array_items(manifest, "candidate_paths"))
      if (candidate.is_string()) runtime_turn_push_unique_artifact(list, candidate.as_string());
    for (const auto& entry : json_array_items(manifest, "source_inventory")) {
      runtime_turn_push_unique_artifact(list, scrivel_json_string(entry, "path", ""));
      runtime_turn_push_unique_artifact(list, scrivel_json_string(entry, "promoted_path", ""));
    }
    auto index = json_object_field_or_empty(result, "package_index");
    runtime_turn_push_unique_artifact(list, scrivel_json_string(index, "manifest_path", ""));
  }
  return list;
}

std::string runtime_turn_book_result_id(std::string_view session_id, std::string_view command_id) {
  return "scrivel-" + safe_session_id(session_id) + "-" + safe_session_id(command_id);
}

std::string runtime_turn_finish_answer(const json::value& execution) {
  for (const auto& entry : json_array_items(execution, "tool_results")) {
    if (scrivel_json_string(entry, "tool", "") != "finish") continue;
    auto result = json_object_field_or_empty(entry, "result");
    auto output = scrivel_json_string(result, "output", "");
    if (!output.empty()) return output;
    auto answer = scrivel_json_string(json_object_field_or_empty(result, "metadata"), "answer", "");
    if (!answer.empty()) return answer;
  }
  return "";
}

std::string runtime_turn_book_result_summary(const json::value& command, const json::value& execution,
                                             const std::vector<std::string>& artifacts) {
  auto answer = runtime_turn_finish_answer(execution);
  if (!answer.empty()) return answer;
  auto command_id = scrivel_json_string(json_object_field_or_empty(command, "packet"), "command_id", "");
  return "Tarnwick produced " + std::to_string(artifacts.size()) +
         " executable Pagrel artifact(s) for command `" + command_id + "`.";
}

std::string runtime_turn_book_result_book_id(const json::value& command, std::string_view book_root) {
  for (const auto& id : {scrivel_json_string(command, "book_id", ""),
                         scrivel_json_string(json_object_field_or_empty(command, "packet"), "book_id", ""),
                         scrivel_json_string(command, "workspace_id", "")})
    if (!id.empty()) return id;
  return std::string(trelmont::pathx::basename(book_root));
}

platform::Task<json::array> runtime_turn_book_results(std::string session_id, std::string book_root,
                                                      json::value command, json::value execution,
                                                      json::array package_results, std::int64_t created_at) {
  if (package_results.empty()) co_return json::array{};
  auto command_id = scrivel_json_string(json_object_field_or_empty(command, "packet"), "command_id", "");
  auto safe_session = safe_session_id(session_id);
  auto safe_command = safe_session_id(command_id);
  auto result_path = "portable/app-tool/scrivel/" + safe_session + "/book-result-" + safe_command + ".json";
  auto artifacts = runtime_turn_book_result_artifacts(package_results, result_path);
  auto result_id = runtime_turn_book_result_id(session_id, command_id);
  auto summary = runtime_turn_book_result_summary(command, execution, artifacts);
  auto book_id = runtime_turn_book_result_book_id(command, book_root);

  json::object event;
  event["protocol"] = "pagrel.executable_event.v1";
  event["id"] = "book-event-" + book_id + "-scrivel-" + safe_session + "-" + safe_command;
  event["source"] = "tarnwick";
  event["book_id"] = book_id;
  event["command_id"] = command_id;
  event["result_id"] = result_id;
  event["run_id"] = session_id;
  event["event_type"] = "review_required";
  event["accepted"] = false;
  event["requires_review"] = true;
  event["notify_vellmar"] = true;
  event["summary"] = summary;
  event["artifacts"] = runtime_turn_string_json_array(artifacts);
  event["evidence_id"] = result_id;
  event["review_path"] = nullptr;

  json::object book_result;
  book_result["result_id"] = result_id;
  book_result["summary"] = summary;
  book_result["artifacts"] = runtime_turn_string_json_array(artifacts);
  book_result["memory_candidates"] = json::array{};
  book_result["requires_review"] = true;
  book_result["notify_vellmar"] = true;

  json::object record;
  record["kind"] = "scrivel-book-result";
  record["protocol"] = "pagrel.executable_event.v1";
  record["owner"] = "tarnwick";
  record["source"] = "tarnwick-native-scrivel";
  record["session_id"] = session_id;
  record["book_root"] = book_root;
  record["command_id"] = command_id;
  record["result_id"] = result_id;
  record["result_path"] = result_path;
  record["created_at"] = created_at;
  record["book_result"] = std::move(book_result);
  record["executable_book_event"] = std::move(event);
  record["package_results"] = std::move(package_results);
  co_await runtime_turn_write_json_manifest(book_root, result_path, record);
  co_return json::array{json::value(std::move(record))};
}

}  // namespace scrivel
