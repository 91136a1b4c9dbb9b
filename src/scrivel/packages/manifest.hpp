#pragma once
// The package results of a turn: when the turn wrote package files, their sources are promoted, the
// command's manifest (portable/app-tool/scrivel/<session>/package-<command>.json) and the session's index
// (.../index.json, always the latest package turn) are written into the book, and one "package_built"
// record is answered, followed by a "package_verified" record when the turn ran an accepted `shell` or
// `roza_check` call. A turn without package files gets an empty list and the book is left untouched.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// Raises the error of a failed manifest or index write; the index is not written when the manifest fails.
// The command and the execution record (each holding the prompt, which may be megabytes) are read where
// the caller keeps them: it awaits the call in its statement.
platform::Task<std::vector<platform::json::object>> runtime_turn_package_results(
    std::string session_id, std::string book_root, const platform::json::value& command,
    const platform::json::value& execution, std::int64_t now);
// The 27-member manifest; runs the source inventory, which writes the promoted copies.
platform::Task<platform::json::object> runtime_turn_package_manifest(std::string session_id,
                                                                     std::string book_root,
                                                                     platform::json::value command,
                                                                     std::vector<std::string> paths,
                                                                     std::int64_t now);
// The 23-member index of one manifest; writes nothing.
platform::json::object runtime_turn_package_index(std::string_view session_id, std::string_view book_root,
                                                  const platform::json::object& manifest, std::int64_t now);
bool runtime_turn_package_verified(const platform::json::value& execution);
platform::json::object runtime_turn_package_owner();
platform::json::array runtime_turn_string_json_array(const std::vector<std::string>& texts);

}  // namespace scrivel
