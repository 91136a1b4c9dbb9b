// apply_patch and revert_patch through the built daemon's tool-exec endpoint: a detached daemon on a free
// loopback port serving a suite with the book books/b1, curl as the client, real files and real sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/json/value.hpp"
#include "support/fake_roza.hpp"
#include "support/pace.hpp"
#include "support/patch_cases.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace fs = std::filesystem;
namespace json = platform::json;

namespace {

// Sends apply_patch and revert_patch calls to the daemon and checks each outcome twice: in the
// execution record it answers and in the bytes left on disk. The fixture lays out one book with a
// guide file, plus a directory outside the book that must stay untouched. Tests go through `call`
// when the daemon should answer with a record, and through `post` when the HTTP status itself is
// under test. A refused patch still comes back as 202 with `accepted` false, so the status alone
// says nothing about whether files changed. The calls of one test share the book, so each step
// starts from the files the step before it left.
class ScrivelPatchExec : public testsupport::ScrivelDaemon {
 protected:
  // The base class and the members are built before this body runs, so `roza_` already has its
  // directory when `path_first_` takes it.
  ScrivelPatchExec() : ScrivelDaemon("suite") {
    env_["OPENROUTER_API_KEY"] = "test-key";
    path_first_ = roza_.dir();
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book() + "/docs");
    fs::create_directories(outside_);
    // "old step" stands twice on purpose: a replacement of it is ambiguous unless replace_all is
    // set, while "intro" and "end" each match once.
    testsupport::write_file(book() + "/docs/guide.md", "intro\nold step\nold step\nend\n");
    start_daemon();
  }
  // The answer to one call: its body, then a line with the status.
  std::string post(const std::string& tool, const json::value& arguments) {
    // The counter gives each call of a test its own command id (c1, c2, ...), so that a repeated
    // call with equal arguments is still a separate command.
    json::object body{{"protocol", "scrivel.v1"},
                      {"session_id", "s1"},
                      {"book_root", book()},
                      {"command_id", "c" + std::to_string(++calls_)},
                      {"tool", tool},
                      {"arguments", arguments}};
    // Qualified because this class's `post` hides the base's; the first argument here is a tool
    // name, there a URL path.
    return ScrivelDaemon::post("/v1/code/sessions/s1/tool-exec", json::write(body));
  }
  // The execution record of one call (the answer must be 202).
  json::value call(const std::string& tool, const json::value& arguments) {
    auto answer = post(tool, arguments);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning json::value cannot do.
    EXPECT_EQ(status_of(answer), "202") << answer;
    return body_of(answer);
  }
  std::string read(const std::string& relative) const {
    return testsupport::read_file(book() + "/" + relative);
  }

  std::string outside_ = dir_.path() + "/outside";
  testsupport::FakeRoza roza_{dir_.path()};
  int calls_ = 0;
};

TEST_F(ScrivelPatchExec, TextReplacementRevertAndItsEvents) {
  json::object args{{"path", "docs/guide.md"}, {"old_string", "old step"}, {"new_string", "new step"}};
  auto twice = call("apply_patch", args);
  EXPECT_FALSE(twice.at("accepted").as_bool());
  EXPECT_EQ(twice.at("result").at("message"),
            "patch before-content matched 2 times; set replace_all=true to replace all occurrences");
  EXPECT_EQ(read("docs/guide.md"), "intro\nold step\nold step\nend\n");

  // The same argument object serves the rest of the test. revert_patch takes the forward edit and
  // swaps the two strings itself, so nothing is exchanged here before the revert.
  args["replace_all"] = true;
  auto applied = call("apply_patch", args);
  EXPECT_TRUE(applied.at("accepted").as_bool());
  EXPECT_EQ(applied.at("result").at("message"), "apply_patch updated docs/guide.md");
  EXPECT_EQ(applied.at("result").at("metadata").at("proof_event"), "patch_applied");
  // The diff shows the whole file as replaced, not just the changed lines. The bare "-" and "+" at
  // the ends stand for the empty piece after the final newline.
  EXPECT_EQ(applied.at("result").at("metadata").at("diff"),
            "--- a/docs/guide.md\n+++ b/docs/guide.md\n@@\n-intro\n-old step\n-old step\n-end\n-\n"
            "+intro\n+new step\n+new step\n+end\n+\n");
  EXPECT_EQ(read("docs/guide.md"), "intro\nnew step\nnew step\nend\n");
  EXPECT_EQ(applied.at("event").at("kind"), "runtime.patch_applied");
  EXPECT_EQ(applied.at("event").at("path"), "docs/guide.md");

  auto reverted = call("revert_patch", args);
  EXPECT_EQ(reverted.at("result").at("metadata").at("proof_event"), "patch_reverted");
  EXPECT_EQ(reverted.at("event").at("kind"), "runtime.patch_reverted");
  EXPECT_EQ(read("docs/guide.md"), "intro\nold step\nold step\nend\n");
  // The first revert left no "new step" in the file, so a second one finds nothing to replace and
  // is refused instead of passing as a no-op.
  auto again = call("revert_patch", args);
  EXPECT_FALSE(again.at("accepted").as_bool());
  EXPECT_EQ(again.at("result").at("message"), "patch before-content not found in docs/guide.md");

  auto journal =
      testsupport::read_file(serve_ + "/.ostrane/products/tarnwick/scrivel/sessions/s1/journal.jsonl");
  EXPECT_NE(journal.find("runtime.patch_reverted"), std::string::npos);
}

TEST_F(ScrivelPatchExec, NothingIsWrittenOutsideTheBook) {
  fs::create_symlink(outside_, book() + "/link");
  // Three ways out of the book: parent steps, an absolute path, and a symbolic link inside the
  // book. From books/b1, "../../escape.md" lands in the served directory, which is why that place
  // is checked below.
  for (const auto& target :
       {std::string("../../escape.md"), outside_ + "/abs.md", std::string("link/new.md")}) {
    auto refused = call("apply_patch", json::object{{"path", target}, {"new_string", "x\n"}});
    EXPECT_FALSE(refused.at("accepted").as_bool()) << target;
    EXPECT_EQ(refused.at("result").at("message"), json::value("path escapes Pagrel root: " + target));
  }
  // The second file of this diff is a valid target, yet it must not appear either: one escaping
  // path refuses the whole patchset.
  auto by_diff = call("apply_patch", json::object{{"diff",
                                                   "--- /dev/null\n+++ b/link/d.md\n@@\n+x\n"
                                                   "--- /dev/null\n+++ b/docs/ok.md\n@@\n+y\n"}});
  EXPECT_FALSE(by_diff.at("accepted").as_bool());
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_FALSE(fs::exists(serve_ + "/escape.md"));
  EXPECT_FALSE(fs::exists(book() + "/docs/ok.md"));
}

TEST_F(ScrivelPatchExec, PatchsetsAndVerification) {
  testsupport::write_file(book() + "/docs/b.md", "b1\nb2\n");
  // The guide.md hunk matches and the b.md hunk does not. Finding guide.md unchanged afterwards
  // shows that no file is written unless every hunk fits.
  const std::string failing =
      "--- a/docs/guide.md\n+++ b/docs/guide.md\n@@ -1 +1 @@\n-intro\n+Intro\n"
      "--- a/docs/b.md\n+++ b/docs/b.md\n@@ -2 +2 @@\n-absent\n+x\n";
  auto refused = call("apply_patch", json::object{{"diff", failing}});
  EXPECT_EQ(refused.at("result").at("message"), "unified diff hunk did not match docs/b.md");
  EXPECT_EQ(read("docs/guide.md"), "intro\nold step\nold step\nend\n");
  EXPECT_EQ(read("docs/b.md"), "b1\nb2\n");

  const std::string good =
      "--- a/docs/guide.md\n+++ b/docs/guide.md\n@@ -1 +1 @@\n-intro\n+Intro\n"
      "--- a/docs/b.md\n+++ b/docs/b.md\n@@ -2 +2 @@\n-b2\n+B2\n";
  // The command runs in the book after the files are written: grep counts one line with B2, which
  // gives the output "1\n", and `exit 1` then makes the verification fail.
  auto verified =
      call("apply_patch", json::object{{"diff", good}, {"test_command", "grep -c B2 docs/b.md; exit 1"}});
  EXPECT_FALSE(verified.at("accepted").as_bool());
  EXPECT_EQ(verified.at("result").at("message"),
            "apply_patch applied 2 unified diff hunk(s) across 2 file(s); post-change verification failed");
  const auto& record = verified.at("result").at("metadata").at("verification");
  EXPECT_EQ(record.at("status"), 1);
  EXPECT_EQ(record.at("output"), "1\n");
  // A failed verification makes the call not accepted but does not roll the patch back; both files
  // keep their new content.
  EXPECT_EQ(read("docs/b.md"), "b1\nB2\n");
  EXPECT_EQ(read("docs/guide.md"), "Intro\nold step\nold step\nend\n");

  // Hunks are numbered within their file: the b.md hunk is the second of the diff but hunk-1 of
  // its target. Only that one is undone, and guide.md keeps "Intro".
  auto one =
      call("revert_patch", json::object{{"diff", good}, {"target", "docs/b.md"}, {"hunk_id", "hunk-1"}});
  EXPECT_TRUE(one.at("accepted").as_bool());
  EXPECT_EQ(one.at("result").at("metadata").at("path"), "docs/b.md#hunk-1");
  EXPECT_EQ(read("docs/b.md"), "b1\nb2\n");
  EXPECT_EQ(read("docs/guide.md"), "Intro\nold step\nold step\nend\n");
}

TEST_F(ScrivelPatchExec, CallsThatNeedAnOperatorAreRefused) {
  // `post` and not `call`, since this is refused with an HTTP status and an error body, without an
  // execution record.
  auto held = post("apply_patch", json::object{{"path", "docs/guide.md"},
                                               {"old_string", "intro"},
                                               {"new_string", "x"},
                                               {"requires_approval", true}});
  EXPECT_EQ(held.substr(held.rfind('\n') + 1), "409");
  EXPECT_EQ(json::parse(held.substr(0, held.rfind('\n'))).at("error").at("message"),
            "This operation explicitly requires operator approval.");
  EXPECT_EQ(read("docs/guide.md"), "intro\nold step\nold step\nend\n");
  // A verification command that a turn would hold for an operator does not run either.
  auto refused =
      call("apply_patch", json::object{{"path", "docs/guide.md"},
                                       {"old_string", "intro"},
                                       {"new_string", "Intro"},
                                       {"verification_command", "curl http://127.0.0.1:9 > docs/got"}});
  EXPECT_FALSE(refused.at("accepted").as_bool());
  EXPECT_EQ(refused.at("result").at("metadata").at("verification").at("message"),
            "This shell command can affect external systems, dependencies, or broad workspace state.");
  // The shell creates a redirection's target before it starts curl, so the file would exist even
  // if the connection failed. Its absence shows that the command never started.
  EXPECT_FALSE(fs::exists(book() + "/docs/got"));
}

TEST_F(ScrivelPatchExec, DiffsGiveTheBytesOfPatch) {
  for (const auto& row : testsupport::patch_cases()) {
    // Each case has a book and a session of its own, so the constant command id "c" is used once
    // per session and no case sees another's files.
    auto ours = serve_ + "/books/" + row.name;
    testsupport::TempDir theirs;
    for (const auto& root : {ours, theirs.path()}) testsupport::write_tree(root, row.files);
    json::object body{{"protocol", "scrivel.v1"}, {"session_id", row.name},
                      {"book_root", ours},        {"command_id", "c"},
                      {"tool", "apply_patch"},    {"arguments", {{"diff", row.diff}}}};
    auto answer = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                        json::write(body), base() + "/v1/code/sessions/" + row.name + "/tool-exec"});
    ASSERT_EQ(answer.substr(answer.rfind('\n') + 1), "202") << row.name << answer;
    auto patched = testsupport::run_patch(theirs.path(), row.diff);
    // patch calls a hunk without changes malformed and changes nothing; the engine skips it.
    EXPECT_EQ(patched.status == 0, row.name != testsupport::kContextOnlyCase) << row.name << patched.err;
    // Whole trees are compared, so a file that one side creates, deletes or leaves behind counts
    // as a difference too.
    EXPECT_EQ(testsupport::read_tree(ours), testsupport::read_tree(theirs.path())) << row.name;
  }
}

TEST_F(ScrivelPatchExec, DuplicatePathsAndTimeOuts) {
  // Each section would apply on its own; naming the same file twice is what refuses the patchset,
  // before anything is written.
  auto twice =
      call("apply_patch", json::object{{"diff",
                                        "--- a/docs/guide.md\n+++ b/docs/guide.md\n@@\n-intro\n+A\n"
                                        "--- a/docs/guide.md\n+++ b/docs/guide.md\n@@\n-end\n+B\n"}});
  EXPECT_EQ(twice.at("result").at("message"), "unified patchset names docs/guide.md more than once");
  EXPECT_EQ(read("docs/guide.md"), "intro\nold step\nold step\nend\n");

  // The inner sh writes its own pid and then becomes the sleep through exec, so the file names the
  // sleeping process. The outer shell stays in `wait`, so the command is still running when its
  // 1500 ms are over.
  auto slow = call("apply_patch",
                   json::object{{"path", "docs/guide.md"},
                                {"old_string", "intro"},
                                {"new_string", "Intro"},
                                {"verification_command", "sh -c 'echo $$ > pid; exec sleep 180' & wait"},
                                {"verification_timeout_ms", 1500}});
  EXPECT_FALSE(slow.at("accepted").as_bool());
  EXPECT_EQ(read("docs/guide.md"), "Intro\nold step\nold step\nend\n");
  // Signal 0 delivers nothing and only probes: kill fails once no process has this pid, which is
  // the end the wait below looks for.
  auto pid = std::stoi(read("pid"));
  // The grandchild would sleep past a hung run's bound: only the time-out's end of it ends this wait.
  EXPECT_TRUE(testsupport::wait_until([pid] { return ::kill(pid, 0) != 0; }))
      << "the grandchild outlived the time-out";
}

}  // namespace
