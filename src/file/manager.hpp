#pragma once
// The workspace file manager of one agent: the workspace root, normalised, and the rule that keeps the paths
// a model gives inside it. Shared (immutable) by the file tools of one agent.

#include <optional>
#include <string>

#include "platform/async.hpp"

namespace file {

class Manager {
 public:
  explicit Manager(const std::string& root);

  // The workspace root, lexically normalised (a relative root is first taken from the working directory).
  const std::string& root() const { return root_; }

  // The path taken onto the root (an absolute path as it is, a relative one joined onto the root) and
  // normalised lexically; kept only when it is the root or lies below it. Pure text: nothing is looked up.
  std::optional<std::string> resolve_scoped(const std::string& path) const;

  // resolve_scoped, then the file-system check that no symbolic link on the way leads out of the root
  // (trelmont::fsx::stays_within). Nothing when either refuses the path.
  platform::Task<std::optional<std::string>> resolve_confined(std::string path) const;

 private:
  std::string root_;
};

// A manager for the workspace root text.
Manager manager(const std::string& root);

}  // namespace file
