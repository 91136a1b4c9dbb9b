#pragma once
// For the walking tools' tests: git isolated in a temporary HOME (GitHome), a work directory, and helpers to
// build trees and run git in them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "internal/git/git_home_test.hpp"
#include "support/run.hpp"

namespace tools::testing {

class GitSandbox : public internal::git::fixtures::GitHome {
 protected:
  // Writes a file below the root, creating its directories.
  void put(const std::string& relative, const std::string& content = "x\n") const {
    std::filesystem::path p = std::filesystem::path(root_) / relative;
    std::filesystem::create_directories(p.parent_path());
    testsupport::write_file(p.string(), content);
  }
  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  static void sh(const std::string& script, const std::string& cwd) {
    testsupport::RunOptions options;
    options.cwd = cwd;
    auto r = testsupport::run({"sh", "-c", script}, options);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
  }
  void git_init(const std::string& dir) const { sh("git init -q .", dir); }
};

}  // namespace tools::testing
