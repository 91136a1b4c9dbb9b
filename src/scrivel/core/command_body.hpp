#pragma once
// What the coding-session API tells its clients: the members a native command body may and must carry, the
// native tools a runtime must provide, the route templates of the API (documentation text; the router does
// not read them) and the long-poll options of the stream and runtime-loop endpoints.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace scrivel::core {

std::vector<std::string> native_command_body_supported_fields();
// The four required members, in their own order.
std::vector<std::string> native_command_body_required_fields();
bool native_command_body_field_is_supported(std::string_view name);
std::vector<std::string> native_capability_required_tools();

// One route template per member; `<id>` a session id, `<path>` a book root, `<n>` a journal sequence,
// `<ms>` milliseconds.
struct NativeCapabilityEndpoints {
  std::string capabilities;
  std::string sessions;
  std::string session_listing;
  std::string session_record;
  std::string commands;
  std::string turns;
  std::string lifecycle;
  std::string runtime_control;
  std::string runtime_claim;
  std::string stream;
  std::string runtime_turn;
  std::string runtime_loop;
  std::string runtime_service;
  std::string runtime_events;
  std::string tool_exec;
  std::string eval_report;
  std::string package_result;

  // Every member in member order.
  std::vector<std::string> required_endpoints() const;
};

extern const NativeCapabilityEndpoints native_capability_endpoints;
std::vector<std::string> native_capability_required_endpoints();

platform::json::object native_capability_stream_options();
platform::json::object native_capability_runtime_loop_options();

}  // namespace scrivel::core
