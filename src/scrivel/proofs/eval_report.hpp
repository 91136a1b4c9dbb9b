#pragma once
// The eval-report payload: how ready the native evaluation of a session is (the harness report of a fresh
// harness run, the commands a live binding accepted, the durable record of the session), and its endpoint
// GET /v1/code/sessions/<id>/eval-report[?book_root=...], which runs the harness on demand and writes
// nothing into the book.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

class Daemon;
struct ScrivelSessionBinding;

// The 16-member payload; pure.
platform::json::object eval_report_payload(std::string_view session_id, const ScrivelSessionBinding* binding,
                                           const std::optional<platform::json::object>& record,
                                           const std::optional<platform::json::object>& report,
                                           std::int64_t generated_at);

platform::Task<void> scrivel_eval_report(Daemon& daemon, internal::httpx::Request& request,
                                         internal::httpx::ResponseWriter& writer, std::string session_id);

}  // namespace scrivel
