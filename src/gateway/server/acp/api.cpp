#include "gateway/server/acp/api.hpp"

#include <boost/json/array.hpp>
#include <utility>
#include <vector>

#include "acp/execute.hpp"
#include "internal/jsonx/record.hpp"
#include "platform/json/value.hpp"

namespace gs = gateway::server;

namespace internal::jsonx {

JSONX_RECORD_FORM(gs::AcpSessionRunParams, field("session_id", &R::session_id), field("message", &R::message),
                  field("run_id", &R::run_id), field("model", &R::model), field("cwd", &R::cwd),
                  field("idempotency_key", &R::idempotency_key), field("metadata", &R::metadata));

JSONX_RECORD_FORM(gs::AcpSessionCreateParams, field("target_id", &R::target_id),
                  field("session_key", &R::session_key), field("session_id", &R::session_id),
                  field("metadata", &R::metadata));

JSONX_RECORD_FORM(gs::AcpRunCancelParams, field("run_id", &R::run_id));

}  // namespace internal::jsonx

namespace gateway::server {

JSONX_RECORD_WRITERS(AcpSessionRunParams, AcpRunCancelParams)

namespace {

// The params read from `value`, or the decode error's text.
template <class R>
std::variant<R, std::string> decode_params(const protocol::Json& value) {
  try {
    return internal::jsonx::read_record<R>(value, {});
  } catch (const platform::json::DecodeError& e) {
    return e.decode_text();
  }
}

// Trimming here concerns only tab, line feed, carriage return and space.
std::string_view trim_blank(std::string_view text) {
  constexpr std::string_view kBlank = "\t\n\r ";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

boost::json::object json_object_copy(const std::optional<protocol::Json>& value) {
  if (value && value->is_object()) {
    return value->as_object();
  }
  return {};
}

std::optional<protocol::Json> merged_acp_linkage_metadata(const protocol::Json& base,
                                                          const std::optional<protocol::Json>& overriding) {
  boost::json::object result = json_object_copy(overriding);
  const boost::json::object from = json_object_copy(base);
  for (const auto& member : from) {
    if (!result.contains(member.key())) {
      result.emplace(member.key(), member.value());
    }
  }
  if (result.empty()) {
    return std::nullopt;
  }
  return protocol::Json(std::move(result));
}

std::optional<protocol::Json> merged_acp_run_metadata(const acp::AcpSession& session,
                                                      const std::optional<protocol::Json>& overriding) {
  return merged_acp_linkage_metadata(session.metadata, overriding);
}

protocol::ErrorShape acp_run_error_shape(std::string code, std::string message) {
  return protocol::ErrorShape::make(std::move(code), std::move(message));
}

std::variant<std::string, protocol::ErrorShape> acp_required_string_param(const protocol::RequestFrame& frame,
                                                                          std::string_view key,
                                                                          std::string_view label) {
  if (!frame.params) {
    return protocol::ErrorShape::make("missing_params", "Missing " + std::string(key) + " parameter");
  }
  if (!frame.params->is_object()) {
    return protocol::ErrorShape::make(
        "invalid_params", std::string(label) + " params must be an object with " + std::string(key));
  }
  const auto* member = frame.params->as_object().if_contains(key);
  std::string_view text;
  if (member != nullptr && member->is_string()) {
    text = trim_blank(member->as_string());
  }
  if (text.empty()) {
    return protocol::ErrorShape::make("missing_" + std::string(key),
                                      "Missing " + std::string(key) + " in params");
  }
  return std::string(text);
}

std::string acp_process_status(bool cancel_requested, std::int32_t exit_status) {
  if (cancel_requested) return "cancelled";
  return exit_status == 0 ? "completed" : "failed";
}

AcpProcessOutcome acp_process_outcome(const acp::AcpLaunchPlan& plan, const std::string& program,
                                      const std::vector<std::string>& args, bool cancel_requested,
                                      std::int32_t exit_status, std::string_view stdout_text,
                                      std::string_view stderr_text) {
  std::string status = acp_process_status(cancel_requested, exit_status);
  std::string content = status == "cancelled"
                            ? std::string(kAcpRunCancelled)
                            : acp::process_output_summary(stdout_text, stderr_text, exit_status);
  boost::json::object result;
  result.emplace("backend", plan.backend);
  result.emplace("target_id", plan.target_id);
  result.emplace("session_id", plan.session_id);
  result.emplace("session_key", plan.session_key);
  result.emplace("cwd", plan.cwd);
  // A present workspace is a one-element array, so that readers expecting an object find none.
  if (plan.workspace) {
    result.emplace("workspace", boost::json::array{boost::json::string(*plan.workspace)});
  } else {
    result.emplace("workspace", nullptr);
  }
  result.emplace("command", program);
  boost::json::array arg_list;
  for (const auto& arg : args) arg_list.emplace_back(arg);
  result.emplace("args", std::move(arg_list));
  result.emplace("status", status);
  result.emplace("exit_status", exit_status);
  result.emplace("stdout", stdout_text);
  result.emplace("stderr", stderr_text);
  result.emplace("content", content);
  std::optional<std::string> error;
  if (status != "completed") error = std::move(content);
  return AcpProcessOutcome{std::move(status), std::move(result), std::move(error)};
}

std::variant<AcpSessionRunParams, std::string> decode_acp_session_run_params(const protocol::Json& value) {
  return decode_params<AcpSessionRunParams>(value);
}

std::variant<AcpSessionCreateParams, std::string> decode_acp_session_create_params(
    const protocol::Json& value) {
  return decode_params<AcpSessionCreateParams>(value);
}

std::variant<AcpRunCancelParams, std::string> decode_acp_run_cancel_params(const protocol::Json& value) {
  return decode_params<AcpRunCancelParams>(value);
}

boost::json::object acp_session_run_payload_with_session_id(protocol::Json body,
                                                            std::string_view session_id) {
  boost::json::object out;
  if (body.is_object()) out = std::move(body.as_object());
  out["session_id"] = session_id;
  return out;
}

std::optional<std::string> acp_path_id(std::string_view path, std::string_view collection) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    pieces.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  if (pieces.size() != 5 || !pieces[0].empty() || pieces[1] != "v1" || pieces[2] != "acp" ||
      pieces[3] != collection) {
    return std::nullopt;
  }
  return std::string(pieces[4]);
}

}  // namespace gateway::server
