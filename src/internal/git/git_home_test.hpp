#pragma once
// For tests that run real git: git isolated from the machine's and the user's configuration.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/run.hpp"

namespace internal::git::fixtures {

// While a test runs, HOME is a temporary directory holding only a user identity (and main as the first
// branch's name) and git reads no system file; the HOME before is restored afterwards. `root_` is a second
// temporary directory, resolved, for the test's trees.
class GitHome : public ::testing::Test {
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

  testsupport::TempDir home_, dir_;
  std::optional<std::string> old_home_;
  std::string root_;
};

}  // namespace internal::git::fixtures
