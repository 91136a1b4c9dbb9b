#include "tools/walk/ignore_batch.hpp"

#include "internal/git/git.hpp"
#include "tool/tool.hpp"

namespace tools::walk {

platform::Task<std::vector<std::optional<bool>>> check_ignored(internal::git::IgnoreChecker& checker,
                                                               std::vector<std::string> paths) {
  const std::size_t n = paths.size();
  try {
    co_return co_await checker.check_each(std::move(paths));
  } catch (...) {
    // git could not be started at all (no git, a working directory that does not exist).
    tool::rethrow_if_cancelled();
  }
  co_return std::vector<std::optional<bool>>(n, std::nullopt);
}

}  // namespace tools::walk
