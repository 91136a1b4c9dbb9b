// The gateway's read side of the ACP runtime: targets, sessions and runs over RPC and HTTP.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <utility>
#include <variant>

#include "acp/runtime.hpp"
#include "gateway/server/acp/api.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "job/memory/records.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

// How one kind of record is looked up, named and refused.
struct Lookup {
  std::string_view collection;  // the path word
  std::string_view member;      // the payload member
  std::string_view key;         // the params member
  std::string_view label;       // names the request in messages
  // Both forms send this code: get_frame puts it in a failed frame, get_route in the body of a
  // 404.
  std::string_view not_found_code;
  std::string_view not_found_prefix;
  // Only get_route reads this and the message below. Over RPC a missing id is refused by
  // acp_required_string_param, with codes of its own.
  std::string_view missing_path_code;
  std::string_view missing_path_message;
};

// The address of this constant, not its content, tells find_record which store to ask. Pass the
// three constants by reference; a copy of this one would be taken for a run lookup.
constexpr Lookup kTarget{"targets",           "target",
                         "target_id",         "ACP target lookup",
                         "target_not_found",  "ACP target not found: ",
                         "missing_target_id", "Missing ACP target id in path"};
constexpr Lookup kSession{"sessions",           "session",
                          "session_id",         "ACP session lookup",
                          "session_not_found",  "ACP session not found: ",
                          "missing_session_id", "Missing ACP session id in path"};
constexpr Lookup kRun{"runs",           "run",
                      "run_id",         "ACP run lookup",
                      "run_not_found",  "ACP run not found: ",
                      "missing_run_id", "Missing ACP run id in path"};

// Turns the three differently typed records into one JSON form, so that get_frame and get_route
// need no case per kind. Any Lookup other than kTarget and kSession falls through to the runs, so
// a fourth kind needs its own branch here.
std::optional<protocol::Json> find_record(const acp::AcpRuntime& runtime, const Lookup& lookup,
                                          std::string_view id) {
  if (&lookup == &kTarget) {
    if (auto record = runtime.get_target(id)) return record->to_json();
  } else if (&lookup == &kSession) {
    if (auto record = runtime.get_session(id)) return record->to_json();
  } else if (auto record = runtime.get_run(id)) {
    return record->to_json();
  }
  return std::nullopt;
}

// Builds the whole answer without suspending. Refusals come back as failed frames rather than
// exceptions, since an RPC caller reads them from the frame.
ResponseFrame get_frame(const acp::AcpRuntime& runtime, const RequestFrame& frame, const Lookup& lookup) {
  auto id = acp_required_string_param(frame, lookup.key, lookup.label);
  if (auto* error = std::get_if<ErrorShape>(&id)) return ResponseFrame::failure(frame.id, std::move(*error));
  // Refers into `id`, which stays in place until the function returns, so the text can serve both
  // the lookup and the refusal.
  const auto& text = std::get<std::string>(id);
  if (auto record = find_record(runtime, lookup, text))
    return ResponseFrame::success(frame.id, one_member(lookup.member, std::move(*record)));
  return refuse(frame, std::string(lookup.not_found_code), std::string(lookup.not_found_prefix) + text);
}

// The HTTP counterpart of get_frame: refusals are thrown as HTTP errors and reach the handler
// through its co_await. `lookup` may be a reference because the constants live as long as the
// program.
platform::Task<void> get_route(const acp::AcpRuntime& runtime, const Request& request, const Lookup& lookup,
                               ResponseWriter& writer) {
  // The id is the path piece as it stands, neither decoded nor trimmed: "%20t1" is looked up with
  // its percent sign. An empty piece is still an id, so "/v1/acp/runs/" ends in the 404 below and
  // not in this 400.
  auto id = acp_path_id(request.path, lookup.collection);
  if (!id) throw http_error(400, "BadRequest", lookup.missing_path_code, lookup.missing_path_message);
  auto record = find_record(runtime, lookup, *id);
  if (!record)
    throw http_error(404, "NotFound", lookup.not_found_code, std::string(lookup.not_found_prefix) + *id);
  co_await write_json_ok(writer, one_member(lookup.member, std::move(*record)));
}

}  // namespace

// The RPC lists do not read the frame's params, so whatever a caller sends there is ignored. Only
// the frame's id is used, to tie the answer to the request.
platform::Task<void> AcpHttp::handle_acp_targets_list_method(const RequestFrame& frame,
                                                             ResponseWriter& writer) {
  auto payload = one_member("targets", job::records_to_json(gateway_.acp_runtime().list_targets()));
  co_await gateway_.send_response(writer, ResponseFrame::success(frame.id, std::move(payload)));
}

platform::Task<void> AcpHttp::handle_acp_sessions_list_method(const RequestFrame& frame,
                                                              ResponseWriter& writer) {
  auto payload =
      one_member("sessions", job::records_to_json(gateway_.acp_runtime().list_sessions(gateway_.now_ms())));
  co_await gateway_.send_response(writer, ResponseFrame::success(frame.id, std::move(payload)));
}

platform::Task<void> AcpHttp::handle_acp_runs_list_method(const RequestFrame& frame, ResponseWriter& writer) {
  auto payload =
      one_member("runs", job::records_to_json(gateway_.acp_runtime().list_runs(gateway_.now_ms())));
  co_await gateway_.send_response(writer, ResponseFrame::success(frame.id, std::move(payload)));
}

platform::Task<void> AcpHttp::handle_acp_targets_get_method(const RequestFrame& frame,
                                                            ResponseWriter& writer) {
  // get_frame runs to its end before the send starts, and its result lives until the awaited send
  // is over.
  co_await gateway_.send_response(writer, get_frame(gateway_.acp_runtime(), frame, kTarget));
}

platform::Task<void> AcpHttp::handle_acp_sessions_get_method(const RequestFrame& frame,
                                                             ResponseWriter& writer) {
  co_await gateway_.send_response(writer, get_frame(gateway_.acp_runtime(), frame, kSession));
}

platform::Task<void> AcpHttp::handle_acp_runs_get_method(const RequestFrame& frame, ResponseWriter& writer) {
  co_await gateway_.send_response(writer, get_frame(gateway_.acp_runtime(), frame, kRun));
}

// The HTTP lists send the bare object, such as {"runs":[]}, where the RPC lists put the same
// object under "payload".
platform::Task<void> AcpHttp::handle_list_acp_targets(Request& request, ResponseWriter& writer) {
  auto targets = gateway_.acp_runtime().list_targets();
  co_await write_json_ok(writer, one_member("targets", job::records_to_json(targets)));
}

platform::Task<void> AcpHttp::handle_list_acp_sessions(Request& request, ResponseWriter& writer) {
  auto sessions = gateway_.acp_runtime().list_sessions(gateway_.now_ms());
  co_await write_json_ok(writer, one_member("sessions", job::records_to_json(sessions)));
}

platform::Task<void> AcpHttp::handle_list_acp_runs(Request& request, ResponseWriter& writer) {
  auto runs = gateway_.acp_runtime().list_runs(gateway_.now_ms());
  co_await write_json_ok(writer, one_member("runs", job::records_to_json(runs)));
}

platform::Task<void> AcpHttp::handle_get_acp_target(Request& request, ResponseWriter& writer) {
  co_await get_route(gateway_.acp_runtime(), request, kTarget, writer);
}

platform::Task<void> AcpHttp::handle_get_acp_session(Request& request, ResponseWriter& writer) {
  co_await get_route(gateway_.acp_runtime(), request, kSession, writer);
}

platform::Task<void> AcpHttp::handle_get_acp_run(Request& request, ResponseWriter& writer) {
  co_await get_route(gateway_.acp_runtime(), request, kRun, writer);
}

// Shared by the RPC and HTTP forms. Bad params and runtime refusals come back as an ErrorShape
// value, so that each caller can report them in its own way: a failed frame or a 400.
platform::Task<std::variant<acp::AcpSession, ErrorShape>> AcpHttp::create_acp_session(
    const protocol::Json& params) {
  // The decoder gives either the params or a text saying what is wrong with them.
  auto decoded = decode_acp_session_create_params(params);
  if (auto* text = std::get_if<std::string>(&decoded))
    co_return ErrorShape::make("invalid_params", "Invalid ACP session params: " + *text);
  auto create = std::get<AcpSessionCreateParams>(std::move(decoded));
  // Only an absent id is replaced by a new one. The id is a wish: when the target and session key
  // already have a session, the runtime answers with that one, under its old id.
  std::string session_id = create.session_id ? *create.session_id : gateway_.new_uuid();
  protocol::Json metadata = create.metadata ? *create.metadata : protocol::Json(boost::json::object());
  // Holds the message beyond the handler, because the caught exception is gone once the handler
  // ends.
  std::string refusal;
  try {
    // The await has to stand inside the try: an AcpError thrown while the session is being opened
    // surfaces here. Other exceptions pass on to the caller.
    co_return co_await gateway_.acp_runtime().open_session(
        std::move(session_id), create.target_id, create.session_key, protocol::low32(gateway_.now_ms()),
        std::move(metadata));
  } catch (const acp::AcpError& e) {
    refusal = e.message();
  }
  co_return ErrorShape::make("session_create_failed", refusal);
}

platform::Task<void> AcpHttp::handle_acp_sessions_create_method(const RequestFrame& frame,
                                                                ResponseWriter& writer) {
  // Checked before the dereference below. Params that are present but of the wrong shape go on to
  // the decoder and are refused as invalid_params.
  if (!frame.params) {
    co_await gateway_.send_response(writer, refuse(frame, "missing_params", "Missing ACP session params"));
    co_return;
  }
  auto answer = co_await create_acp_session(*frame.params);
  if (auto* error = std::get_if<ErrorShape>(&answer)) {
    co_await gateway_.send_response(writer, ResponseFrame::failure(frame.id, std::move(*error)));
    co_return;
  }
  // The status is fixed text, the same for a new session and for one found again; the session's
  // own state is in its JSON.
  boost::json::object payload{{"status", "attached"},
                              {"session", std::get<acp::AcpSession>(answer).to_json()}};
  co_await gateway_.send_response(writer, ResponseFrame::success(frame.id, std::move(payload)));
}

platform::Task<void> AcpHttp::handle_create_acp_session(Request& request, ResponseWriter& writer) {
  auto value = parse_request_json(co_await gateway_.read_body(request), "invalid_json",
                                  "Invalid ACP session payload: ");
  auto answer = co_await create_acp_session(value);
  // Each refusal becomes a 400, an unknown target included, and keeps the code and message the RPC
  // form would give.
  if (auto* error = std::get_if<ErrorShape>(&answer))
    throw http_error(400, "BadRequest", error->code, error->message);
  boost::json::object payload{{"status", "attached"},
                              {"session", std::get<acp::AcpSession>(answer).to_json()}};
  co_await write_json_ok(writer, payload);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
