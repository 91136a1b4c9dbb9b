// Coroutines here take references only to what their caller keeps alive until they end: the request and
// the writer the server owns while it awaits its handler, and the daemon, which outlives its server (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
#include "scrivel/runtime/events.hpp"

#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "internal/httpx/json_request.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/record_forms.hpp"
#include "scrivel/packages/roza_watch.hpp"
#include "scrivel/tools/events.hpp"
#include "scrivel/tools/process_tools.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

// The member as a string of at least one character; empty when it is anything else.
std::string present_string(const json::value& raw, std::string_view key) {
  if (!raw.is_object()) return {};
  const auto* member = raw.as_object().if_contains(key);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->as_string());
}

std::string first_present(const json::value& raw, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto text = present_string(raw, key); !text.empty()) return text;
  return {};
}

struct WordRule {
  std::string_view word;
  std::string_view value;
};

constexpr std::array<WordRule, 17> kLaneRules{{{"assistant", "transcript"},
                                               {"message", "transcript"},
                                               {"tool", "tool"},
                                               {"shell", "tool"},
                                               {"read", "tool"},
                                               {"write", "tool"},
                                               {"edit", "tool"},
                                               {"diff", "diff"},
                                               {"patch", "diff"},
                                               {"test", "test"},
                                               {"check", "test"},
                                               {"package", "artifact"},
                                               {"artifact", "artifact"},
                                               {"finish", "artifact"},
                                               {"review", "review"},
                                               {"accept", "review"},
                                               {"reject", "review"}}};

constexpr std::array<WordRule, 6> kStatusRules{{{"delta", "running"},
                                                {"started", "running"},
                                                {"running", "running"},
                                                {"failed", "failed"},
                                                {"error", "failed"},
                                                {"cancel", "cancelled"}}};

template <std::size_t N>
std::string first_word_rule(const std::array<WordRule, N>& rules, const std::string& kind,
                            std::string_view fallback) {
  for (const auto& rule : rules)
    if (kind.find(rule.word) != std::string::npos) return std::string(rule.value);
  return std::string(fallback);
}

json::object error_body(std::string_view message, const json::object* metadata) {
  json::object error{{"code", -1}, {"message", message}};
  if (metadata != nullptr) error["metadata"] = *metadata;
  return json::object{{"error", std::move(error)}};
}

}  // namespace

json::array runtime_raw_events(const json::value& body) {
  if (body.is_array()) return body.as_array();
  if (!body.is_object()) return {};
  if (const auto* events = body.as_object().if_contains("events"); events && events->is_array())
    return events->as_array();
  return json::array{body};
}

std::string runtime_event_kind(const json::value& raw) {
  auto kind = first_present(raw, {"kind", "event", "type"});
  return kind.empty() ? "runtime.event" : kind;
}

std::string runtime_event_command_id(const json::value& raw) {
  if (auto id = present_string(raw, "command_id"); !id.empty()) return id;
  if (!raw.is_object()) return {};
  for (auto holder : {"command_packet", "packet"}) {
    const auto* packet = raw.as_object().if_contains(holder);
    if (packet == nullptr || !packet->is_object()) continue;
    if (auto id = present_string(*packet, "command_id"); !id.empty()) return id;
  }
  return {};
}

std::string runtime_event_title(const json::value& raw, const std::string& kind) {
  auto title = present_string(raw, "title");
  return title.empty() ? "Scrivel runtime event `" + kind + "`" : title;
}

std::string runtime_event_detail(const json::value& raw, const std::string& kind) {
  auto detail = first_present(raw, {"detail", "message", "content", "text"});
  return detail.empty() ? kind : detail;
}

std::string runtime_event_lane(const json::value& raw, const std::string& kind) {
  auto lane = present_string(raw, "lane");
  return lane.empty() ? first_word_rule(kLaneRules, kind, "runtime") : lane;
}

std::string runtime_event_status(const json::value& raw, const std::string& kind) {
  auto status = present_string(raw, "status");
  return status.empty() ? first_word_rule(kStatusRules, kind, "done") : status;
}

std::string runtime_event_id(const std::string& session_id, const std::string& command_id,
                             const std::string& kind, std::size_t position, std::int64_t created_at) {
  std::string safe_kind = kind;
  for (auto& c : safe_kind)
    if (c == '/') c = '_';
  return "tarnwick-" + safe_session_id(session_id) + "-" + (command_id.empty() ? "event" : command_id) + "-" +
         safe_kind + "-" + std::to_string(position) + "-" + std::to_string(created_at);
}

json::object runtime_event_record(const std::string& session_id, const std::string& book_root,
                                  const json::value& raw, std::size_t position, std::int64_t created_at) {
  auto kind = runtime_event_kind(raw);
  auto command_id = runtime_event_command_id(raw);
  auto record = event_head({.id = runtime_event_id(session_id, command_id, kind, position, created_at),
                            .session_id = session_id,
                            .book_root = book_root,
                            .command_id = command_id,
                            .lane = runtime_event_lane(raw, kind),
                            .kind = kind,
                            .title = runtime_event_title(raw, kind),
                            .status = runtime_event_status(raw, kind),
                            .detail = runtime_event_detail(raw, kind)});
  record["created_at"] = created_at;
  record["source"] = "tarnwick-native-runtime-events";
  record["raw_event"] = raw;
  return record;
}

json::array runtime_event_records(const std::string& session_id, const std::string& book_root,
                                  const json::value& body, std::int64_t created_at) {
  json::array records;
  auto raw = runtime_raw_events(body);
  for (std::size_t i = 0; i < raw.size(); ++i)
    records.push_back(runtime_event_record(session_id, book_root, raw[i], i, created_at));
  return records;
}

std::string runtime_events_book_root(const Daemon& daemon, const std::string& session_id,
                                     const internal::httpx::Request& request, const json::value& body) {
  if (auto root = request_string(request, "book_root", ""); !root.empty()) return root;
  if (body.is_object())
    if (auto root = scrivel_json_string(body, "book_root", ""); !root.empty()) return root;
  if (auto binding = daemon.scrivel_bindings.find(session_id)) return binding->book_root;
  return {};
}

platform::Task<json::object> runtime_events_state_payload(Daemon& daemon, std::string session_id,
                                                          std::string book_root) {
  auto path = session_journal_path(book_root, session_id);
  auto durable = journal_entries(*co_await read_session_journal_records(path), "event");
  auto watcher = co_await roza_check_read_state(book_root);
  auto update = roza_check_runtime_update_event(session_id, book_root, watcher, daemon.clock->now());
  json::array events = durable;
  if (update) events.push_back(*update);

  auto state = session_record_head("scrivel-runtime-events-state", session_id, book_root);
  state["journal_jsonl"] = path;
  state["event_count"] = events.size();
  state["durable_event_count"] = durable.size();
  state["watcher_update_ready"] = update.has_value();
  state["roza_check_watcher"] = watcher.is_object() ? watcher : json::object{};
  state["live_binding_ready"] = daemon.scrivel_bindings.find(session_id) != nullptr;
  state["events"] = std::move(events);
  co_return state;
}

platform::Task<void> scrivel_runtime_events(Daemon& daemon, internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer, std::string session_id) {
  json::value body;
  bool readable = true;
  try {
    body = co_await internal::httpx::JsonRequestReader(request).read_json();
  } catch (const platform::http::MalformedBody&) {
    throw;  // broken HTTP framing: the server answers it
  } catch (const internal::httpx::JsonError& e) {
    if (e.code() == 413) throw;
    readable = false;
  } catch (const std::exception&) {
    readable = false;
  }
  if (!readable)
    throw json_error(400, "Bad Request", error_body("Invalid JSON body for Scrivel runtime events", nullptr));
  auto book_root = runtime_events_book_root(daemon, session_id, request, body);
  if (book_root.empty()) {
    json::object metadata{{"session_id", session_id}};
    throw json_error(
        400, "Bad Request",
        error_body("Scrivel runtime events require book_root query, JSON field, or existing live binding",
                   &metadata));
  }
  auto records = runtime_event_records(session_id, book_root, body, daemon.clock->now());
  if (records.empty()) {
    json::object metadata{{"session_id", session_id}, {"book_root", book_root}};
    throw json_error(
        400, "Bad Request",
        error_body("Scrivel runtime events payload did not contain any event object", &metadata));
  }

  auto binding = daemon.binding_for_session(session_id);
  if (binding->book_root.empty()) binding->book_root = book_root;
  auto last_command_id = binding->last_command_id;
  for (const auto& record : records) {
    auto command_id = journal_forms::text_of<&EventHead::command_id>(record);
    if (!command_id.empty()) last_command_id = command_id;
    binding->add_live_event(record.as_object());
    co_await daemon.persist_event(*binding, record.as_object());
  }
  binding->last_command_id = last_command_id;
  binding->last_updated = daemon.clock->now();
  co_await daemon.persist_session(*binding);
  auto state = co_await runtime_events_state_payload(daemon, session_id, book_root);

  json::object answer;
  answer["accepted"] = true;
  put_record_head(answer, "scrivel-runtime-events");
  answer["session_id"] = session_id;
  answer["book_root"] = book_root;
  answer["event_count"] = records.size();
  answer["events"] = std::move(records);
  answer["state"] = std::move(state);
  co_await write_accepted_json(writer, std::move(answer));
}

platform::Task<void> runtime_events_state(Daemon& daemon, internal::httpx::Request& request,
                                          internal::httpx::ResponseWriter& writer, std::string session_id) {
  auto book_root = runtime_events_book_root(daemon, session_id, request, json::object{});
  if (book_root.empty()) {
    json::object metadata{{"session_id", session_id}};
    throw json_error(
        400, "Bad Request",
        error_body("Scrivel runtime events require book_root query or an existing live binding", &metadata));
  }
  auto state = co_await runtime_events_state_payload(daemon, session_id, book_root);
  co_await write_json_answer(writer, json::write_pretty(state));
}

}  // namespace scrivel
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
