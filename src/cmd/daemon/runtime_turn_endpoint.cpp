#include "cmd/daemon/runtime_turn_endpoint.hpp"

#include "cmd/daemon/json.hpp"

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

}  // namespace cmd::daemon
