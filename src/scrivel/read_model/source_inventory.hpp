#pragma once
// The source inventory of a package: for every package path whether the file is there, its text length in
// UTF-16 units, its SHA-256 digest (padded standard base64) and its promoted copy. Promotion copies each
// present, non-empty source to <package root>/sources/<safe command id>/<path> in the book, so the sources a
// command delivered stay beside its manifest however the working files change afterwards.
//
// Only regular files inside the book are read and copied: a symbolic link is recorded as "skipped" and never
// followed, and every read and write goes through descriptors kept beneath the book root, so neither a link
// nor a directory swapped for one can make promotion copy a file from outside the book.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// One entry per path, in path order. Absorbs every file-system failure.
platform::Task<platform::json::array> runtime_turn_source_inventory(std::string book_root,
                                                                    std::vector<std::string> paths,
                                                                    std::string package_root,
                                                                    std::string safe_command_id);
// The promotion record of one source: "promoted", "missing-source" (absent or empty: nothing written) or
// "failed" with the error's text.
platform::Task<platform::json::object> runtime_turn_promote_source(std::string book_root,
                                                                   std::string package_root,
                                                                   std::string safe_command_id,
                                                                   std::string source_path, std::string text,
                                                                   bool exists);
// SHA-256 of the text's UTF-8 bytes in padded standard base64 (44 characters).
std::string runtime_turn_sha256_base64(std::string_view text);
// Entries whose "package_ready" / "promoted" is true.
std::int64_t runtime_turn_source_present_count(const platform::json::array& entries);
std::int64_t runtime_turn_source_promoted_count(const platform::json::array& entries);

}  // namespace scrivel
