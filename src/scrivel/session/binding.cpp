/*
 * Keeps what a session knows about itself (book root, workspace, model, first prompt) and finds
 * that state again by session id. Commands arrive as loose JSON, and the remember methods copy
 * over the values that are present, so a command that says nothing about a field leaves it alone.
 * BindingMap hands out shared pointers, which means that callers holding the same session see one
 * another's changes.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "internal/jsonx/record.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/records.hpp"

namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::ScrivelSessionBinding, field("session_id", &R::session_id),
                  field("book_root", &R::book_root), field("workspace_id", &R::workspace_id),
                  field("workspace_name", &R::workspace_name), field("model", &R::model),
                  field("command_count", &R::command_count),
                  field("first_user_prompt", &R::first_user_prompt), field("custom_title", &R::custom_title),
                  field("last_command_id", &R::last_command_id), field("last_updated", &R::last_updated),
                  field("runtime_service_running", &R::runtime_service_running),
                  field("active_command_id", &R::active_command_id));

}  // namespace internal::jsonx

namespace json = platform::json;

namespace scrivel {

namespace {

// The result is a view into the caller's text, so that text must outlive it. Blank input gives an
// empty view.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string string_member(const json::value& value, std::string_view key) {
  return scrivel_json_string(value, key, "");
}

// Tells an empty string from a missing or non-string member, which string_member alone cannot do
// since it gives "" for an absent one.
bool has_string(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return false;
  const auto* member = object->if_contains(key);
  return member != nullptr && member->is_string();
}

// The packet's string wins even when empty; an empty result leaves the field as it is.
void remember_packet_field(std::string& field, const json::value& command, const json::object& packet,
                           std::string_view key) {
  auto value = has_string(packet, key) ? string_member(packet, key) : string_member(command, key);
  if (!value.empty()) field = std::move(value);
}

}  // namespace

json::object ScrivelSessionBinding::to_json() const {
  return internal::jsonx::write_record(*this).as_object();
}

// The first non-empty root is final: binding the same text again succeeds, another root is
// refused, and an empty one is refused at any time.
bool ScrivelSessionBinding::bind_book_root(std::string_view root) {
  if (root.empty()) return false;
  if (!book_root.empty()) return book_root == root;
  book_root = root;
  return true;
}

void ScrivelSessionBinding::remember_workspace(const json::value& command) {
  auto packet = json_object_field_or_empty(command, "packet");
  remember_packet_field(workspace_id, command, packet, "workspace_id");
  remember_packet_field(workspace_name, command, packet, "workspace_name");
}

void ScrivelSessionBinding::remember_model(const json::value& command) {
  auto requested = runtime_turn_requested_model(command);
  if (!requested.empty()) model = std::move(requested);
}

// Set once per binding. A command without a kind counts as a prompt, and blank text leaves the
// field open for a later command.
void ScrivelSessionBinding::remember_first_user_prompt(const json::value& command) {
  if (!first_user_prompt.empty()) return;
  auto kind = scrivel_json_string(command, "command", "prompt");
  if (kind != "prompt" && kind != "steer") return;
  // Held in a local because the trimmed view below points into it.
  auto raw = string_member(command, "text");
  auto text = trim_space(raw);
  if (!text.empty()) first_user_prompt = std::string(text);
}

std::shared_ptr<ScrivelSessionBinding> BindingMap::find(const std::string& session_id) const {
  auto it = by_id_.find(session_id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::shared_ptr<ScrivelSessionBinding> BindingMap::get_or_create(const std::string& session_id,
                                                                 std::int64_t now_ms) {
  // A new id gets an empty pointer here, which the next line tells apart from a known session. A
  // known one is returned unchanged, so now_ms matters at creation alone.
  auto& slot = by_id_[session_id];
  if (slot) return slot;
  slot = std::make_shared<ScrivelSessionBinding>();
  slot->session_id = session_id;
  slot->last_updated = now_ms;
  if (auto root = remembered_roots_.find(session_id); root != remembered_roots_.end())
    slot->book_root = root->second;
  ordered_.push_back(slot);
  return slot;
}

// Takes effect when get_or_create later makes the binding; one that already exists keeps its root.
void BindingMap::remember_root(const std::string& session_id, std::string book_root) {
  if (session_id.empty() || book_root.empty()) return;
  remembered_roots_[session_id] = std::move(book_root);
}

void BindingMap::erase(const std::string& session_id) {
  remembered_roots_.erase(session_id);
  auto it = by_id_.find(session_id);
  if (it == by_id_.end()) return;
  // Must come before the map entry goes, since it->second is passed by reference from that entry.
  std::erase(ordered_, it->second);
  by_id_.erase(it);
}

std::string runtime_turn_requested_model(const json::value& command) {
  auto packet = json_object_field_or_empty(command, "packet");
  // Listed by precedence: the body, its payload, the packet, the packet's payload. The first
  // non-empty model wins.
  const json::value candidates[] = {command, json_object_field_or_empty(command, "payload"), packet,
                                    json_object_field_or_empty(packet, "payload")};
  for (const auto& candidate : candidates) {
    auto model = string_member(candidate, "model");
    if (!model.empty()) return model;
  }
  return "";
}

}  // namespace scrivel
