#pragma once
// What the ACP tests share: the environment variables a test changes, put back when it ends, a temporary
// home with a git identity, and a launch plan to start from.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp/records.hpp"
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

// `home` as HOME with a .gitconfig of the test identity and "main" as the first branch of a new repository,
// and the system's git configuration left unread.
inline void use_git_home(const testsupport::TempDir& home) {
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  testsupport::write_file(
      home.file(".gitconfig"),
      "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
}

// A launch plan of the codex backend for session "s1" with the target, session key and folder given; the
// test sets the rest.
inline acp::AcpLaunchPlan codex_launch_plan(std::string target_id, std::string session_key, std::string cwd) {
  acp::AcpLaunchPlan plan;
  plan.backend = "codex";
  plan.target_id = std::move(target_id);
  plan.session_id = "s1";
  plan.session_key = std::move(session_key);
  plan.cwd = std::move(cwd);
  return plan;
}

}  // namespace acp::harness
