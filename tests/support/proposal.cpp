#include "support/proposal.hpp"

#include <gtest/gtest.h>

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

}  // namespace testsupport
