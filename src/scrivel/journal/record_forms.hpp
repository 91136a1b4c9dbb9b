#pragma once
// The declared forms of the journal's records (internal/jsonx/record.hpp): the journal line as the daemon
// reads it, and the payloads it writes (a command, a package result, a runtime receipt, a continuation
// checkpoint, the head every event opens with). The writers build these records; the readers take stored
// records through the same forms, leniently (`internal::jsonx::lenient_field`, `lenient_view`,
// `read_lenient`): a journal is outside input, and a member that is absent or of another kind reads as
// nothing, never as a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/jsonx/record.hpp"
#include "platform/json/value.hpp"
#include "scrivel/tools/events.hpp"

// A named namespace: a declared form's name is a variable of its own.
namespace scrivel::journal_forms {

// A text member of a stored record as it stands, a view into the record (which must outlive it), or
// `fallback` when the record holds no text there:
//   auto kind = text_of<&EventHead::kind>(event);
template <auto Member, class V>
std::string_view text_of(const V& record, std::string_view fallback = "") {
  return internal::jsonx::lenient_view<Member>(record).value_or(fallback);
}

// The converter of a member that points at its value (never null when written): written where its record
// points at it, so a large value (a turn's tool results) is not copied into the record before the record's
// writer copies it into the JSON value; read leniently as a pointer into the record read.
struct Borrowed {
  template <class T>
  static platform::json::value encode(const T* held) {
    return platform::json::value(*held);
  }
  template <class P>
  static std::optional<P> lenient(const platform::json::value& v) {
    return internal::jsonx::Lenient<P>::read(v);
  }
};

// One line of the journal as its readers take it (trelmont::conversation writes and checks the whole line):
// views into the replayed record, which must outlive them.
struct JournalLine {
  std::int32_t sequence = 0;
  std::string_view record_id;
  std::string_view record_kind;
  std::string_view command_id;
  std::string_view client_turn_id;
  const platform::json::object* payload = nullptr;
};

// The payload of a "command" record.
struct CommandRecord {
  std::string kind = "scrivel-command";
  std::string protocol = "scrivel.v1";
  std::string session_id;
  std::string command_id;  // of the command's packet
  std::int64_t created_at = 0;
  bool web_search = false;
  std::string planner_mode;  // "explicit-tool-calls" when the command carries its tool calls, else ""
  platform::json::object command;
};

// What a package result says, as its record and its event carry it.
struct PackageResult {
  std::string event;
  std::string status;  // "verified", "built" or "recorded"
  std::string path;
  std::string detail;
  platform::json::object package_manifest;
  platform::json::object package_index;
  platform::json::object command_packet;

  platform::json::value to_json() const;
};

// The payload of a "package-result" record.
struct PackageResultRecord {
  std::string kind = "scrivel-package-result";
  std::string protocol = "scrivel.v1";
  std::string session_id;
  std::string command_id;
  std::int64_t created_at = 0;
  PackageResult package_result;
};

// A "runtime-receipt" record's payload: the members every receipt has, then those of its kind (a claim, a
// control, a cancel or a turn; the others left out), in one order for every kind.
struct RuntimeReceipt {
  std::string kind = "scrivel.runtime-receipt";
  std::string protocol = "scrivel.v1";
  std::string owner = "tarnwick";
  std::string session_id;
  std::string book_root;
  std::string command_id;
  std::optional<bool> web_search;  // a turn's
  std::string status;
  std::string runtime_mode;
  std::string claim_id;
  std::string consumer_id;
  std::optional<std::int64_t> claimed_at;  // a claim's
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> control;
  std::optional<std::string> message;
  platform::json::object command;
  std::optional<platform::json::object> command_entry;
  std::optional<platform::json::object> claimant;          // a claim's (claimant.hpp)
  std::optional<const platform::json::object*> execution;  // written where it is held
  std::optional<platform::json::array> events;
};

// The "runtime.turn_checkpointed" event: where the held turn stands and what it had done.
struct ContinuationEvent {
  std::string id;
  std::string protocol = "scrivel.v1";
  std::string contract_id = "ostrane-conversation-control.v1";
  std::string session_id;
  std::string command_id;
  std::string target_command_id;  // the command itself
  std::string lane = "runtime-control";
  std::string kind = "runtime.turn_checkpointed";
  std::string event = "runtime.turn_checkpointed";
  std::string state = "awaiting-approval";
  std::string status = "waiting";
  std::string approval_id;
  std::int32_t step_index = 0;
  std::int32_t tool_index = 0;
  // The held turn's parts, written where the caller holds them (tool results can be large).
  const platform::json::object* plan = nullptr;
  const platform::json::array* planner_steps = nullptr;
  const platform::json::array* tool_results = nullptr;
  const platform::json::array* step_results = nullptr;
  const platform::json::object* approval = nullptr;
  std::int64_t created_at = 0;
  std::string source = "tarnwick-native-runtime-continuation";
};

}  // namespace scrivel::journal_forms

namespace internal::jsonx {

// A journal event's head (tools/events.hpp): its writer's views, read as views into the event.
JSONX_RECORD_FORM(scrivel::EventHead, field("id", &R::id), field("protocol", &R::protocol),
                  field("session_id", &R::session_id), field("book_root", &R::book_root),
                  field("command_id", &R::command_id), field("lane", &R::lane), field("kind", &R::kind),
                  field("event", &R::event), field("title", &R::title), field("status", &R::status),
                  field("detail", &R::detail));
JSONX_RECORD_FORM(scrivel::journal_forms::JournalLine, field("sequence", &R::sequence),
                  field("record_id", &R::record_id), field("record_kind", &R::record_kind),
                  field("command_id", &R::command_id), field("client_turn_id", &R::client_turn_id),
                  field<scrivel::journal_forms::Borrowed>("payload", &R::payload));
JSONX_RECORD_FORM(scrivel::journal_forms::CommandRecord, field("kind", &R::kind),
                  field("protocol", &R::protocol), field("session_id", &R::session_id),
                  field("command_id", &R::command_id), field("created_at", &R::created_at),
                  field("web_search", &R::web_search), field("planner_mode", &R::planner_mode),
                  field("command", &R::command));
JSONX_RECORD_FORM(scrivel::journal_forms::PackageResult, field("event", &R::event),
                  field("status", &R::status), field("path", &R::path), field("detail", &R::detail),
                  field("package_manifest", &R::package_manifest), field("package_index", &R::package_index),
                  field("command_packet", &R::command_packet));
JSONX_RECORD_FORM(scrivel::journal_forms::PackageResultRecord, field("kind", &R::kind),
                  field("protocol", &R::protocol), field("session_id", &R::session_id),
                  field("command_id", &R::command_id), field("created_at", &R::created_at),
                  field("package_result", &R::package_result));
JSONX_RECORD_FORM(scrivel::journal_forms::RuntimeReceipt, field("kind", &R::kind),
                  field("protocol", &R::protocol), field("owner", &R::owner),
                  field("session_id", &R::session_id), field("book_root", &R::book_root),
                  field("command_id", &R::command_id), field("web_search", &R::web_search),
                  field("status", &R::status), field("runtime_mode", &R::runtime_mode),
                  field("claim_id", &R::claim_id), field("consumer_id", &R::consumer_id),
                  field("claimed_at", &R::claimed_at), field("completed_at", &R::completed_at),
                  field("control", &R::control), field("message", &R::message), field("command", &R::command),
                  field("command_entry", &R::command_entry), field("claimant", &R::claimant),
                  field<scrivel::journal_forms::Borrowed>("execution", &R::execution),
                  field("events", &R::events));
JSONX_RECORD_FORM(scrivel::journal_forms::ContinuationEvent, field("id", &R::id),
                  field("protocol", &R::protocol), field("contract_id", &R::contract_id),
                  field("session_id", &R::session_id), field("command_id", &R::command_id),
                  field("target_command_id", &R::target_command_id), field("lane", &R::lane),
                  field("kind", &R::kind), field("event", &R::event), field("state", &R::state),
                  field("status", &R::status), field("approval_id", &R::approval_id),
                  field("step_index", &R::step_index), field("tool_index", &R::tool_index),
                  field<scrivel::journal_forms::Borrowed>("plan", &R::plan),
                  field<scrivel::journal_forms::Borrowed>("planner_steps", &R::planner_steps),
                  field<scrivel::journal_forms::Borrowed>("tool_results", &R::tool_results),
                  field<scrivel::journal_forms::Borrowed>("step_results", &R::step_results),
                  field<scrivel::journal_forms::Borrowed>("approval", &R::approval),
                  field("created_at", &R::created_at), field("source", &R::source));

}  // namespace internal::jsonx
