/*
 * Builds the fixed descriptions that the coding-session API publishes about itself: command body
 * fields, required tools, route templates and long-poll options. The field lists and the endpoint
 * table are constants copied out on request, while the two option documents come from one shared
 * builder that differs in keys, texts and polling interval. The capability fingerprint in
 * contracts.cpp hashes these results in the order given here, so reordering entries changes it
 * just as adding one does.
 */
#include "scrivel/core/command_body.hpp"

#include <algorithm>

#include "scrivel/core/json_forms.hpp"
#include "scrivel/core/vocabulary.hpp"

namespace json = platform::json;

namespace scrivel::core {

namespace {

// The one source for both the published list and the support check, so a field added here is
// advertised and accepted together.
constexpr std::string_view supported_fields[] = {"protocol",
                                                 "command",
                                                 "text",
                                                 "model",
                                                 "session_id",
                                                 "book_root",
                                                 "context_path",
                                                 "payload",
                                                 "packet",
                                                 "execution_plan",
                                                 "tool_authorization",
                                                 "tool_contract",
                                                 "result_contract",
                                                 "owner",
                                                 "web_search",
                                                 "runtime_tool_calls",
                                                 "deferred_steering"};

// Adds the purpose after the members int_range writes, so option(100, 25, 2000, p) serialises as
// default, min, max, purpose.
json::object option(std::int64_t fallback, std::int64_t min, std::int64_t max, std::string_view purpose) {
  auto out = int_range(fallback, min, max);
  out["purpose"] = purpose;
  return out;
}

// The options of a bounded long-poll: the wait (off by default, at most 30 s), the polling interval while it
// is on, and what a zero or positive wait means.
json::object long_poll_options(std::string_view wait_key, std::string_view wait_purpose, std::int64_t poll_ms,
                               std::string_view semantics_key, std::string_view semantics) {
  // Members keep the order they are assigned in: wait, poll_ms, semantics. Serialised output
  // depends on that order.
  json::object out;
  out[wait_key] = option(0, 0, 30000, wait_purpose);
  // The interval's description names the wait key, giving "Polling interval while wait_ms is
  // active." for the stream. The bounds of 25 and 2000 ms are shared by both endpoints; just the
  // default differs.
  out["poll_ms"] =
      option(poll_ms, 25, 2000, "Polling interval while " + std::string(wait_key) + " is active.");
  out[semantics_key] = semantics;
  return out;
}

}  // namespace

std::vector<std::string> native_command_body_supported_fields() {
  return {std::begin(supported_fields), std::end(supported_fields)};
}

// Written out separately from the supported list, so a new required field must be added to both;
// otherwise the support check would deny a field that clients are told to send.
std::vector<std::string> native_command_body_required_fields() {
  return {"protocol", "session_id", "book_root", "packet"};
}

// Compares whole names exactly: "Owner", "packet " with a trailing space and the empty string are
// all unsupported.
bool native_command_body_field_is_supported(std::string_view name) {
  return std::find(std::begin(supported_fields), std::end(supported_fields), name) !=
         std::end(supported_fields);
}

std::vector<std::string> native_capability_required_tools() { return runtime_tool_native_required_tools(); }

// Designated initialisers must follow the member order of the struct. The strings are built during
// static initialisation, so another file's static initialiser cannot count on finding them ready.
// The commands, turns and lifecycle templates are the session routes without a book_root query.
const NativeCapabilityEndpoints native_capability_endpoints{
    .capabilities = "/v1/code/capabilities",
    .sessions = "/v1/code/sessions?book_root=<path>",
    .session_listing = "/v1/code/sessions?book_root=<path>&format=listing",
    .session_record = "/v1/code/sessions/<id>?book_root=<path>",
    .commands = "/v1/code/sessions/<id>/commands",
    .turns = "/v1/code/sessions/<id>/turns",
    .lifecycle = "/v1/code/sessions/<id>/lifecycle",
    .runtime_control = "/v1/code/sessions/<id>/runtime-control?book_root=<path>",
    .runtime_claim = "/v1/code/sessions/<id>/runtime-claim?book_root=<path>",
    .stream =
        "/v1/code/sessions/<id>/stream?book_root=<path>&format=jsonl|sse&since=<n>&wait_ms=<ms>&poll_ms=<ms>",
    .runtime_turn = "/v1/code/sessions/<id>/runtime-turn?book_root=<path>",
    .runtime_loop = "/v1/code/sessions/<id>/runtime-loop?book_root=<path>",
    .runtime_service = "/v1/code/sessions/<id>/runtime-service?book_root=<path>",
    .runtime_events = "/v1/code/sessions/<id>/runtime-events?book_root=<path>",
    .tool_exec = "/v1/code/sessions/<id>/tool-exec?book_root=<path>",
    .eval_report = "/v1/code/sessions/<id>/eval-report?book_root=<path>",
    .package_result = "/v1/code/sessions/<id>/package-result?book_root=<path>",
};

// The list is kept by hand: a member added to the struct is not published until it is also named
// here, in its member's position.
std::vector<std::string> NativeCapabilityEndpoints::required_endpoints() const {
  return {capabilities,    sessions,        session_listing, session_record, commands,      turns,
          lifecycle,       runtime_control, runtime_claim,   stream,         runtime_turn,  runtime_loop,
          runtime_service, runtime_events,  tool_exec,       eval_report,    package_result};
}

std::vector<std::string> native_capability_required_endpoints() {
  return native_capability_endpoints.required_endpoints();
}

// By default wait_ms is 0, which means an immediate replay; a client may ask for up to 30000 ms,
// polled every 100 ms unless it chooses another interval.
json::object native_capability_stream_options() {
  return long_poll_options(
      "wait_ms",
      "Opt-in bounded long-poll wait for new durable Scrivel events after the requested stream sequence.",
      100, "snapshot_semantics",
      "When wait_ms is zero, stream preserves immediate replay behavior; when positive, it polls "
      "journal.jsonl "
      "until an event record with a sequence newer than since appears or the wait budget expires.");
}

// Same shape as the stream options, with a slower default poll of 250 ms and a wait that ends on a
// claimable command instead of a new event.
json::object native_capability_runtime_loop_options() {
  return long_poll_options(
      "live_wait_ms",
      "Opt-in bounded wait for new prompt, steer, or cancel commands before the native runtime loop returns "
      "idle.",
      250, "idle_semantics",
      "When live_wait_ms is zero, runtime-loop preserves immediate idle behavior; when positive, it polls "
      "the "
      "authoritative session journal until a claimable command record appears or the wait budget expires.");
}

}  // namespace scrivel::core
