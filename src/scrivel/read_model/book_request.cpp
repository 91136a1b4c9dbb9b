#include "scrivel/read_model/book_request.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "internal/httpx/json_request.hpp"
#include "scrivel/intake/command_intake.hpp"
#include "scrivel/journal/json.hpp"

namespace json = platform::json;

namespace scrivel {

namespace {

// The body, or nothing when its content cannot be read (syntax, content type). A body past the size limit
// or whose HTTP framing broke is no body either way: it goes on to the server, which answers it (413, 400)
// and closes the connection.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<std::optional<json::value>> try_read_json_body(internal::httpx::Request& request) {
  try {
    co_return co_await internal::httpx::JsonRequestReader(request).read_json();
  } catch (const platform::http::MalformedBody&) {
    throw;
  } catch (const internal::httpx::JsonError& e) {
    if (e.code() == 413) throw;
  } catch (const std::exception&) {
    co_return std::nullopt;  // any other failure to read the content: no body
  }
  co_return std::nullopt;
}

}  // namespace

std::string query_or_body_book_root(const std::string& query_book_root, const json::value& body) {
  if (!query_book_root.empty()) return query_book_root;
  return scrivel_json_string(body, "book_root", "");
}

HttpError missing_book_root_error(std::string_view action, const std::string& session_id) {
  json::object error{{"code", -1},
                     {"message", std::string(action) + " requires book_root query or JSON field"},
                     {"metadata", {{"session_id", session_id}}}};
  return json_error(400, "Bad Request", json::object{{"error", std::move(error)}});
}

void require_valid_body(const json::object& validation, std::string_view fallback) {
  if (validation.at("ok").as_bool()) return;
  scrivel_refuse(400, "Bad Request", scrivel_json_string(validation, "message", fallback), &validation);
}

// The request is owned by the server, which awaits the handler that awaits this call.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<json::value> read_json_body(internal::httpx::Request& request, std::string invalid_message) {
  auto body = co_await try_read_json_body(request);
  if (!body) scrivel_refuse(400, "Bad Request", invalid_message);
  co_return std::move(*body);
}

platform::Task<BookRequest> read_book_request(internal::httpx::Request& request, std::string_view action,
                                              std::string session_id) {
  BookRequest out{json::object(), ""};
  if (auto body = co_await try_read_json_body(request)) out.body = std::move(*body);
  out.book_root = query_or_body_book_root(request_string(request, "book_root", ""), out.body);
  if (out.book_root.empty()) throw missing_book_root_error(action, session_id);
  co_return out;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace scrivel
