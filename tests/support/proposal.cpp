#include "support/proposal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/child.hpp"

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
  // Everything the child needs is made before the fork: this process has threads, so the child makes
  // system calls only until its exec.
  std::vector<std::string> entries =
      environment_with({{"HOME", home}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"CI", std::nullopt}});
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execle(bin.c_str(), bin.c_str(), "proposal", "run", run_id.c_str(), static_cast<char*>(nullptr),
             envp.data());
    ::_exit(127);
  }
  return child;
}

}  // namespace testsupport
