// Commands asked for machine-readable output print it alone on standard output, so a JSON reader takes the
// output whole; their log records go to standard error. The built executable in a temporary HOME (the
// gateway client commands against a fake gateway are in gateway_cli_test.cpp, `proposal import --json` in
// proposal_test.cpp, `evidence validate` in evidence_test.cpp).
#include <gtest/gtest.h>

#include "platform/json/value.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

namespace {

namespace json = platform::json;

TEST(JsonOutput, StandardOutputHoldsTheJsonAloneAndRecordsGoToStandardError) {
  testsupport::TempDir home, work;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool json_out;        // standard output parses whole as JSON; else it is empty
    std::string err_has;  // a log record on standard error
  };
  const Case cases[] = {
      // The report, then the warning record that onboarding is incomplete.
      {{"onboard", "status", "--json"}, 0, true, "Onboarding is incomplete"},
      {{"onboard", "models", "--json"}, 0, true, ""},
  };
  for (const auto& c : cases) {
    testsupport::RunOptions o;
    o.env["HOME"] = home.path();
    o.env["CI"] = std::nullopt;
    o.env["TARNWICK_GATEWAY_TOKEN"] = "t";
    testsupport::clear_provider_keys(o.env);
    o.cwd = work.path();
    auto r = testsupport::run_tarnwick(c.args, o);
    const std::string label = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    if (c.json_out) {
      EXPECT_NO_THROW(json::parse(r.out)) << label << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, "") << label;
    }
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << label << "\n" << r.err;
  }
}

TEST(JsonOutput, AFailureIsOneJsonObjectWithItsLine) {
  testsupport::TempDir home, work;
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the object's "error", from its start
  };
  const Case cases[] = {
      {{"onboard", "status", "--bogus", "--json"},
       "Unknown option --bogus for tarnwick onboard status (see `tarnwick onboard status --help`)"},
      {{"onboard", "switch", "nope/x", "--json"},
       "No provider offers the model nope/x; the known models are: "},
      {{"proposal", "import", "missing.json", "--json"},
       "Proposal import failed: Failed to read external proposal packet missing.json: "},
      {{"proposal", "status", "run-x", "--json"}, "Unknown job run: run-x"},
      {{"proposal", "import", "--json"}, "tarnwick proposal import needs a packet file"},
      // The gateway's clients that answer in JSON fail in JSON, with --json or without.
      {{"gateway", "run", "--url", "http://127.0.0.1:9"}, "--id is required"},
      {{"gateway", "job", "--id", "nope", "--url", "http://127.0.0.1:9", "--json"},
       "nothing answers at the gateway's address http://127.0.0.1:9 (connection refused)"},
      // connect and health print lines: asked for JSON, a failure is the object too.
      {{"gateway", "health", "--url", "http://127.0.0.1:9", "--bogus", "--json"},
       "Unknown option --bogus for tarnwick gateway health"},
  };
  for (const auto& c : cases) {
    testsupport::RunOptions o = testsupport::home_options(home.path(), work.path());
    auto r = testsupport::run_tarnwick(c.args, o);
    const std::string label = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.status, 1) << label << "\n" << r.out << r.err;
    json::value v;
    ASSERT_NO_THROW(v = json::parse(r.out)) << label << "\n" << r.out;
    ASSERT_TRUE(v.is_object()) << r.out;
    EXPECT_EQ(v.as_object().size(), 1u) << r.out;
    ASSERT_TRUE(v.as_object().contains("error") && v.at("error").is_string()) << r.out;
    EXPECT_EQ(std::string(v.at("error").as_string()).rfind(c.error, 0), 0U) << r.out;
    // No log record beside it: the object is the whole report.
    EXPECT_EQ(r.err.find("\"level\":\"Error\""), std::string::npos) << label << "\n" << r.err;
  }
}

}  // namespace
