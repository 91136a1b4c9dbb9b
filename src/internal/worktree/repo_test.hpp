#pragma once
// The repository the worktree tests work in.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace internal::worktree::fixtures {

// A git repository at <temporary directory>/repos/app with one commit of a.txt on main. The process's HOME
// becomes the temporary directory, with a user identity in its .gitconfig, and git reads no system
// configuration.
struct Repo {
  testsupport::TempDir dir;
  std::string root;
  Repo() {
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("HOME", dir.path().c_str(), 1);
    testsupport::write_file(dir.path() + "/.gitconfig", "[user]\n\tname = Test\n\temail = t@example.com\n");
    root = dir.path() + "/repos/app";
    std::filesystem::create_directories(root);
    root = std::filesystem::canonical(root).string();
    git({"init", "-q", "-b", "main"});
    testsupport::write_file(root + "/a.txt", "a\n");
    git({"add", "."});
    git({"commit", "-q", "-m", "first"});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", root});
    auto r = testsupport::run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

}  // namespace internal::worktree::fixtures
