#include "gateway/server/acp/api.hpp"

#include <boost/json/array.hpp>
#include <utility>
#include <vector>

#include "acp/execute.hpp"
#include "platform/json.hpp"

namespace gateway::server {

namespace {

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

protocol::Json AcpSessionRunParams::to_json() const {
  boost::json::object out;
  out.emplace("session_id", session_id);
  out.emplace("message", message);
  auto put = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (value) out.emplace(key, *value);
  };
  put("run_id", run_id);
  put("model", model);
  put("cwd", cwd);
  put("idempotency_key", idempotency_key);
  if (metadata) out.emplace("metadata", *metadata);
  return out;
}

std::variant<AcpSessionRunParams, std::string> decode_acp_session_run_params(const protocol::Json& value) {
  auto error = [](std::string_view key, std::string_view reason) {
    return platform::json::DecodeError(
               std::string(reason),
               key.empty()
                   ? std::vector<platform::json::PathElement>{}
                   : std::vector<platform::json::PathElement>{platform::json::PathElement(std::string(key))})
        .decode_text();
  };
  if (!value.is_object()) return error("", "Expected object to deserialize AcpSessionRunParams");
  const auto& object = value.as_object();
  AcpSessionRunParams params;
  std::optional<std::string> session_id;
  std::optional<std::string> message;
  struct Member {
    std::string_view key;
    std::optional<std::string>* field;
  };
  const Member members[] = {{"session_id", &session_id}, {"message", &message},
                            {"run_id", &params.run_id},  {"model", &params.model},
                            {"cwd", &params.cwd},        {"idempotency_key", &params.idempotency_key}};
  for (const auto& member : members) {
    const auto* found = object.if_contains(member.key);
    if (found == nullptr) continue;
    if (!found->is_string()) return error(member.key, platform::json::kExpectedString);
    *member.field = std::string(found->as_string());
  }
  if (const auto* metadata = object.if_contains("metadata")) params.metadata = *metadata;
  if (!session_id) return error("", "Missing field session_id");
  if (!message) return error("", "Missing field message");
  params.session_id = std::move(*session_id);
  params.message = std::move(*message);
  return params;
}

std::variant<AcpSessionCreateParams, std::string> decode_acp_session_create_params(
    const protocol::Json& value) {
  namespace json = platform::json;
  if (!value.is_object())
    return json::DecodeError("Expected object to deserialize AcpSessionCreateParams").decode_text();
  const auto& object = value.as_object();
  std::optional<std::string> target_id;
  std::optional<std::string> session_key;
  AcpSessionCreateParams params;
  struct Member {
    std::string_view key;
    std::optional<std::string>* field;
  };
  const Member members[] = {
      {"target_id", &target_id}, {"session_key", &session_key}, {"session_id", &params.session_id}};
  for (const auto& member : members) {
    const auto* found = object.if_contains(member.key);
    if (found == nullptr) continue;
    if (!found->is_string())
      return json::DecodeError(std::string(json::kExpectedString), {std::string(member.key)}).decode_text();
    *member.field = std::string(found->as_string());
  }
  if (!target_id) return json::DecodeError("Missing field target_id").decode_text();
  if (!session_key) return json::DecodeError("Missing field session_key").decode_text();
  if (const auto* metadata = object.if_contains("metadata")) params.metadata = *metadata;
  params.target_id = std::move(*target_id);
  params.session_key = std::move(*session_key);
  return params;
}

protocol::Json AcpRunCancelParams::to_json() const { return boost::json::object{{"run_id", run_id}}; }

std::variant<AcpRunCancelParams, std::string> decode_acp_run_cancel_params(const protocol::Json& value) {
  if (!value.is_object())
    return platform::json::DecodeError("Expected object to deserialize AcpRunCancelParams").decode_text();
  const auto* run_id = value.as_object().if_contains("run_id");
  if (run_id == nullptr) return platform::json::DecodeError("Missing field run_id").decode_text();
  if (!run_id->is_string())
    return platform::json::DecodeError(std::string(platform::json::kExpectedString), {std::string("run_id")})
        .decode_text();
  return AcpRunCancelParams{std::string(run_id->as_string())};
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
