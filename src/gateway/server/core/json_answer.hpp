#pragma once
// The JSON answers of the gateway's HTTP handlers: a one-member object, and the writing of a body with its
// status line and "Content-Type: application/json".

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/protocol/decode.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

// {<key>: <value>}.
boost::json::object one_member(std::string_view key, protocol::Json value);

// Answers with the status, the reason phrase and the body serialised compactly as application/json. The
// caller awaits it in the same statement, so the writer, the reason and the body outlive it.
platform::Task<void> write_json_answer(internal::httpx::ResponseWriter& writer, std::int32_t status,
                                       std::string_view reason, const protocol::Json& body);
// write_json_answer with "200 OK".
platform::Task<void> write_json_ok(internal::httpx::ResponseWriter& writer, const protocol::Json& body);
// write_json_answer, then the answer flushed and closed: what the handler does next (a run it starts) does
// not hold the caller.
platform::Task<void> write_json_answer_and_close(internal::httpx::ResponseWriter& writer, std::int32_t status,
                                                 std::string reason, protocol::Json body);

}  // namespace gateway::server
