#pragma once
// Where the coding sessions of a book live: two store roots per suite (active and archived), one directory
// per safe session id under each, and in it session.json and journal.jsonl. Pure path arithmetic: nothing
// here touches the file system. The helpers that take a raw session id always address the active root; only
// the `_by_safe_id` helpers reach the archived one.

#include <string>
#include <string_view>

#include "internal/httpx/server.hpp"
#include "platform/json/value.hpp"

namespace scrivel {

// <suite of book_root>/.ostrane/products/tarnwick/scrivel/sessions, or .../scrivel/archived/sessions.
std::string session_store_root(std::string_view book_root, bool archived);
std::string sessions_root(std::string_view book_root);
std::string archived_sessions_root(std::string_view book_root);

std::string session_dir_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                   bool archived = false);
std::string session_snapshot_path_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                             bool archived = false);
std::string session_journal_path_by_safe_id(std::string_view book_root, std::string_view safe_id,
                                            bool archived = false);

// True when `dir` is a direct child of its store root: the last check before anything is written into,
// moved out of or removed from a session directory.
bool session_dir_is_in_store(std::string_view book_root, std::string_view dir, bool archived);

// Whether a session bound to `candidate` belongs in an answer for `requested`: always for an empty request,
// for equal texts, and for any two roots that lead to the same active store (books of one suite).
bool listing_root_matches(std::string_view requested, std::string_view candidate);

// The book root of a read request (query parameter "book_root") and of a mutating request's body (string
// member "book_root"); empty when absent. Used unchanged wherever compared or stored.
std::string request_book_root(const internal::httpx::Request& request);
std::string scrivel_book_root(const platform::json::value& body);

}  // namespace scrivel
