#include "cmd/daemon/session_snapshot.hpp"

#include <optional>
#include <utility>

#include "cmd/daemon/journal.hpp"
#include "cmd/daemon/json.hpp"
#include "cmd/daemon/locked_file.hpp"
#include "cmd/daemon/session_store.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace json = platform::json;
using platform::Task;

namespace cmd::daemon {

namespace {

json::object storage(std::string_view snapshot_path, std::string_view journal_path) {
  json::object out;
  out["session_json"] = snapshot_path;
  out["journal_jsonl"] = journal_path;
  return out;
}

json::object header() {
  json::object out;
  out["kind"] = "scrivel-session-snapshot";
  out["protocol"] = "scrivel.v1";
  out["owner"] = "tarnwick";
  return out;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = "\t\n\r ";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

const boost::json::string* string_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(key);
  return member == nullptr ? nullptr : member->if_string();
}

}  // namespace

std::string scrivel_session_custom_title(const json::value& parts, const json::array& journal_records) {
  // The objects are kept in locals: the member pointers point into them.
  const json::value snapshot = scrivel_json_object_field_or_empty(parts, "snapshot");
  const json::value binding = scrivel_json_object_field_or_empty(parts, "binding");
  const auto* stored = string_member(snapshot, "custom_title");
  if (stored == nullptr) stored = string_member(binding, "custom_title");
  auto title = stored == nullptr ? std::string() : trimmed(std::string_view(stored->data(), stored->size()));
  for (const auto& event : scrivel_journal_entries(journal_records, "event")) {
    if (scrivel_json_string(event, "kind", "") != "session.renamed") continue;
    auto detail = trimmed(scrivel_json_string(event, "detail", ""));
    if (!detail.empty()) title = std::move(detail);
  }
  return title;
}

json::value scrivel_session_snapshot(const ScrivelSessionBinding& binding, std::int32_t journal_sequence) {
  auto out = header();
  out["session_id"] = binding.session_id;
  out["book_root"] = binding.book_root;
  out["workspace_id"] = binding.workspace_id;
  out["workspace_name"] = binding.workspace_name;
  out["model"] = binding.model;
  out["command_count"] = binding.command_count;
  out["first_user_prompt"] = binding.first_user_prompt;
  out["custom_title"] = binding.custom_title;
  out["last_command_id"] = binding.last_command_id;
  out["last_updated"] = binding.last_updated;
  out["journal_sequence"] = journal_sequence;
  out["storage"] = storage(scrivel_session_snapshot_path(binding.book_root, binding.session_id),
                           scrivel_session_journal_path(binding.book_root, binding.session_id));
  return out;
}

json::object scrivel_missing_session_snapshot(std::string_view book_root, std::string_view safe_id,
                                              std::string_view snapshot_path, std::string_view load_status) {
  auto out = header();
  out["session_id"] = safe_id;
  out["book_root"] = book_root;
  out["load_status"] = load_status;
  out["storage"] = storage(snapshot_path, scrivel_session_journal_path_by_safe_id(book_root, safe_id));
  return out;
}

Task<json::value> scrivel_load_session_snapshot_from_store(std::string book_root, std::string safe_id,
                                                           bool archived) {
  auto path = scrivel_session_snapshot_path_by_safe_id(book_root, safe_id, archived);
  auto placeholder = [&](std::string_view status) -> json::value {
    return scrivel_missing_session_snapshot(book_root, safe_id, path, status);
  };
  if (book_root.empty()) co_return placeholder("missing");
  bool present = false;
  try {
    present = co_await trelmont::fsx::exists(path);
  } catch (const std::exception&) {
    present = false;
  }
  if (!present) co_return placeholder("missing");
  std::optional<std::string> text;
  try {
    text = co_await scrivel_read_locked_file(path);
  } catch (const std::exception&) {
    text.reset();
  }
  if (!text) co_return placeholder("invalid-json");
  std::optional<json::value> parsed;
  try {
    parsed = json::parse(*text);
  } catch (const json::ParseError&) {
    co_return placeholder("invalid-json");
  }
  co_return std::move(*parsed);
}

Task<void> ScrivelSessionBinding::restore_first_user_prompt() {
  if (!first_user_prompt.empty() || book_root.empty()) co_return;
  auto records =
      co_await scrivel_read_session_journal_path(scrivel_session_journal_path(book_root, session_id));
  for (const auto& entry : scrivel_journal_entries(records, "command")) {
    // Another request may have set the prompt while the journal was read.
    if (!first_user_prompt.empty()) break;
    remember_first_user_prompt(scrivel_json_object_field_or_empty(entry, "command"));
  }
}

Task<void> ScrivelSessionBinding::restore_session_metadata() {
  if (book_root.empty()) co_return;
  auto snapshot = co_await scrivel_load_session_snapshot(book_root, session_id);
  if (custom_title.empty()) custom_title = scrivel_json_string(snapshot, "custom_title", "");
  if (const auto* stored = string_member(snapshot, "model"); stored != nullptr)
    model = std::string(stored->data(), stored->size());
}

Task<json::value> scrivel_load_session_snapshot(std::string book_root, std::string session_id) {
  co_return co_await scrivel_load_session_snapshot_from_store(std::move(book_root),
                                                              scrivel_safe_session_id(session_id));
}

Task<json::value> scrivel_load_session_snapshot_by_safe_id(std::string book_root, std::string safe_id) {
  co_return co_await scrivel_load_session_snapshot_from_store(std::move(book_root), std::move(safe_id));
}

}  // namespace cmd::daemon
