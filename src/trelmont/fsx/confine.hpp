#pragma once
// Confinement of paths to a root directory through the file system, for every tool, resource and server
// that takes a path from outside and must stay below a root (a workspace, a worktree, a static root).
//
// Callers first apply their own lexical rule (normalising, refusing ".."), which gives an absolute path that
// lies textually below the root. That alone does not confine: a symbolic link below the root may lead
// anywhere. `stays_within` closes that gap: it resolves the longest existing prefix of the path with
// realpath, so every link on the way is followed, and requires the result to be the resolved root or to lie
// below it, component by component ("/ws" does not contain "/wsx"). The components after that prefix do not
// exist yet and so cannot be links.
//
// The check follows a link in the final component too, so a link to a file outside the root is refused.
// Between the check and the operation a link could still be swapped in: operations on the confined path
// itself go through trelmont/fsx/beneath.hpp, which opens every name from a descriptor of the root.

#include <optional>
#include <string>

#include "platform/loop/async.hpp"

namespace trelmont::fsx {

// The path with its longest existing prefix resolved by realpath and the remaining components appended
// unchanged; nothing when that prefix cannot be resolved (a dangling or looping link, a component that
// cannot be searched). `path` is taken as it is (callers pass a normalised absolute path; a relative one is
// taken from the working directory); a ".." after the existing prefix also gives nothing. Blocking.
std::optional<std::string> resolve_existing_prefix(const std::string& path);

// True when `path`, with its links resolved as above, is `root` (resolved the same way) or lies below it.
// False when either cannot be resolved. Blocking: for worker threads and synchronous callers.
bool stays_within_blocking(const std::string& root, const std::string& path);

// stays_within_blocking on the worker pool.
platform::Task<bool> stays_within(std::string root, std::string path);

// True when `path` is `root` or begins with `root` and "/" (component-wise containment on text).
bool is_within_text(const std::string& root, const std::string& path);

}  // namespace trelmont::fsx
