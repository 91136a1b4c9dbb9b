#pragma once
// The git-ignore step shared by the directory walks of glob_files and search_files: all entries of one
// directory are asked of one `git check-ignore` process (kept for the whole walk) in a single batch.

#include <optional>
#include <string>
#include <vector>

#include "platform/loop/async.hpp"

namespace internal::git {
class IgnoreChecker;
}

namespace tools::walk {

// One answer per path: true ignored, false not ignored, none when git could not answer (git missing, not a
// repository, a path outside the repository). Never raises except for a cancellation of the calling task.
platform::Task<std::vector<std::optional<bool>>> check_ignored(internal::git::IgnoreChecker& checker,
                                                               std::vector<std::string> paths);

}  // namespace tools::walk
