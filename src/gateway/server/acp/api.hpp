#pragma once
// Pieces of the gateway's ACP API that need no gateway state: the linkage metadata merge of new runs, the
// error object of a failed or cancelled run, and the required string member of RPC params.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/records.hpp"
#include "gateway/protocol/frames.hpp"
#include "gateway/protocol/records.hpp"

namespace gateway::server {

// The members of `value` in order when it is a JSON object; an empty object for none or any other value.
boost::json::object json_object_copy(const std::optional<protocol::Json>& value);

// The overriding members in their order, then the base members whose keys the overriding value lacks, in
// the base's order; none when the result has no member. Values that are not objects count as empty.
std::optional<protocol::Json> merged_acp_linkage_metadata(const protocol::Json& base,
                                                          const std::optional<protocol::Json>& overriding);

// The linkage of a new run in `session`: the session's metadata under the request's.
std::optional<protocol::Json> merged_acp_run_metadata(const acp::AcpSession& session,
                                                      const std::optional<protocol::Json>& overriding);

// The error of a run that failed or was cancelled: code and message only.
protocol::ErrorShape acp_run_error_shape(std::string code, std::string message);

// The trimmed string member `key` of the frame's params, or the refusal naming `label` (the request).
std::variant<std::string, protocol::ErrorShape> acp_required_string_param(const protocol::RequestFrame& frame,
                                                                          std::string_view key,
                                                                          std::string_view label);

inline constexpr std::string_view kAcpRunCancelled = "ACP run cancelled.";

// What a backend process that ended gave: the status word, the process result object and the error text
// (absent for "completed", the cancel text for "cancelled", the output summary for "failed").
struct AcpProcessOutcome {
  std::string status;
  boost::json::object result;
  std::optional<std::string> error;
};

// "cancelled" when a cancel was asked for, whatever the exit status; else "completed" for status 0, else
// "failed".
std::string acp_process_status(bool cancel_requested, std::int32_t exit_status);

// The outcome of a process started from `plan` as `program` with `args`, from its captured output.
AcpProcessOutcome acp_process_outcome(const acp::AcpLaunchPlan& plan, const std::string& program,
                                      const std::vector<std::string>& args, bool cancel_requested,
                                      std::int32_t exit_status, std::string_view stdout_text,
                                      std::string_view stderr_text);

// The params of a run request in an ACP session.
struct AcpSessionRunParams {
  std::string session_id;
  std::string message;
  std::optional<std::string> run_id;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> idempotency_key;
  std::optional<protocol::Json> metadata;

  // `session_id` and `message`, then the optional members that are present, in field order.
  protocol::Json to_json() const;
};

// The decoded params, or the decode error's text ("JsonDecodeError((<pointer>, <reason>))"). Wrongly typed
// members are reported first, in field order, then a missing `session_id`, then a missing `message`.
std::variant<AcpSessionRunParams, std::string> decode_acp_session_run_params(const protocol::Json& value);

// The body as params of the session named in the path: the body object (a new one for any other value)
// with `session_id` set to `session_id`.
boost::json::object acp_session_run_payload_with_session_id(protocol::Json body, std::string_view session_id);

// The params of a session open: strings taken as sent; metadata any JSON (null included).
struct AcpSessionCreateParams {
  std::string target_id;
  std::string session_key;
  std::optional<std::string> session_id;
  std::optional<protocol::Json> metadata;
};

// The decoded params, or the decode error's text: wrong types first, then missing members.
std::variant<AcpSessionCreateParams, std::string> decode_acp_session_create_params(
    const protocol::Json& value);

// The params of a run cancel: the run id, taken unchanged.
struct AcpRunCancelParams {
  std::string run_id;
  protocol::Json to_json() const;
};

// The decoded params, or the decode error's text.
std::variant<AcpRunCancelParams, std::string> decode_acp_run_cancel_params(const protocol::Json& value);

// The params of an ACP RPC frame decoded by `decode`, or the refusal to answer with: "missing_params"
// "Missing <what> params" for a frame without params, "invalid_params" "Invalid <what> params: " and the
// decode error's text for params that do not decode.
template <class P>
std::variant<P, protocol::ResponseFrame> acp_frame_params(
    const protocol::RequestFrame& frame, std::string_view what,
    std::variant<P, std::string> (*decode)(const protocol::Json&)) {
  if (!frame.params)
    return protocol::refuse(frame, "missing_params", "Missing " + std::string(what) + " params");
  auto decoded = decode(*frame.params);
  if (auto* text = std::get_if<std::string>(&decoded))
    return protocol::refuse(frame, "invalid_params", "Invalid " + std::string(what) + " params: " + *text);
  return std::get<P>(std::move(decoded));
}

// The id piece of a path "/v1/acp/<collection>/<id>", raw; none for a path of any other shape.
std::optional<std::string> acp_path_id(std::string_view path, std::string_view collection);

}  // namespace gateway::server
