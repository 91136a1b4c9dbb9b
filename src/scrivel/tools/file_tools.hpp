#pragma once
// The file tools of a book: read, write and edit one file, each confined to the book root (the file opened
// through descriptors beneath it, see book_files.hpp), and the guard that keeps DidaRor module and package
// manifests in their current syntax.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// The file's text through the output cap, read in blocks so that only the start is held; a FIFO, a device
// or a socket is refused at once. Every failure is an error result.
platform::Task<platform::json::object> tool_read(std::string book_root, platform::json::object arguments);
// Creates or replaces the file (parent directories created, 0644, never through a link in the last
// component) and answers the diff. Every failure is an error result.
platform::Task<platform::json::object> tool_write(std::string book_root, platform::json::object arguments);
// Literal replacement of `old_string` by `new_string`, exactly once or everywhere with `replace_all`.
platform::Task<platform::json::object> tool_edit(std::string book_root, platform::json::object arguments);

// Why writing `text` to the manifest at `relative_path` is refused, or none when it is allowed.
std::optional<std::string> didaror_manifest_write_error(std::string_view relative_path, std::string_view text,
                                                        bool exists);

}  // namespace scrivel
