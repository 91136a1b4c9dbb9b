#pragma once
// A project as a clone carries it: git keeps absolute links, so a repository may hold `.ostrane` or any
// folder or file below it as a link to anywhere, and a clone of it holds the same link.

#include <map>
#include <string>

#include "support/run.hpp"

namespace testsupport {

// Commits what the folder `origin` holds (made when missing, with a README), and `link` (a path in it;
// nothing when empty) made an absolute link to `target`, with real git, then clones it to `clone` and checks
// that the clone holds the link. `options` gives git its environment (home_options: a temporary HOME,
// given a user identity when it has no .gitconfig; GIT_CONFIG_NOSYSTEM is set). Raises std::runtime_error
// with git's words when a step fails.
void clone_with_link(const std::string& origin, const std::string& clone, const std::string& link,
                     const std::string& target, RunOptions options);

// Every entry below `dir` with its bytes (a folder's as "/"), the links in it not descended into: what a
// test compares before and after to show that nothing was written where a link leads.
std::map<std::string, std::string> tree(const std::string& dir);

}  // namespace testsupport
