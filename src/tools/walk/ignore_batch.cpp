#include "tools/walk/ignore_batch.hpp"

#include "internal/git/git.hpp"

namespace tools::walk {

platform::Task<std::vector<std::optional<bool>>> check_ignored(internal::git::IgnoreChecker& checker,
                                                               std::vector<std::string> paths) {
  const std::size_t n = paths.size();
  std::optional<std::vector<std::optional<bool>>> answers;
  // A failure here is git that could not be started at all (no git, a working directory that does not
  // exist): no path gets an answer. A cancellation is raised.
  if (co_await platform::failure_of(checker.check_each(std::move(paths)), answers))
    co_return std::vector<std::optional<bool>>(n, std::nullopt);
  co_return std::move(*answers);
}

}  // namespace tools::walk
