#pragma once
// The workspace file manager of one agent: the workspace root, normalised, and the rule that keeps the paths
// a model gives inside it. Shared (immutable) by the file tools of one agent.

#include <optional>
#include <string>

#include "platform/loop/async.hpp"

namespace file {

class Manager {
 public:
  explicit Manager(const std::string& root);

  // The workspace root, lexically normalised (a relative root is first taken from the working directory).
  const std::string& root() const { return root_; }

  // The path taken onto the root (an absolute path as it is, a relative one joined onto the root) and
  // normalised lexically; kept only when it is the root or lies below it. Pure text: nothing is looked up.
  std::optional<std::string> resolve_scoped(const std::string& path) const;

  // resolve_scoped, as the name below the root ("" for the root itself). The tools open that name through
  // trelmont::fsx::Beneath over root(), which keeps every step inside the root.
  std::optional<std::string> relative_scoped(const std::string& path) const;

  // resolve_scoped, then the file-system check that no symbolic link on the way leads out of the root
  // (trelmont::fsx::Beneath::leads_outside). Nothing when either refuses the path. A check only: an
  // operation must open the name beneath the root itself, since the name may change after the check.
  platform::Task<std::optional<std::string>> resolve_confined(std::string path) const;

 private:
  std::string root_;
};

// A manager for the workspace root text.
Manager manager(const std::string& root);

}  // namespace file
