#pragma once
// The request side the coding-session endpoints share: the JSON body, where a body that is missing, not
// JSON, too large or not sent as application/json reads as an empty object, and the book root the query or
// the body names, refused with a 400 when neither names one.

#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/http/router.hpp"

namespace scrivel {

struct BookRequest {
  platform::json::value body;
  std::string book_root;
};

// The request's JSON body; one that is missing, not JSON, too large or not sent as application/json is
// refused with the 400 {"error": {"code": -1, "message": invalid_message}}. The request must stay alive
// until the call has ended.
platform::Task<platform::json::value> read_json_body(internal::httpx::Request& request,
                                                     std::string invalid_message);
// Refuses a body its validator did not pass ("ok" false) with a 400 carrying the validation's "message",
// else `fallback`, and the whole validation as metadata.
void require_valid_body(const platform::json::object& validation, std::string_view fallback);
// The query's `book_root` unless it is empty, else the body's string `book_root`; empty when neither names
// one.
std::string query_or_body_book_root(const std::string& query_book_root, const platform::json::value& body);
// The 400 refusal "<action> requires book_root query or JSON field", naming the session.
HttpError missing_book_root_error(std::string_view action, const std::string& session_id);
// Reads the request's body and its book root; raises the refusal for `action` when there is none. The
// request must stay alive until the call has ended (the server owns it while it awaits the handler).
platform::Task<BookRequest> read_book_request(internal::httpx::Request& request, std::string_view action,
                                              std::string session_id);

}  // namespace scrivel
