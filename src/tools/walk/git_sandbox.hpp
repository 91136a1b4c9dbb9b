#pragma once
// For the walking tools' tests: a temporary HOME holding only a git identity (git reads no system file), a
// work directory, and helpers to build trees and run git in them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/run.hpp"

namespace tools::testing {

class GitSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = ::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    testsupport::write_file(
        home_.file(".gitconfig"),
        "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    root_ = std::filesystem::canonical(dir_.path()).string();
  }
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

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

  testsupport::TempDir home_, dir_;
  std::optional<std::string> old_home_;
  std::string root_;
};

}  // namespace tools::testing
