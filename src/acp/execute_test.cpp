/*
 * Runs execute_launch_plan against a throwaway git repository with a shell script in the agent's
 * place, then checks the result object or error text, the script's log and the state git is left
 * in. The fixture commits four base files and writes the script; tests choose its behaviour
 * through FAKE_AGENT_MODE, which has to be set before the launch because the script reads it from
 * its environment. Process-wide state (environment variables, and in one test stdin) is changed
 * along the way. The last test starts no agent and feeds status lines and metadata straight to the
 * git evidence helpers.
 */
#include "acp/execute.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "acp/git_evidence.hpp"
#include "acp/test_harness.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::block_on;
using platform::json::write;
using testsupport::TempDir;

// A stand-in for the coding agent: records its arguments, working directory and ACP_* variables, then
// acts as FAKE_AGENT_MODE says.
const char* const kFakeAgent = R"SH(#!/bin/sh
{ printf 'cwd=%s\n' "$(pwd)"; for a in "$@"; do printf 'arg=%s\n' "$a"; done; env | grep '^ACP_' | sort; } > "$FAKE_AGENT_LOG"
case "$FAKE_AGENT_MODE" in
  edit) echo changed >> a.txt ;;
  commit) echo changed >> a.txt; git add a.txt; git commit -q -m "agent edit" ;;
  repair) echo fixed >> target.txt; echo stray >> other.txt; echo new > untracked.txt
          echo staged >> staged.txt; git add staged.txt ;;
  repair-ws) printf 'bad   \n' >> target.txt ;;
  repair-fail) echo fixed >> target.txt; exit 3 ;;
  fail) echo "  it broke  " >&2; exit 1 ;;
  quiet-fail) exit 1 ;;
  warn) echo "  warning line  " >&2 ;;
  hang) sleep 180 & sleep 180 ;;
  read-stdin) cat > stdin.txt ;;
esac
if [ -n "$FAKE_AGENT_OUT" ]; then echo "$FAKE_AGENT_OUT"; fi
)SH";

// Two temporary directories back a test: home_ plays the user's home, and dir_ holds the script,
// its log and the repository. Script and log sit beside repo_, not in it, so they never show up in
// git status or in a receipt's changed files.
class AcpExecute : public ::testing::Test {
 protected:
  // Clears the mode and output variables as well as setting the log path, since a value left by an
  // earlier test in the same process would change what the script does.
  void SetUp() override {
    acp::harness::use_git_home(home_);
    ::setenv("FAKE_AGENT_LOG", dir_.file("agent.log").c_str(), 1);
    ::unsetenv("FAKE_AGENT_MODE");
    ::unsetenv("FAKE_AGENT_OUT");
    agent_ = dir_.file("agent.sh");
    testsupport::write_file(agent_, kFakeAgent, 0755);
    // Resolved through canonical because the path is compared as text: with the script's pwd
    // output, with source_root in the receipt, and as the prefix of an absolute target file. A
    // symlinked temporary directory could otherwise give two spellings of one place.
    repo_ = fs::canonical(dir_.path()).string() + "/repo";
    fs::create_directories(repo_);
    // Commits a.txt, target.txt, other.txt and staged.txt, each holding "base". The commit gives
    // HEAD a value, and the files being tracked is what lets a stray edit be restored from it.
    sh("git init -q . && for f in a target other staged; do echo base > $f.txt; done && git add . && "
       "git commit -q -m base");
  }
  // Runs a script in the repository and returns its raw output, so a single-line answer such as a
  // commit id still ends in a newline that callers pop. A failure is recorded with EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  std::string sh(const std::string& script) {
    testsupport::RunOptions options;
    options.cwd = repo_;
    auto r = testsupport::run({"sh", "-c", script}, options);
    EXPECT_EQ(r.status, 0) << script << r.err;
    return r.out;
  }
  // An absent command is passed on as absent, which lets a test reach the missing-command error.
  acp::AcpLaunchPlan plan(std::optional<std::string> command) {
    auto p = acp::harness::codex_launch_plan("t1", "chat:1", repo_);
    p.command = std::move(command);
    p.args = {"exec"};
    // Covers the three value shapes: strings are passed as they are, the null ACP_WORKSPACE must
    // not reach the agent at all, and the array must arrive as its JSON text, ["m"].
    p.env =
        json::object{{"ACP_TARGET_ID", "t1"},  {"ACP_SESSION_ID", "s1"},   {"ACP_SESSION_KEY", "chat:1"},
                     {"ACP_BACKEND", "codex"}, {"ACP_WORKSPACE", nullptr}, {"ACP_MODEL", json::array{"m"}}};
    p.metadata = json::object{};
    return p;
  }
  // Starts the script by its full path, not as "codex", so it runs although home_ holds no Codex
  // login. The mode stays set after the call; a later direct call to execute_launch_plan in the
  // same test inherits it unless it sets its own.
  std::variant<json::object, acp::LaunchError> run(const std::string& mode, acp::AcpRunRequest request,
                                                   acp::ExecuteOptions options = {}) {
    ::setenv("FAKE_AGENT_MODE", mode.c_str(), 1);
    return block_on(acp::execute_launch_plan(plan(agent_), std::move(request), options));
  }
  // On an error, records the text as a failure and returns an empty object, so the checks that
  // follow also fail instead of reading a variant that holds the other type.
  static json::object ok(const std::variant<json::object, acp::LaunchError>& r) {
    if (auto* e = std::get_if<acp::LaunchError>(&r)) ADD_FAILURE() << e->text;
    return std::get_if<json::object>(&r) ? std::get<json::object>(r) : json::object{};
  }
  // An unexpected success yields "no error", which then shows up as a plain text mismatch.
  static std::string error(const std::variant<json::object, acp::LaunchError>& r) {
    return std::holds_alternative<acp::LaunchError>(r) ? std::get<acp::LaunchError>(r).text : "no error";
  }
  // Boost.JSON objects iterate in insertion order, so comparing this list pins the order of the
  // fields as well as their names.
  static std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o) out.emplace_back(k);
    return out;
  }

  // Members are destroyed in reverse order, so this one, declared first, goes after both temporary
  // directories. A test that changes another variable should add its name here.
  acp::harness::SavedEnv env_{"HOME", "FAKE_AGENT_MODE", "FAKE_AGENT_OUT", "FAKE_AGENT_LOG",
                              "GIT_CONFIG_NOSYSTEM"};
  TempDir home_, dir_;
  std::string agent_, repo_;
};

TEST_F(AcpExecute, TheAgentReadsAnEmptyStdinNotTheCallers) {
  // Our own stdin becomes a pipe that holds a line and stays open: an agent inheriting it would take the
  // line and then wait for more until the time-out.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The 13 bytes are the whole line with its newline. The write end is closed after the run, not
  // here, since closing it would give a reader the end of input that the test must not supply.
  ASSERT_EQ(::write(fds[1], "caller input\n", 13), 13);
  int saved_stdin = ::dup(0);
  // Checked before descriptor 0 is replaced: ASSERT leaves the test at once, and without a saved
  // copy the old stdin could not be put back.
  ASSERT_GE(saved_stdin, 0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  acp::ExecuteOptions options;
  // A time-out only a hung run reaches: a backend that waited on the test's pipe would run into it.
  options.timeout_ms = 2 * testsupport::kLoadedMachineBoundMs;
  // The result is held until stdin is restored; the checks come afterwards, so a failing one
  // cannot leave the pipe in place for later tests.
  auto result = run("read-stdin", acp::new_run_request("go"), options);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(fds[1]);

  ok(result);
  // The file exists because the script's cat ran, and is empty because cat met the end of input at
  // once. "caller input" here would mean that the pipe was inherited.
  EXPECT_EQ(testsupport::read_file(repo_ + "/stdin.txt"), "");
}

TEST_F(AcpExecute, CredentialCheckStartFailureAndMissingCommand) {
  auto request = acp::new_run_request("go");
  // home_ has no login yet, and the command is the bare name "codex", which is the case that the
  // credential check stops.
  EXPECT_EQ(error(block_on(acp::execute_launch_plan(plan("codex"), request))), acp::kCodexCredentialsMissing);
  EXPECT_FALSE(fs::exists(dir_.file("agent.log")));
  // Still without a login: a plan with no command gets its own error text, not the one about
  // credentials.
  EXPECT_EQ(error(block_on(acp::execute_launch_plan(plan(std::nullopt), request))),
            "ACP launch plan is missing a command for backend codex");
  // With the command-line tool's login present, "codex" is looked for and not found here.
  fs::create_directories(home_.file(".codex"));
  testsupport::write_file(home_.file(".codex/auth.json"), "{}");
  auto missing = error(block_on(acp::execute_launch_plan(plan(dir_.file("no-such-agent")), request)));
  // rfind with position 0 is a starts-with test. Just the prefix is compared, as the reason after
  // it comes from the failed start.
  EXPECT_EQ(missing.rfind("Failed to start ACP backend: ", 0), 0u) << missing;
}

TEST_F(AcpExecute, UncommittedEditRecordsArgumentsEnvironmentAndReceipt) {
  ::setenv("FAKE_AGENT_OUT", "  all done  ", 1);
  // The message begins with dashes on purpose: the "--" expected before it in the arguments keeps
  // an agent from reading it as an option.
  auto request = acp::new_run_request("--fix it", std::string("acp-run-1"));
  auto result = ok(run("edit", request));
  EXPECT_EQ(keys(result),
            (std::vector<std::string>{"backend", "target_id", "session_id", "session_key", "cwd", "workspace",
                                      "command", "args", "status", "exit_status", "stdout", "stderr",
                                      "elapsed_ms", "content", "patch_receipt"}));
  EXPECT_EQ(write(result["args"]), R"(["exec","--","--fix it"])");
  EXPECT_TRUE(result["workspace"].is_null());
  // stdout is kept byte for byte, with the newline echo adds, while content below is the same text
  // trimmed.
  EXPECT_EQ(result["stdout"], "  all done  \n");
  EXPECT_EQ(result["content"], "all done");
  // The variables come out sorted by the script. ACP_MESSAGE is not in the plan's env, so the
  // launch adds it, and the null ACP_WORKSPACE has no line.
  EXPECT_EQ(
      testsupport::read_file(dir_.file("agent.log")),
      "cwd=" + repo_ +
          "\narg=exec\narg=--\narg=--fix it\nACP_BACKEND=codex\nACP_MESSAGE=--fix it\nACP_MODEL=[\"m\"]\n"
          "ACP_SESSION_ID=s1\nACP_SESSION_KEY=chat:1\nACP_TARGET_ID=t1\n");

  auto receipt = result["patch_receipt"].as_object();
  EXPECT_EQ(keys(receipt),
            (std::vector<std::string>{"contract", "criterion_id", "source_root", "execution_mode",
                                      "execution_target", "run_id", "acp_run_id", "base_head", "base_status",
                                      "final_head", "final_status", "changed_files", "validation_commands",
                                      "diff_check_status", "commit_status", "commit_sha", "commit_message",
                                      "push_status", "result_decision"}));
  std::string head = testsupport::RunResult{}.out;
  head = sh("git rev-parse HEAD");
  // Drops the newline after the commit id; the receipt holds trimmed ids.
  head.pop_back();
  // The agent edited without committing, so both heads are equal and the file name comes from the
  // status text. git prints " M a.txt"; trimming the output takes the leading space, hence "M
  // a.txt". The diff check passes, yet the decision is "blocked", because "accepted" also needs
  // the commit status "committed".
  json::object expected{{"contract", "vantrope.repair.patch_receipt.v1"},
                        {"criterion_id", ""},
                        {"source_root", repo_},
                        {"execution_mode", "acp"},
                        {"execution_target", "t1"},
                        {"run_id", ""},
                        {"acp_run_id", "acp-run-1"},
                        {"base_head", head},
                        {"base_status", ""},
                        {"final_head", head},
                        {"final_status", "M a.txt"},
                        {"changed_files", json::array{"a.txt"}},
                        {"validation_commands", json::array{}},
                        {"diff_check_status", "passed"},
                        {"commit_status", "ready_to_commit"},
                        {"commit_sha", ""},
                        {"commit_message", ""},
                        {"push_status", "not_pushed_by_policy"},
                        {"result_decision", "blocked"}};
  // Compares serialized text, so a field in a different position fails as well.
  EXPECT_EQ(write(receipt), write(expected));
}

TEST_F(AcpExecute, CommittedAndUnchangedRuns) {
  std::string base = sh("git rev-parse HEAD");
  base.pop_back();
  // The commands sit at the top level and criterion_id one level down, so both places are read.
  // The 3 must survive: the command list is copied without a filter on element type.
  auto metadata = json::object{{"required_validation_commands", json::array{"make test", 3}},
                               {"step_metadata", json::object{{"criterion_id", "crit"}}}};
  auto committed = ok(run("commit", acp::new_run_request("do", std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, json::value(metadata))));
  auto receipt = committed["patch_receipt"].as_object();
  std::string head = sh("git rev-parse HEAD");
  head.pop_back();
  EXPECT_EQ(receipt["base_head"], json::value(base));
  EXPECT_EQ(receipt["final_head"], json::value(head));
  EXPECT_EQ(write(receipt["changed_files"]), R"(["a.txt"])");
  EXPECT_EQ(receipt["commit_status"], "committed");
  EXPECT_EQ(receipt["commit_sha"], json::value(head));
  // The metadata carries no commit_message, so this is the subject line of the agent's own commit.
  EXPECT_EQ(receipt["commit_message"], "agent edit");
  EXPECT_EQ(receipt["criterion_id"], "crit");
  EXPECT_EQ(write(receipt["validation_commands"]), R"(["make test",3])");
  EXPECT_EQ(receipt["result_decision"], "accepted");
  // The script printed nothing on either stream, which leaves the exit status as the summary text.
  EXPECT_EQ(committed["content"], "Codex backend exited with status 0");

  // "none" matches no case in the script, so nothing is edited. The first run's commit is now the
  // base head, and with equal heads and a clean tree the receipt reports no change.
  auto unchanged = ok(run("none", acp::new_run_request("look")));
  auto r2 = unchanged["patch_receipt"].as_object();
  EXPECT_EQ(write(r2["changed_files"]), "[]");
  EXPECT_EQ(r2["commit_status"], "skipped_no_change");
  EXPECT_EQ(r2["result_decision"], "no_change");
  EXPECT_EQ(r2["commit_sha"], "");
}

TEST_F(AcpExecute, ExitStatusTextsAndNoRepository) {
  EXPECT_EQ(error(run("fail", acp::new_run_request("x"))), "it broke");
  EXPECT_EQ(error(run("quiet-fail", acp::new_run_request("x"))), "Codex backend exited with status 1");
  // With exit status 0 and an empty stdout, the trimmed stderr becomes the content instead of an
  // error.
  EXPECT_EQ(ok(run("warn", acp::new_run_request("x")))["content"], "warning line");
  // Outside a repository: a normal result with empty heads and statuses.
  ::setenv("FAKE_AGENT_MODE", "none", 1);
  auto p = plan(agent_);
  // home_ is not a repository, so the git queries fail and their texts become empty. The decision
  // is still "no_change", because an empty file list is tested before the diff check result.
  p.cwd = home_.path();
  p.workspace = "/ws";
  auto result = ok(block_on(acp::execute_launch_plan(p, acp::new_run_request("x"))));
  // A workspace set on the plan is reported as a one-element array; the edit test above shows null
  // for an unset one.
  EXPECT_EQ(write(result["workspace"]), R"(["/ws"])");
  auto receipt = result["patch_receipt"].as_object();
  EXPECT_EQ(receipt["base_head"], "");
  EXPECT_EQ(receipt["final_status"], "");
  EXPECT_EQ(receipt["result_decision"], "no_change");
}

TEST_F(AcpExecute, RepairCommitsOnlyOwnedFilesAsTarnwickAcp) {
  // The six target entries reduce to one. The absolute path loses its repo_ prefix and becomes
  // "target.txt", the three with a ".." segment and /etc/passwd are rejected, and the last is a
  // duplicate of the first.
  auto metadata = json::object{
      {"job_run_id", "job-run-7"},
      {"step_metadata",
       json::object{{"git_policy", json::object{{"commit_after_validation", true}}},
                    {"target_files", json::array{repo_ + "/target.txt", "../target.txt", "a/../target.txt",
                                                 "/etc/passwd", "..", "target.txt"}},
                    {"criterion_id", "c-42"}}}};
  auto result = ok(run("repair", acp::new_run_request("repair", std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt, json::value(metadata))));
  // No commit_message is given, so the subject is built from criterion_id. Author and committer
  // are both the fixed repair identity, whatever the git home configures.
  EXPECT_EQ(sh("git log -1 --format='%an <%ae>|%cn|%s'"),
            "Tarnwick ACP <acp@tarnwick.invalid>|Tarnwick ACP|Repair c-42 through ACP\n");
  EXPECT_EQ(sh("git show --name-only --format= HEAD"), "target.txt\n");
  EXPECT_EQ(testsupport::read_file(repo_ + "/other.txt"), "base\n");  // the stray edit was undone
  EXPECT_TRUE(fs::exists(repo_ + "/untracked.txt"));
  // The agent's staged stray stays staged (its working copy restored), outside the commit.
  EXPECT_EQ(sh("git status --short --untracked-files=all"), "MM staged.txt\n?? untracked.txt\n");
  auto receipt = result["patch_receipt"].as_object();
  EXPECT_EQ(receipt["commit_status"], "committed");
  EXPECT_EQ(receipt["result_decision"], "accepted");
  EXPECT_EQ(receipt["run_id"], "job-run-7");
  EXPECT_EQ(receipt["commit_message"], "Repair c-42 through ACP");
  // other.txt was restored, and the staged and untracked leftovers are not listed: once the heads
  // differ and files changed between them, the list comes from the commits alone.
  EXPECT_EQ(write(receipt["changed_files"]), R"(["target.txt"])");
}

TEST_F(AcpExecute, RepairLeavesEarlierEditsAndStopsOnWhitespaceErrorsOrFailure) {
  // Here the policy and targets are at the top level of the metadata, not under step_metadata, and
  // the padded message must be trimmed for the commit subject.
  auto metadata = json::value(json::object{{"git_policy", json::object{{"commit_after_validation", true}}},
                                           {"target_files", json::array{"target.txt"}},
                                           {"commit_message", "  fix target  "}});
  auto request = acp::new_run_request("r", std::nullopt, std::nullopt, std::nullopt, std::nullopt, metadata);
  std::string base = sh("git rev-parse HEAD");
  // other.txt was already modified before the run: neither restored nor committed.
  sh("echo earlier >> other.txt");
  ok(run("repair", request));
  EXPECT_EQ(sh("git log -1 --format=%s"), "fix target\n");
  EXPECT_EQ(sh("git show --name-only --format= HEAD"), "target.txt\n");
  // All three lines remain: a path already in the status before the run is not restored, even
  // though the agent added to it.
  EXPECT_EQ(testsupport::read_file(repo_ + "/other.txt"), "base\nearlier\nstray\n");

  std::string before = sh("git rev-parse HEAD");
  EXPECT_NE(before, base);
  ok(run("repair-ws", request));  // git diff --check fails: nothing staged or committed
  EXPECT_EQ(sh("git rev-parse HEAD"), before);
  // staged.txt is left in the index by the first repair run; target.txt must not have joined it.
  EXPECT_EQ(sh("git diff --cached --name-only"), "staged.txt\n");
  // Removes the whitespace error first, so that in the next run only the agent's exit status of 3
  // can be what prevents the commit.
  sh("git checkout -q -- target.txt");
  EXPECT_EQ(error(run("repair-fail", request)), "Codex backend exited with status 3");
  EXPECT_EQ(sh("git rev-parse HEAD"), before);
}

TEST_F(AcpExecute, TimeOutEndsTheAgentsWholeProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  acp::ExecuteOptions options;
  options.timeout_ms = 300;
  // 300 ms is far below the script's 180-second sleeps, so the time-out is what ends the run, and
  // it comes back as an error text, not as an exception.
  EXPECT_EQ(error(run("hang", acp::new_run_request("x"), options)), "ACP backend timed out after 300 ms");
  // The background sleep holds the output pipe past a hung run's bound; only ending the group lets the call
  // return before it.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
}

TEST_F(AcpExecute, CancellingTheCallerEndsTheAgentsWholeProcessGroup) {
  ::setenv("FAKE_AGENT_MODE", "hang", 1);
  auto start = std::chrono::steady_clock::now();
  auto p = plan(agent_);
  bool timed_out = false;
  try {
    // No time-out is set in the options; the 300 ms belong to the caller, so the cancel must
    // surface as TimeoutError and not as an error result. p is captured by reference and stays
    // alive because block_on returns before it goes out of scope.
    block_on(platform::with_timeout<std::variant<json::object, acp::LaunchError>>(
        300, [&]() { return acp::execute_launch_plan(p, acp::new_run_request("x")); }));
  } catch (const platform::TimeoutError&) {
    timed_out = true;
  }
  EXPECT_TRUE(timed_out);
  // The agent's sleeps run past a hung run's bound: only ending its group lets the cancel return before it.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
}

// The odd-looking "M a.txt" is what a first status line becomes after the output is trimmed. A
// rename stays one entry, arrow included, and lines too short to hold a path give none.
TEST(AcpGitEvidence, StatusLinesAndTargetFiles) {
  struct Case {
    std::string line;
    std::optional<std::string> path;
  } cases[] = {
      {"M a.txt", "a.txt"},
      {" M a.txt", "a.txt"},
      {"?? dir/with blank.txt", "dir/with blank.txt"},
      {"R  old -> new", "old -> new"},
      {"MM", std::nullopt},
      {"   ", std::nullopt},
      {"MMX", std::nullopt},
      {"D  gone", "gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(acp::acp_changed_file_from_status_line(c.line), c.path) << c.line;
  // The empty line in the middle is skipped and does not produce an empty path.
  EXPECT_EQ(acp::acp_changed_files_from_status("M a\n?? b\n\n M c"),
            (std::vector<std::string>{"a", "b", "c"}));
  // "r/a" and both plain "a" entries become one "a", and "  b  " is trimmed. "r/../a" loses its
  // prefix first and is then rejected as "../a"; the number 5 is ignored.
  auto metadata = json::object{
      {"target_files", json::array{"r/a", "a", "a", "  b  ", "/abs", "x/../y", "r/../a", 5, "c/..", ".."}}};
  EXPECT_EQ(acp::acp_source_relative_target_files("r", metadata), (std::vector<std::string>{"a", "b"}));
  auto nested = json::object{{"criterion_id", 5}, {"step_metadata", json::object{{"criterion_id", "x"}}}};
  // The search stops at the first criterion_id, the number 5. Being no string, it gives no value,
  // and the nested "x" is not tried.
  EXPECT_EQ(acp::acp_json_string_field_with_step_metadata(nested, "criterion_id"), std::nullopt);
  EXPECT_EQ(acp::acp_repair_commit_message(json::object{{"commit_message", "  msg \n"}}), "msg");
  // A blank message counts as absent, and with no criterion_id the word "repair" takes its place.
  EXPECT_EQ(acp::acp_repair_commit_message(json::object{{"commit_message", "  "}}),
            "Repair repair through ACP");
  // The string "true" does not switch commits on; the flag has to be a JSON boolean.
  EXPECT_FALSE(acp::acp_git_policy_commit_after_validation(
      json::object{{"git_policy", json::object{{"commit_after_validation", "true"}}}}));
}

}  // namespace
