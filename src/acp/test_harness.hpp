#pragma once
// What the ACP runtime's process tests share: the environment variables a test changes, put back when it
// ends, and the git identity of a temporary home.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/run.hpp"

namespace acp::harness {

// Remembers the variables when built and, when destroyed, sets each again or removes it as it was.
class SavedEnv {
 public:
  SavedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* v = ::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (const auto& [name, value] : saved_)
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A .gitconfig in `home` with the test identity and "main" as the first branch of a new repository.
inline void write_git_identity(const testsupport::TempDir& home) {
  testsupport::write_file(
      home.file(".gitconfig"),
      "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
}

}  // namespace acp::harness
