#include "cmd/daemon/runtime_turn_endpoint.hpp"

#include "cmd/daemon/daemon.hpp"
#include "cmd/daemon/json.hpp"
#include "internal/httpx/json_request.hpp"

namespace json = platform::json;

namespace cmd::daemon {

std::string scrivel_runtime_turn_request_book_root(const std::string& query_book_root,
                                                   const json::value& body) {
  if (!query_book_root.empty()) return query_book_root;
  return scrivel_json_string(body, "book_root", "");
}

HttpError scrivel_runtime_turn_missing_root_error(const std::string& session_id) {
  json::object error{{"code", -1},
                     {"message", "Scrivel runtime turn requires book_root query or JSON field"},
                     {"metadata", {{"session_id", session_id}}}};
  return json_error(400, "Bad Request", json::object{{"error", std::move(error)}});
}

bool scrivel_runtime_turn_record_accepted(const json::value& record) {
  return scrivel_json_bool(record, "accepted", false);
}

// The handler takes the request and writer by reference: the server owns both while it awaits the handler.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> Daemon::scrivel_runtime_turn(internal::httpx::Request& request,
                                                  internal::httpx::ResponseWriter& writer,
                                                  std::string session_id) {
  json::value body = json::object();
  try {
    body = co_await internal::httpx::JsonRequestReader(request).read_json();
  } catch (const std::exception&) {
    body = json::object();
  }
  auto book_root =
      scrivel_runtime_turn_request_book_root(scrivel_request_string(request, "book_root", ""), body);
  if (book_root.empty()) throw scrivel_runtime_turn_missing_root_error(session_id);
  auto record =
      co_await scrivel_runtime_turn_execute(std::move(session_id), std::move(book_root), std::move(body));
  writer.header.set("Content-Type", "application/json");
  if (scrivel_runtime_turn_record_accepted(record)) {
    writer.write_header(202, "Accepted");
  } else {
    writer.write_header(200, "OK");
  }
  co_await writer.write(json::write_pretty(record));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace cmd::daemon
