// The "services" settings of tarnwick.json are read by the built executable at start-up, from the home's
// file only (`conversations`, a command that reads the home and asks nothing of a model).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run.hpp"

namespace {

using testsupport::RunOptions;
using testsupport::TempDir;

std::string config_path(const std::string& dir) { return dir + "/.ostrane/products/tarnwick/tarnwick.json"; }

void write_config(const std::string& dir, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(config_path(dir)).parent_path());
  testsupport::write_file(config_path(dir), text);
}

testsupport::RunResult conversations(const TempDir& home, const TempDir& cwd) {
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["CI"] = std::nullopt;
  o.cwd = cwd.path();
  return testsupport::run_tarnwick({"conversations"}, o);
}

TEST(ServiceSettingsStartup, TheHomeFileIsReadAndAProjectFileIsNot) {
  const std::string bad = R"({"services":{"web":{"fetchTimeoutMs":"soon"}}})";
  const std::string warning =
      "tarnwick.json: services.web.fetchTimeoutMs: expected a whole number from 1 to 9007199254740992; the "
      "default stays\n";
  {
    TempDir home, cwd;
    write_config(home.path(), bad);
    auto r = conversations(home, cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, warning);
  }
  {
    TempDir home, cwd;
    write_config(home.path(), R"({"services":{"web":{"fetchTimeoutMs":5000,"allowInternalHosts":false}}})");
    write_config(cwd.path(), bad);
    auto r = conversations(home, cwd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
