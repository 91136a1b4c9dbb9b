// The eval-report endpoint against the built daemon: a detached daemon on a free loopback port, a stand-in
// `roza` first on PATH (its outline names `answer`; its exit status is chosen by the test), real sh, curl as
// the client. Each request runs the whole native eval harness in a fresh fixture in the temporary directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/json/value.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

class ScrivelEvalReport : public testsupport::ScrivelDaemon {
 protected:
  // The environment and the PATH entry are set here because SetUp starts the daemon, and a daemon
  // already running would not see later changes. The body may use bin_ and tmp_, since member
  // initializers run before it.
  ScrivelEvalReport() {
    env_["TMPDIR"] = tmp_;
    env_["OPENROUTER_API_KEY"] = "test-key";
    path_first_ = bin_;
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(serve_ + "/books/b1");
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    // The script looks up roza.status beside itself on every run, so a test can change the result
    // while the daemon is up. Without that file `cat` fails and the fallback gives 0; a file
    // holding "3\n" gives exit 3, as the command substitution drops the newline. The outline is
    // printed in either case.
    testsupport::write_file(bin_ + "/roza",
                            "#!/bin/sh\necho \"pub fn answer() -> Int\"\n"
                            "exit \"$(cat \"$(dirname \"$0\")/roza.status\" 2>/dev/null || echo 0)\"\n",
                            0755);
    start_daemon();
  }
  // `query` carries its own leading "?". The status check is an EXPECT because a gtest ASSERT
  // cannot be used in a function that returns a value, so a wrong status is recorded and the body
  // is still parsed.
  json::value report(const std::string& session, const std::string& query = "") const {
    auto answer = curl({base() + "/v1/code/sessions/" + session + "/eval-report" + query});
    EXPECT_EQ(status_of(answer), "200") << answer;
    return body_of(answer);
  }
  // Flattens a harness to "id=status " pairs in their order, repeated ids included, so one
  // comparison covers order, count and result. Every pair ends in a space, hence the trailing
  // space in the expected strings.
  static std::string cases(const json::value& harness) {
    std::string out;
    for (const auto& c : harness.at("cases").as_array())
      out += std::string(c.at("id").as_string()) + "=" + std::string(c.at("status").as_string()) + " ";
    return out;
  }

  // Both paths derive from the base class's dir_, which is constructed before these members.
  std::string bin_ = dir_.path() + "/bin";
  std::string tmp_ = dir_.path() + "/tmp";
};

TEST_F(ScrivelEvalReport, PassingToolchainGivesAnAcceptedReport) {
  auto payload = report("s1");
  std::vector<std::string> keys;
  for (const auto& m : payload.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"kind", "protocol", "session_id", "ok", "book_root", "source", "status",
                                      "generated_at", "required_harnesses", "passed_count", "failed_count",
                                      "evidence", "harnesses", "native_eval", "binding", "session_record"}));
  const auto& native = payload.at("native_eval");
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(native.at("harnesses").as_array().size(), 2u);
  EXPECT_EQ(cases(native.at("harnesses").at(0)),
            "write=passed read=passed shell=passed roza_ide=passed roza_cmd=passed roza_check=passed "
            "finish=passed ");
  // One edit and three apply/revert rounds make 1 + 3 * 2 = 7 cases, the number in the evidence
  // text below.
  EXPECT_EQ(cases(native.at("harnesses").at(1)),
            "edit=passed apply_patch=passed revert_patch=passed apply_patch=passed revert_patch=passed "
            "apply_patch=passed revert_patch=passed ");
  EXPECT_EQ(native.at("harnesses").at(1).at("evidence"), json::value("7/7 case(s) passed."));
  EXPECT_EQ(payload.at("ok"), json::value(true));
  EXPECT_EQ(payload.at("status"), json::value("accepted"));
  EXPECT_EQ(payload.at("source"), json::value("tarnwick-native-runtime"));
  EXPECT_EQ(payload.at("passed_count"), json::value(2));
  EXPECT_EQ(payload.at("failed_count"), json::value(0));
  EXPECT_EQ(json::write(payload.at("evidence")), R"(["Tarnwick native eval harness status: passed"])");
  EXPECT_EQ(payload.at("harnesses").at(2).at("evidence"),
            json::value("Tarnwick ran 2 native Scrivel tool/file-edit harness(es); status=passed."));
  // Equality is allowed, since both stamps can fall on the same clock tick.
  EXPECT_GE(payload.at("generated_at").as_int64(), native.at("generated_at").as_int64());

  // The fixture stays in the temporary directory with what the cases wrote; the served book is untouched.
  auto fixture = std::string(native.at("fixture_root").as_string());
  EXPECT_EQ(fs::path(fixture).parent_path(), fs::path(tmp_));
  EXPECT_TRUE(fs::path(fixture).filename().string().starts_with("tarnwick-scrivel-eval-"));
  // The last six characters differ from run to run, so only the prefix and the total length are
  // compared.
  EXPECT_EQ(fs::path(fixture).filename().string().size(), std::string("tarnwick-scrivel-eval-XXXXXX").size());
  EXPECT_EQ(testsupport::read_file(fixture + "/tools/eval.txt"), "hello Scrivel\n");
  EXPECT_EQ(testsupport::read_file(fixture + "/tools/eval-patchset-b.txt"), "b\nold\n");
  EXPECT_TRUE(fs::is_empty(serve_ + "/books/b1"));
}

TEST_F(ScrivelEvalReport, FailingToolchainFailsTheToolHarness) {
  testsupport::write_file(bin_ + "/roza.status", "3\n");
  auto payload = report("s2", "?book_root=" + serve_ + "/books/b1");
  const auto& native = payload.at("native_eval");
  EXPECT_EQ(payload.at("session_id"), json::value("s2"));
  EXPECT_EQ(payload.at("session_record"), json::value(json::object{}));  // no stored session there
  EXPECT_EQ(cases(native.at("harnesses").at(0)),
            "write=passed read=passed shell=passed roza_ide=failed roza_cmd=failed roza_check=failed "
            "finish=passed ");
  EXPECT_EQ(native.at("harnesses").at(0).at("status"), json::value("failed"));
  EXPECT_EQ(native.at("harnesses").at(1).at("status"), json::value("passed"));
  EXPECT_EQ(native.at("passed_harness_count"), json::value(1));
  EXPECT_EQ(payload.at("ok"), json::value(false));
  EXPECT_EQ(payload.at("status"), json::value("pending"));
  // The report's counts are not the native ones: with one of two native harnesses passed, the
  // report still counts 0 passed and 2 failed.
  EXPECT_EQ(payload.at("passed_count"), json::value(0));
  EXPECT_EQ(payload.at("failed_count"), json::value(2));
  EXPECT_EQ(payload.at("harnesses").at(2).at("status"), json::value("pending"));
}

}  // namespace
