#pragma once
// GET /v1/code/capabilities: the coding daemon's constant self-description (protocol, contract ids and the
// surface fingerprint, endpoints, tools, option ranges, one sentence per endpoint or guarantee), written
// compactly. Built anew on every request; it reads no session, file or setting.

#include <string>
#include <vector>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

platform::json::object capabilities_payload();
platform::json::object native_capability_surface_json();
std::string native_capability_contract_id();
std::string scrivel_native_capability_surface_fingerprint();
platform::json::object scrivel_native_capability_stream_options();
platform::json::object scrivel_native_capability_runtime_loop_options();
std::vector<std::string> scrivel_native_command_body_supported_fields();
std::vector<std::string> scrivel_native_command_body_required_fields();
std::vector<std::string> native_capability_tools();
std::vector<std::string> capability_tools();
std::vector<std::string> scrivel_native_capability_required_endpoints();
std::vector<std::string> native_capability_optional_endpoints();
std::vector<std::string> scrivel_native_capability_endpoints();
std::vector<std::string> capability_endpoints();

platform::Task<void> scrivel_capabilities(internal::httpx::ResponseWriter& writer);

}  // namespace scrivel
