#pragma once
// The one writer of the JSON files a turn leaves in the book (package manifests and index, review receipts,
// book results, the eval report): pretty JSON with two-space indentation, members in insertion order, no
// final newline, file mode 0644, missing directories created 0755.
//
// The file is replaced atomically (a reader or a crash sees the old file or the new one), a symbolic link at
// the target is never followed, and the path must stay inside the real book root: a relative path that
// climbs out, or a directory on the way that is a link leading out of the book, is refused with
// "path escapes Pagrel root: " and the relative path, before anything is created.

#include <string>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace scrivel {

// An empty relative path writes nothing. Raises the failed step's error (platform::Failure for a path
// outside the book, platform::OsError for the file system).
platform::Task<void> runtime_turn_write_json_manifest(std::string book_root, std::string relative_path,
                                                      platform::json::value value);

}  // namespace scrivel
