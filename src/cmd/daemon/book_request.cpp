/*
 * Reads what a book request needs, the body first and then the book root, with the query taking
 * precedence over the body. A failed body read is absorbed, while an absent book root is thrown as
 * an HttpError built from the caller's action and session id.
 */
#include "cmd/daemon/book_request.hpp"

#include <exception>
#include <utility>

#include "cmd/daemon/json.hpp"
#include "internal/httpx/json_request.hpp"

namespace json = platform::json;

namespace cmd::daemon {

std::string scrivel_query_or_body_book_root(const std::string& query_book_root, const json::value& body) {
  if (!query_book_root.empty()) return query_book_root;
  return scrivel_json_string(body, "book_root", "");
}

// Returns the error and leaves the throw to the caller. The payload is nested, as in {"error":
// {"code": -1, "message": ..., "metadata": {"session_id": ...}}}.
HttpError scrivel_missing_book_root_error(std::string_view action, const std::string& session_id) {
  json::object error{{"code", -1},
                     {"message", std::string(action) + " requires book_root query or JSON field"},
                     {"metadata", {{"session_id", session_id}}}};
  return json_error(400, "Bad Request", json::object{{"error", std::move(error)}});
}

// The request is owned by the server, which awaits the handler that awaits this call.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<ScrivelBookRequest> scrivel_read_book_request(internal::httpx::Request& request,
                                                             std::string_view action,
                                                             std::string session_id) {
  ScrivelBookRequest out{json::object(), ""};
  try {
    out.body = co_await internal::httpx::JsonRequestReader(request).read_json();
  } catch (const std::exception&) {
    // The query alone can name the book root, so a request with `?book_root=/b` and an unreadable
    // body still succeeds, with /b and an empty object.
    out.body = json::object();
  }
  out.book_root = scrivel_query_or_body_book_root(scrivel_request_string(request, "book_root", ""), out.body);
  if (out.book_root.empty()) throw scrivel_missing_book_root_error(action, session_id);
  co_return out;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace cmd::daemon
