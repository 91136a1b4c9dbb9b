#include "scrivel/runtime/turn_endpoint.hpp"

#include "scrivel/http/daemon.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/read_model/book_request.hpp"

namespace json = platform::json;

namespace scrivel {

std::string turn_request_book_root(const std::string& query_book_root, const json::value& body) {
  return query_or_body_book_root(query_book_root, body);
}

HttpError turn_missing_root_error(const std::string& session_id) {
  return missing_book_root_error("Scrivel runtime turn", session_id);
}

bool turn_record_accepted(const json::value& record) { return json_bool(record, "accepted", false); }

// The handler takes the request and writer by reference: the server owns both while it awaits the handler.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> Daemon::scrivel_runtime_turn(internal::httpx::Request& request,
                                                  internal::httpx::ResponseWriter& writer,
                                                  std::string session_id) {
  auto [body, book_root] = co_await read_book_request(request, "Scrivel runtime turn", session_id);
  auto record = co_await runtime_turn_execute(std::move(session_id), std::move(book_root), std::move(body));
  writer.header.set("Content-Type", "application/json");
  if (turn_record_accepted(record)) {
    writer.write_header(202, "Accepted");
  } else {
    writer.write_header(200, "OK");
  }
  co_await writer.write(json::write_pretty(record));
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace scrivel
