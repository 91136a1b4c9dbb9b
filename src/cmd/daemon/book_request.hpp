#pragma once
// The request side the coding-session endpoints share: the JSON body, where a body that is missing, not
// JSON, too large or not sent as application/json reads as an empty object, and the book root the query or
// the body names, refused with a 400 when neither names one.

#include <string>
#include <string_view>

#include "cmd/daemon/router.hpp"
#include "internal/httpx/server.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"

namespace cmd::daemon {

struct ScrivelBookRequest {
  platform::json::value body;
  std::string book_root;
};

// The query's `book_root` unless it is empty, else the body's string `book_root`; empty when neither names
// one.
std::string scrivel_query_or_body_book_root(const std::string& query_book_root,
                                            const platform::json::value& body);
// The 400 refusal "<action> requires book_root query or JSON field", naming the session.
HttpError scrivel_missing_book_root_error(std::string_view action, const std::string& session_id);
// Reads the request's body and its book root; raises the refusal for `action` when there is none. The
// request must stay alive until the call has ended (the server owns it while it awaits the handler).
platform::Task<ScrivelBookRequest> scrivel_read_book_request(internal::httpx::Request& request,
                                                             std::string_view action, std::string session_id);

}  // namespace cmd::daemon
