#include "support/proposal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/json.hpp"

namespace testsupport {

RunOptions waiting_proposal_options(const std::string& home, const std::string& cwd) {
  RunOptions o = home_options(home, cwd);
  o.env["TARNWICK_EXECUTABLE"] = "/bin/true";
  return o;
}

std::string import_confirmed_run(const RunOptions& options, const std::string& packet) {
  auto r = run_tarnwick({"proposal", "import", packet, "--confirm", "--json"}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (r.status != 0) return "";
  // The document is the last of the output: lines before it may say what the import did.
  auto at = r.out.rfind("\n{\n");
  auto doc = platform::json::parse(at == std::string::npos ? r.out : r.out.substr(at + 1));
  return std::string(doc.at("run_id").as_string());
}

pid_t start_proposal_run(const std::string& home, const std::string& cwd, const std::string& run_id) {
  const std::string bin = tarnwick_bin();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("CI");
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execl(bin.c_str(), bin.c_str(), "proposal", "run", run_id.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

}  // namespace testsupport
