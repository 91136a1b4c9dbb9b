/*
 * Drives the eval proof from start to end: a real harness run against a shell script, a real
 * manifest file in a temporary book, and the event built from the result. The fixture redirects
 * PATH and TMPDIR for the whole process and puts them back afterwards, so these tests mustn't run
 * in parallel threads with code that reads the environment. One test covers an accepted turn, the
 * other two ways of failing and the replacement of the file.
 */
#include "scrivel/proofs/eval_results.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

// A run_eval turn's eval proof, with the harness against a stand-in roza (its outline names `answer`; its
// exit status comes from roza.status) on PATH and the fixtures below the test's temporary directory.
class EvalResults : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(tmp_);
    fs::create_directories(book_);
    // The script looks for roza.status beside itself and exits with the number in it, or with 0
    // when the file is absent. A test can thus switch the tool from passing to failing by writing
    // that file, without replacing the script. Mode 0755 is needed for it to be run as a command.
    testsupport::write_file(bin_ + "/roza",
                            "#!/bin/sh\necho \"pub fn answer() -> Int\"\n"
                            "exit \"$(cat \"$(dirname \"$0\")/roza.status\" 2>/dev/null || echo 0)\"\n",
                            0755);
    // getenv returns a pointer into the environment that a later setenv may invalidate, so the
    // value is copied into a string first. The old PATH is kept behind bin_ because the script
    // itself needs cat and dirname.
    const char* path = ::getenv("PATH");
    old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    const char* tmp = ::getenv("TMPDIR");
    // The optional tells an unset TMPDIR from an empty one, so that TearDown can remove the
    // variable again instead of leaving it set to "".
    old_tmp_ = tmp != nullptr ? std::optional<std::string>(tmp) : std::nullopt;
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_tmp_)
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Blocks until the coroutine finishes. The fixed time 1234 lets the tests follow one timestamp
  // through the payload, and the size check pins that a turn yields exactly one result.
  json::object run(const std::string& session, const json::value& command) {
    auto results = block_on(runtime_turn_eval_results(session, book_, command, 1234));
    EXPECT_EQ(results.size(), 1u);
    return results.at(0).as_object();
  }

  // Has to be declared before the paths below: members are initialised in declaration order, and
  // their initialisers call dir_.path().
  testsupport::TempDir dir_;
  std::string bin_ = dir_.path() + "/bin";
  std::string tmp_ = dir_.path() + "/tmp";
  std::string book_ = dir_.path() + "/book";
  std::string old_path_;
  std::optional<std::string> old_tmp_;
};

// Satisfies every rule of the quality trial; unsupported_claims is left out, which counts as no
// claims. Its book_root "/b" differs from the directory the tests write to, which shows where each
// output takes its root from.
const char* kQualified = R"({"command":"run_eval","book_root":"/b","packet":{"command_id":"c1",
    "nearest_module_inventory":["tools/x"],"domain_assumptions_reviewed":true,"native_check_passed":true,
    "native_tests_passed":true,"positive_cases":["p"],"negative_cases":["n"],"expected_exit_codes":[0],
    "package_proof_ref":"pkg","review_receipt_ref":"rcpt"}})";

TEST_F(EvalResults, AcceptedProofFileAndEvent) {
  auto command = json::parse(kQualified);
  auto result = run("a/b", command);
  // The joined keys are compared in order, so this pins the member order as well as the set of
  // members. A member added to the result has to be added here too.
  EXPECT_EQ(
      testkit::joined_keys(result),
      "kind,protocol,event,accepted,session_id,book_root,command_id,manifest_path,absolute_manifest_path,"
      "native_eval_report,manifest,created_at,command_packet,owner,");
  EXPECT_EQ(result.at("accepted"), json::value(true));
  // The slash of session "a/b" becomes "_" in the path, whereas the endpoint checked below keeps
  // the id as given.
  EXPECT_EQ(result.at("manifest_path"), json::value("wiki/reviews/scrivel/a_b/eval-report.json"));
  auto file = json::parse(testsupport::read_file(book_ + "/wiki/reviews/scrivel/a_b/eval-report.json"));
  // What was written and what was returned have to be the same document, so callers may use the
  // result without reading the file back.
  EXPECT_EQ(file, result.at("manifest"));
  EXPECT_EQ(
      testkit::joined_keys(file),
      "kind,protocol,status,session_id,book_root,command_id,manifest_path,absolute_manifest_path,"
      "native_eval_evidence_ready,quality_qualified,quality_trial,native_eval_source,native_eval_endpoint,"
      "native_eval_ingest_method,native_eval_ingest_endpoint,native_eval_report,last_command_packet,"
      "recorded_at,owner,");
  EXPECT_EQ(file.at("status"), json::value("accepted"));
  EXPECT_EQ(file.at("native_eval_endpoint"),
            json::value("/v1/code/sessions/a/b/eval-report?book_root=<path>"));
  // No binding is passed, but the record built for the turn is enough to make the sidecar the
  // source.
  EXPECT_EQ(file.at("native_eval_source"), json::value("tarnwick-native-sidecar"));
  const auto& payload = file.at("native_eval_report");
  EXPECT_EQ(payload.at("status"), json::value("accepted"));
  EXPECT_EQ(payload.at("book_root"), json::value(book_));
  EXPECT_EQ(payload.at("binding"), json::value(json::object{}));
  EXPECT_EQ(payload.at("harnesses").at(0).at("status"), json::value("passed"));
  EXPECT_EQ(
      payload.at("harnesses").at(1).at("evidence"),
      json::value("Tarnwick replayed 0 event(s) and 0 package result(s) from the selected book's native "
                  "sidecar."));
  // The turn's timestamp reaches the harness report nested inside the payload.
  EXPECT_EQ(payload.at("native_eval").at("generated_at"), json::value(1234));

  // The event gets its own time, 5678, which ends up in its id, while the embedded result keeps
  // 1234.
  auto event = runtime_turn_eval_event("a/b", "c1", command, result, 5678);
  EXPECT_EQ(
      testkit::joined_keys(event),
      "id,protocol,session_id,book_root,command_id,lane,kind,event,title,status,detail,path,manifest_path,"
      "eval_result,eval_report_manifest,command,command_packet,created_at,source,");
  EXPECT_EQ(event.at("id"), json::value("tarnwick-a_b-c1-eval-report-5678"));
  // Taken from the command's book_root, not from the temporary book the result names.
  EXPECT_EQ(event.at("book_root"), json::value("/b"));
  EXPECT_EQ(event.at("status"), json::value("accepted"));
  EXPECT_EQ(event.at("detail"), json::value("Tarnwick native runtime-turn wrote eval report proof at "
                                            "wiki/reviews/scrivel/a_b/eval-report.json."));
}

TEST_F(EvalResults, FailedHarnessOrQualityStillWritesAFailedProof) {
  // The packet still claims that its native checks passed, but exit status 1 makes the harness
  // fail. The payload is then not ok, and the trial stops at "syntax-or-tool-uncertainty" despite
  // the complete packet.
  testsupport::write_file(bin_ + "/roza.status", "1\n");
  auto failed = run("s1", json::parse(kQualified));
  EXPECT_EQ(failed.at("accepted"), json::value(false));
  const auto& manifest = failed.at("manifest");
  EXPECT_EQ(manifest.at("native_eval_evidence_ready"), json::value(false));
  EXPECT_EQ(manifest.at("quality_trial").at("diagnosis"), json::value("syntax-or-tool-uncertainty"));
  // The two levels use different words for the same failure: the payload says "partial", the
  // manifest "failed".
  EXPECT_EQ(manifest.at("native_eval_report").at("status"), json::value("partial"));
  // The empty command shows that status and detail of the event depend on the result alone.
  auto event = runtime_turn_eval_event("s1", "c1", json::object{}, failed, 1);
  EXPECT_EQ(event.at("status"), json::value("failed"));
  EXPECT_EQ(
      event.at("detail"),
      json::value(
          "Tarnwick native runtime-turn eval proof failed; see wiki/reviews/scrivel/s1/eval-report.json."));

  // Without the status file the script exits with 0 again, so the next failure can't come from the
  // harness.
  fs::remove(bin_ + "/roza.status");
  // The opposite case: the harness evidence is ready, but with no packet the trial fails at its
  // first rule, the module inventory. One of the two conditions is enough to fail the manifest.
  auto bare = run("s1", json::object{{"command", "run_eval"}});
  EXPECT_EQ(bare.at("manifest").at("native_eval_evidence_ready"), json::value(true));
  EXPECT_EQ(bare.at("manifest").at("quality_trial").at("diagnosis"),
            json::value("incomplete-module-inventory"));
  EXPECT_EQ(bare.at("manifest").at("status"), json::value("failed"));
  EXPECT_EQ(bare.at("command_id"), json::value(""));
  EXPECT_EQ(bare.at("command_packet"), json::value(json::object{}));
  // The second turn of the session replaced the first one's file.
  auto file = json::parse(testsupport::read_file(book_ + "/wiki/reviews/scrivel/s1/eval-report.json"));
  EXPECT_EQ(file, bare.at("manifest"));
}

}  // namespace
