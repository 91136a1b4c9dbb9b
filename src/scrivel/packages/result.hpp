#pragma once
// POST /v1/code/sessions/<id>/package-result: a runtime reports a package it built or verified. The packet
// is checked, recorded in the session journal as a package-result record followed by a runtime event in
// lane "artifact", and answered with what was recorded (202). Without a book root anywhere (query, body,
// binding) the binding is updated but nothing is written.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;

// The body's event name: "event", else "kind" (each when a non-empty string).
std::string package_result_event(const platform::json::value& body);
// The artifact path: "path", else "artifact_path".
std::string package_result_path(const platform::json::value& body);
// The query's book root when non-empty, else the body's when non-empty, else `fallback`.
std::string package_result_book_root(std::string_view query_root, const platform::json::value& body,
                                     std::string_view fallback);
// "verified", "built" or "recorded".
std::string package_result_status(std::string_view event);
// {ok, protocol, session_id, command_id, event, path, missing, message}.
platform::json::object validate_package_result_body(std::string_view session_id,
                                                    const platform::json::value& body);
// The runtime event of a package result (lane "artifact", kind "runtime." + event name).
platform::json::object package_result_event_record(std::string_view session_id, std::string_view command_id,
                                                   const platform::json::value& body, std::int64_t now_ms);

platform::Task<void> scrivel_package_result(Daemon& daemon, internal::httpx::Request& request,
                                            internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
