#pragma once
// The process environment of the job package's tests: variables saved at set-up and put back at tear-down,
// and a temporary HOME with a git identity and no system git configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/run.hpp"

namespace jobtest {

// Environment variables as they were when saved: restore() sets each again, or unsets it when it was unset.
class SavedEnvironment {
 public:
  void save(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void restore() const {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes `home` (created when missing) the HOME, with a git identity in its .gitconfig, and sets
// GIT_CONFIG_NOSYSTEM=1, so that git run by the test reads no configuration of the machine's.
inline void use_git_home(const std::string& home, const std::string& name = "Test User",
                         const std::string& email = "test@example.invalid") {
  std::filesystem::create_directories(home);
  testsupport::write_file(home + "/.gitconfig", "[user]\n\tname = " + name + "\n\temail = " + email + "\n");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

}  // namespace jobtest
