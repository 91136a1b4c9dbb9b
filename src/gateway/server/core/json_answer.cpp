#include "gateway/server/core/json_answer.hpp"

#include <utility>

#include "platform/json/value.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): every caller awaits them in the statement that calls them,
// while the server owns the writer.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

boost::json::object one_member(std::string_view key, protocol::Json value) {
  boost::json::object out;
  out.emplace(key, std::move(value));
  return out;
}

platform::Task<void> write_json_answer(internal::httpx::ResponseWriter& writer, std::int32_t status,
                                       std::string_view reason, const protocol::Json& body) {
  writer.header.set("Content-Type", "application/json");
  writer.write_header(status, reason);
  co_await writer.write(platform::json::write(body));
}

platform::Task<void> write_json_ok(internal::httpx::ResponseWriter& writer, const protocol::Json& body) {
  co_await write_json_answer(writer, 200, "OK", body);
}

platform::Task<void> write_json_answer_and_close(internal::httpx::ResponseWriter& writer, std::int32_t status,
                                                 std::string reason, protocol::Json body) {
  co_await write_json_answer(writer, status, reason, body);
  co_await writer.flush();
  co_await writer.close();
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
