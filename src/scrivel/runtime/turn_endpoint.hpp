#pragma once
// The request side of POST /v1/code/sessions/<id>/runtime-turn: where the book root comes from, the
// refusal of a request that names none, and the status the turn's record is answered with.

#include <string>

#include "platform/json/value.hpp"
#include "scrivel/http/router.hpp"

namespace scrivel {

// The query's `book_root` unless it is empty, else the body's string `book_root`; empty when neither names
// one.
std::string turn_request_book_root(const std::string& query_book_root, const platform::json::value& body);
// The 400 refusal of a runtime-turn request without a book root.
HttpError turn_missing_root_error(const std::string& session_id);
// 202 when the record's `accepted` is the JSON value true, else 200 (a missing or mistyped one too).
bool turn_record_accepted(const platform::json::value& record);

}  // namespace scrivel
