/*
 * Builds the record that sums up a turn's packages, writes it into the book and returns the same
 * JSON. The main coroutine derives the artifact list, the ids and the summary with the small
 * helpers, fills one record struct and hands it to the record writer. The list has to come first,
 * because the fallback summary states its length. Session and command ids appear in two shapes: as
 * given in the id fields, and made safe inside file names and composed ids.
 */
#include "scrivel/read_model/book_result.hpp"

#include <optional>

#include "internal/jsonx/record.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/packages/discovery.hpp"
#include "scrivel/packages/manifest.hpp"
#include "scrivel/read_model/book_json.hpp"
#include "trelmont/pathx/pathx.hpp"

// The book result's forms (a named namespace: a declared form's name is a variable of its own).
namespace scrivel::book_result_forms {

// The executable book event a book result embeds: it asks for review of the turn's files.
struct ExecutableBookEvent {
  std::string protocol = "pagrel.executable_event.v1";
  std::string id;
  std::string source = "tarnwick";
  std::string book_id;
  std::string command_id;
  std::string result_id;
  std::string run_id;  // the session id
  std::string event_type = "review_required";
  bool accepted = false;
  bool requires_review = true;
  bool notify_vellmar = true;
  std::string summary;
  std::vector<std::string> artifacts;
  std::string evidence_id;                 // the result id
  // Declared with or_null() in the form below, so the key is present with null while there is no
  // value.
  std::optional<std::string> review_path;  // always null: no review yet

  platform::json::value to_json() const;
};

// The short form inside the record; its id, summary and artifacts repeat those of the embedded
// event, and both are filled from the same values.
struct BookResult {
  std::string result_id;
  std::string summary;
  std::vector<std::string> artifacts;
  platform::json::array memory_candidates;
  bool requires_review = true;
  bool notify_vellmar = true;

  platform::json::value to_json() const;
};

// The "scrivel-book-result" record (the journal's "book-result" payload and the file's text).
struct BookResultRecord {
  std::string kind = "scrivel-book-result";
  std::string protocol = "pagrel.executable_event.v1";
  std::string owner = "tarnwick";
  std::string source = "tarnwick-native-scrivel";
  std::string session_id;
  std::string book_root;
  std::string command_id;
  std::string result_id;
  // Relative to the book root, as the other artifact paths of the record's own files are.
  std::string result_path;
  std::int64_t created_at = 0;
  BookResult book_result;
  ExecutableBookEvent executable_book_event;
  platform::json::array package_results;
};

}  // namespace scrivel::book_result_forms

namespace internal::jsonx {

// The fields stand in the order in which the keys are written; the test compares that order, so a
// new field's place matters.
JSONX_RECORD_FORM(scrivel::book_result_forms::ExecutableBookEvent, field("protocol", &R::protocol),
                  field("id", &R::id), field("source", &R::source), field("book_id", &R::book_id),
                  field("command_id", &R::command_id), field("result_id", &R::result_id),
                  field("run_id", &R::run_id), field("event_type", &R::event_type),
                  field("accepted", &R::accepted), field("requires_review", &R::requires_review),
                  field("notify_vellmar", &R::notify_vellmar), field("summary", &R::summary),
                  field("artifacts", &R::artifacts), field("evidence_id", &R::evidence_id),
                  field("review_path", &R::review_path).or_null());
JSONX_RECORD_FORM(scrivel::book_result_forms::BookResult, field("result_id", &R::result_id),
                  field("summary", &R::summary), field("artifacts", &R::artifacts),
                  field("memory_candidates", &R::memory_candidates),
                  field("requires_review", &R::requires_review), field("notify_vellmar", &R::notify_vellmar));
// The nested book_result and executable_book_event are written through their own forms above.
JSONX_RECORD_FORM(scrivel::book_result_forms::BookResultRecord, field("kind", &R::kind),
                  field("protocol", &R::protocol), field("owner", &R::owner), field("source", &R::source),
                  field("session_id", &R::session_id), field("book_root", &R::book_root),
                  field("command_id", &R::command_id), field("result_id", &R::result_id),
                  field("result_path", &R::result_path), field("created_at", &R::created_at),
                  field("book_result", &R::book_result),
                  field("executable_book_event", &R::executable_book_event),
                  field("package_results", &R::package_results));

}  // namespace internal::jsonx

namespace scrivel::book_result_forms {

// BookResultRecord is not listed: it declares no to_json member and goes through write_record
// instead.
JSONX_RECORD_WRITERS(ExecutableBookEvent, BookResult)

}  // namespace scrivel::book_result_forms

namespace scrivel {

namespace json = platform::json;

// Keeps the order of first appearance. Empty paths are dropped here, so callers can pass a missing
// field as "" without a test of their own.
void runtime_turn_push_unique_artifact(std::vector<std::string>& list, std::string_view path) {
  if (path.empty() || runtime_turn_string_array_contains(list, path)) return;
  list.emplace_back(path);
}

// Collects, package by package, the artifact, the manifest, the candidates, the sources with their
// promoted paths, and the index. The result file comes first and counts as an artifact itself,
// although it is written only after this list is complete.
std::vector<std::string> runtime_turn_book_result_artifacts(const json::array& package_results,
                                                            std::string_view result_path) {
  std::vector<std::string> list;
  runtime_turn_push_unique_artifact(list, result_path);
  for (const auto& result : package_results) {
    auto path = scrivel_json_string(result, "path", "");
    // An empty "path" counts as missing: {"path":"","artifact_path":"dist/a.tgz"} yields
    // "dist/a.tgz".
    if (path.empty()) path = scrivel_json_string(result, "artifact_path", "");
    runtime_turn_push_unique_artifact(list, path);
    auto manifest = json_object_field_or_empty(result, "package_manifest");
    runtime_turn_push_unique_artifact(list, scrivel_json_string(manifest, "manifest_path", ""));
    // A candidate that is not a string is skipped and does not fail the turn: ["a",7,"a"] adds
    // just "a".
    for (const auto& candidate : json_array_items(manifest, "candidate_paths"))
      if (candidate.is_string()) runtime_turn_push_unique_artifact(list, candidate.as_string());
    // One source can add two entries, its own path and its promoted path.
    for (const auto& entry : json_array_items(manifest, "source_inventory")) {
      runtime_turn_push_unique_artifact(list, scrivel_json_string(entry, "path", ""));
      runtime_turn_push_unique_artifact(list, scrivel_json_string(entry, "promoted_path", ""));
    }
    // Packages of one turn can name the same index; the uniqueness check then keeps it once.
    auto index = json_object_field_or_empty(result, "package_index");
    runtime_turn_push_unique_artifact(list, scrivel_json_string(index, "manifest_path", ""));
  }
  return list;
}

// Both ids are made safe before they are joined: session "s/1" and command "c:1" give
// "scrivel-s_1-c_1".
std::string runtime_turn_book_result_id(std::string_view session_id, std::string_view command_id) {
  return "scrivel-" + safe_session_id(session_id) + "-" + safe_session_id(command_id);
}

// Takes the first non-empty text among the "finish" entries, in order. Within an entry "output"
// wins over "metadata.answer", and an entry with neither does not end the search, so a later
// "finish" can still supply the answer. The result is "" when none does.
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

// The turn's own answer is used unchanged when there is one. Otherwise the text counts the
// artifacts, so the list must be complete by now; the result file is part of that number.
std::string runtime_turn_book_result_summary(const json::value& command, const json::value& execution,
                                             const std::vector<std::string>& artifacts) {
  auto answer = runtime_turn_finish_answer(execution);
  if (!answer.empty()) return answer;
  auto command_id = scrivel_json_string(json_object_field_or_empty(command, "packet"), "command_id", "");
  return "Tarnwick produced " + std::to_string(artifacts.size()) +
         " executable Pagrel artifact(s) for command `" + command_id + "`.";
}

// The first non-empty id wins: the command's book_id, its packet's book_id, then its workspace_id.
// Without one the last part of the root path serves, so "/b/root" gives "root".
std::string runtime_turn_book_result_book_id(const json::value& command, std::string_view book_root) {
  for (const auto& id : {scrivel_json_string(command, "book_id", ""),
                         scrivel_json_string(json_object_field_or_empty(command, "packet"), "book_id", ""),
                         scrivel_json_string(command, "workspace_id", "")})
    if (!id.empty()) return id;
  return std::string(trelmont::pathx::basename(book_root));
}

// The parameters are taken by value so that the coroutine owns them across the awaited write.
platform::Task<json::array> runtime_turn_book_results(std::string session_id, std::string book_root,
                                                      json::value command, json::value execution,
                                                      json::array package_results, std::int64_t created_at) {
  if (package_results.empty()) co_return json::array{};
  // May be empty. The record keeps the id as given, while file name and ids use the safe form,
  // which is "session" for an empty one.
  auto command_id = scrivel_json_string(json_object_field_or_empty(command, "packet"), "command_id", "");
  auto safe_session = safe_session_id(session_id);
  auto safe_command = safe_session_id(command_id);
  // Depends on nothing but the two ids, so a repeated call for the same command replaces its
  // earlier file.
  auto result_path = "portable/app-tool/scrivel/" + safe_session + "/book-result-" + safe_command + ".json";
  auto artifacts = runtime_turn_book_result_artifacts(package_results, result_path);
  auto result_id = runtime_turn_book_result_id(session_id, command_id);
  auto summary = runtime_turn_book_result_summary(command, execution, artifacts);
  auto book_id = runtime_turn_book_result_book_id(command, book_root);

  // Fields not assigned below go out with their defaults: the event is not accepted and asks for
  // review.
  book_result_forms::BookResultRecord record;
  record.session_id = session_id;
  record.book_root = book_root;
  record.command_id = command_id;
  record.result_id = result_id;
  record.result_path = result_path;
  record.created_at = created_at;
  record.book_result.result_id = result_id;
  record.book_result.summary = summary;
  // Copied here because the event takes the originals by move further down; summary and artifacts
  // must not be read after that.
  record.book_result.artifacts = artifacts;
  auto& event = record.executable_book_event;
  // Uses the safe ids, whereas run_id and command_id below hold them as given.
  event.id = "book-event-" + book_id + "-scrivel-" + safe_session + "-" + safe_command;
  event.book_id = book_id;
  event.command_id = command_id;
  event.result_id = result_id;
  event.run_id = session_id;
  event.summary = std::move(summary);
  event.artifacts = std::move(artifacts);
  event.evidence_id = result_id;
  // Moved only now, since the artifact list above was read from it.
  record.package_results = std::move(package_results);
  auto written = internal::jsonx::write_record(record);
  // The writer gets its own copy, which leaves this value intact for the return. A failed write
  // throws here, so no record is returned without its file.
  co_await runtime_turn_write_json_manifest(book_root, result_path, written);
  co_return json::array{std::move(written)};
}

}  // namespace scrivel
