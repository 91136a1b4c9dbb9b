#pragma once
// Paths and working directories that a tool call names, resolved inside the session's book. The
// resolution is lexical (normalised text compared with the normalised book root); `confine_book_path`
// then follows the links on the way, so a symbolic link inside the book cannot lead a tool out of it.

#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// Inside: {ok: true, book_root, relative_path, absolute_path}; outside: {ok: false, message, book_root,
// absolute_path} with "path escapes Pagrel root: " and the path as received.
platform::json::object resolve_book_path(std::string_view book_root, std::string_view path);
// The `path` argument resolved; {ok: false, message: "path must be non-empty"} for an empty one.
platform::json::object tool_path(std::string_view book_root, const platform::json::object& arguments);
// The `cwd` argument resolved; the book root ({ok, relative_path ".", absolute_path}) for an empty one.
platform::json::object tool_cwd(std::string_view book_root, const platform::json::object& arguments);

// A resolution that is ok stays as it is when its absolute path, with every existing link followed, is the
// book root or lies below it; otherwise it becomes the refusal of `given` (the path as the call named it).
// A resolution that is not ok is answered unchanged.
platform::Task<platform::json::object> confine_book_path(std::string book_root, std::string given,
                                                         platform::json::object resolution);

}  // namespace scrivel
