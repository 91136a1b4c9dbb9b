/*
 * Tests the job chat front end in three layers: parsing of message texts, dispatch to recording
 * handlers, and replies built over a test store. Reply tests fill the store of the JobChatReplies
 * fixture with definitions, runs and steps, then look ids up in it. JobWorkspaceReport extends
 * that fixture with real git repositories in a HOME of its own and restores the environment
 * afterwards. Coroutines are run to their end by block_on, so their results and exceptions arrive
 * in the test body.
 */
#include "job/chat/chat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "job/engine/run_workspace.hpp"
#include "job/proposal/identity.hpp"
#include "job/test_env.hpp"
#include "job/ui/status_test_store.hpp"

namespace {

namespace fs = std::filesystem;
using job::JobChatAction;
using job::RunStatus;
using platform::block_on;
using K = JobChatAction::Kind;

// Returns the optional itself, so that a table row can hold either an action or std::nullopt and
// be compared with the parser's result directly.
std::optional<JobChatAction> act(K kind, std::string argument = "") {
  return JobChatAction{kind, std::move(argument)};
}

TEST(JobChatGrammar, CommandWordsAliasesAndSplitting) {
  // Only a plain space ends the command word. "/plan\tdescribe" is therefore one unknown word, and
  // so are the forms with a line feed or a wider Unicode blank, while in "/plan a\nb  c" the space
  // comes first and the line feed belongs to the argument. In a reply, "/revise" alone misses the
  // reply words, which want a space after it, and is caught by the command table with an empty
  // argument; a bare "revise" has no slash and gives none.
  struct Case {
    std::string text;
    bool reply;
    std::optional<JobChatAction> expected;
  } cases[] = {
      {"/plan", false, act(K::Plan)},
      {"/plan   write a  report \t", false, act(K::Plan, "write a  report")},
      {"/preview", false, act(K::Preview)},
      {"/plan-job x y", false, act(K::PlanJob, "x y")},
      {"/e2e x", false, act(K::E2e, "x")},
      {"/promote", false, act(K::Promote)},
      {"/confirm", false, act(K::Confirm)},
      {"/confirm p-1", false, act(K::Confirm, "p-1")},
      {"/reject p-1", false, act(K::Reject, "p-1")},
      {"/revise p-1 more tables", false, act(K::Revise, "p-1 more tables")},
      {"/resume here is the key", false, act(K::Resume, "here is the key")},
      {"/job-status j1", false, act(K::JobStatus, "j1")},
      {"/job-workspace r1", false, act(K::JobWorkspace, "r1")},
      {"/job-workspace-status r1", false, act(K::JobWorkspace, "r1")},
      {" \t/jobs\r\n", false, act(K::Jobs)},
      {"/jobs all of them", false, act(K::Jobs)},
      {"/job-runs", false, act(K::Jobs)},
      {"/job-stop j1", false, act(K::JobStop, "j1")},
      {"/job-force-stop j1", false, act(K::JobForceStop, "j1")},
      {"/job-notify verbose", false, act(K::JobNotify, "verbose")},
      {"/remember the key is in the vault", false, act(K::Remember, "the key is in the vault")},
      {"/memories extra", false, act(K::Memories)},
      {"/memory-search where is the key", false, act(K::MemorySearch, "where is the key")},
      {"/plan a\nb  c", false, act(K::Plan, "a\nb  c")},
      // Near misses.
      {"/JOBS", false, std::nullopt},
      {"/plan\tdescribe", false, std::nullopt},
      {"/plan\nwrite a report", false, std::nullopt},
      {"/plan\u00a0describe", false, std::nullopt},
      {"/plan\u3000describe it", false, std::nullopt},
      {"/planning", false, std::nullopt},
      {"/unknown x", false, std::nullopt},
      {"@bot /jobs", false, std::nullopt},
      {"plan a job", false, std::nullopt},
      {"", false, std::nullopt},
      {" \t\n", true, std::nullopt},
      // Reply words only with the reply flag.
      {"confirm", false, std::nullopt},
      {"confirm", true, act(K::Confirm)},
      {"CoNfIrM", true, act(K::Confirm)},
      {"/CONFIRM", true, act(K::Confirm)},
      {"/confirm p-9", true, act(K::Confirm, "p-9")},
      {"confirm it now", true, std::nullopt},
      {"reject", false, std::nullopt},
      {"Reject", true, act(K::Reject)},
      {"revise add Charts Please", true, act(K::Revise, "add Charts Please")},
      {"REVISE   Keep It  ", true, act(K::Revise, "Keep It")},
      {"revise", true, std::nullopt},
      {"revise x", false, std::nullopt},
      {"/revise", true, act(K::Revise)},
  };
  // The text is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(job::parse_job_chat_action(c.text, c.reply), c.expected) << c.text;
}

TEST(JobChatGrammar, CaseIndexFollowsTheDeclarationOrder) {
  // The first, a middle and the last value are pinned, so a kind inserted anywhere before
  // MemorySearch changes at least the last number.
  EXPECT_EQ(static_cast<int>(K::Plan), 0);
  EXPECT_EQ(static_cast<int>(K::Jobs), 11);
  EXPECT_EQ(static_cast<int>(K::MemorySearch), 17);
}

TEST(JobChatGrammar, ReviseArguments) {
  using Pair = std::pair<std::string, std::string>;
  // The outer blanks and the run after the id disappear, but the double blank inside the guidance
  // stays.
  EXPECT_EQ(job::parse_revise_args("  p-1   add a chart  and a table "),
            (Pair{"p-1", "add a chart  and a table"}));
  EXPECT_EQ(job::parse_revise_args("p-1 x"), (Pair{"p-1", "x"}));
  EXPECT_EQ(job::parse_revise_args("p-1"), std::nullopt);
  EXPECT_EQ(job::parse_revise_args(""), std::nullopt);
  // The tab leaves a single word, so there is no guidance to return.
  EXPECT_EQ(job::parse_revise_args("p-1\tguidance"), std::nullopt);
  EXPECT_EQ(job::split_job_chat_command("  /plan   a b  "), (Pair{"/plan", "a b"}));
  // The word is matched without regard to case, yet the argument keeps its capitals.
  EXPECT_EQ(job::parse_reply_thread_job_action("Revise Mixed Case"), (Pair{"revise", "Mixed Case"}));
}

// The handler and stop functions below are held by their std::function for the whole test, which awaits
// each call in one statement, so their captures outlive every coroutine they start.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// Each handler records its name and argument and answers with them.
struct Recorder {
  // Filled in call order through the captured this, so the recorder must outlive its handlers and
  // must not be moved while they are in use.
  std::vector<std::string> calls;
  job::JobChatHandlers<std::string> handlers() {
    // Makes a handler for a given name. The inner lambda copies the name, because the reference
    // parameter ends with this call while the handler lives on.
    auto text = [this](const std::string& name) {
      return [this, name](std::string arg) -> platform::Task<std::string> {
        calls.push_back(name + "(" + arg + ")");
        co_return name + ":" + arg;
      };
    };
    // The same for handlers without an argument. They record "jobs()", so a call made with an
    // argument could not pass for one made without.
    auto plain = [this](const std::string& name) {
      return [this, name]() -> platform::Task<std::string> {
        calls.push_back(name + "()");
        co_return name;
      };
    };
    job::JobChatHandlers<std::string> h;
    h.plan = text("plan");
    h.preview = text("preview");
    h.plan_job = text("plan_job");
    h.e2e = text("e2e");
    h.promote = text("promote");
    h.confirm = text("confirm");
    h.reject = text("reject");
    h.revise = text("revise");
    h.resume = text("resume");
    h.job_status = text("job_status");
    h.job_workspace = text("job_workspace");
    h.jobs = plain("jobs");
    // Both stop kinds share this handler, and the recorded word "force" or "plain" is what tells
    // them apart.
    h.job_stop = [this](std::string arg, bool force) -> platform::Task<std::string> {
      calls.push_back("job_stop(" + arg + "," + (force ? "force" : "plain") + ")");
      co_return "stop";
    };
    h.job_notify = text("job_notify");
    h.remember = text("remember");
    h.memories = plain("memories");
    h.memory_search = text("memory_search");
    return h;
  }
};

TEST(JobChatDispatch, EachActionReachesItsHandler) {
  // One row for each of the 18 kinds, all sent with the argument "a". Jobs and Memories are
  // expected to drop it, as their handlers take none.
  struct Case {
    K kind;
    std::string call;
  } cases[] = {
      {K::Plan, "plan(a)"},
      {K::Preview, "preview(a)"},
      {K::PlanJob, "plan_job(a)"},
      {K::E2e, "e2e(a)"},
      {K::Promote, "promote(a)"},
      {K::Confirm, "confirm(a)"},
      {K::Reject, "reject(a)"},
      {K::Revise, "revise(a)"},
      {K::Resume, "resume(a)"},
      {K::JobStatus, "job_status(a)"},
      {K::JobWorkspace, "job_workspace(a)"},
      {K::Jobs, "jobs()"},
      {K::JobStop, "job_stop(a,plain)"},
      {K::JobForceStop, "job_stop(a,force)"},
      {K::JobNotify, "job_notify(a)"},
      {K::Remember, "remember(a)"},
      {K::Memories, "memories()"},
      {K::MemorySearch, "memory_search(a)"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case lets the comparison with a one-element list prove that
    // exactly one handler ran, and that it was the right one.
    Recorder recorder;
    // Kept in a named variable because the dispatch holds the handlers by reference while it runs.
    const auto handlers = recorder.handlers();
    const auto reply =
        block_on(job::dispatch_job_chat_action<std::string>(JobChatAction{c.kind, "a"}, handlers));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.call});
  }
  Recorder recorder;
  const auto handlers = recorder.handlers();
  // Without an action the result is none, and the empty call list shows that no handler was tried.
  EXPECT_EQ(block_on(job::dispatch_job_chat_action<std::string>(std::nullopt, handlers)), std::nullopt);
  EXPECT_TRUE(recorder.calls.empty());
  // The handler's own reply comes back inside the optional, unchanged.
  EXPECT_EQ(block_on(job::dispatch_job_chat_action<std::string>(act(K::Remember, "note"), handlers)),
            std::optional<std::string>("remember:note"));
}

TEST(JobChatDispatch, HandlerErrorsPassThrough) {
  Recorder recorder;
  auto handlers = recorder.handlers();
  // With no co_return in its body this lambda is an ordinary function, so it throws while the
  // dispatch is calling it, before there is a task to await. The error still has to reach the
  // caller of block_on.
  handlers.jobs = []() -> platform::Task<std::string> { throw platform::Failure("boom"); };
  EXPECT_THROW(block_on(job::dispatch_job_chat_action<std::string>(act(K::Jobs), handlers)),
               platform::Failure);
}

// GoogleTest builds a new fixture for each test, so ids such as "job" and "r1" can be used again
// without meeting the runs of another test.
class JobChatReplies : public ::testing::Test {
 protected:
  job::testing::TestStore t_;
  job::SystemStore& store() { return t_.store; }
};

TEST_F(JobChatReplies, StatusTargetResolution) {
  t_.definition("job");
  t_.definition("done-job");
  // Two started candidates at 100 and 200, so the newer one should win for the bare job id.
  t_.run("r-old", "job", RunStatus::Running, [](job::JobRun& r) { r.started_at = 100; });
  t_.run("r-new", "job", RunStatus::WaitingForInput, [](job::JobRun& r) { r.started_at = 200; });
  t_.run("r-unstarted", "job", RunStatus::Pending);
  // Has the latest start of all, 900, but is finished. It would win if the status were not
  // checked.
  t_.run("r-finished", "job", RunStatus::Succeeded, [](job::JobRun& r) { r.started_at = 900; });
  t_.run("r-done", "done-job", RunStatus::Failed);
  // Its job has no definition, so even the exact run id must resolve to none.
  t_.run("r-orphan", "missing-job", RunStatus::Running);
  // The second column is the active run handed in by the caller. It overrides the scan, so "job"
  // with r-old gives r-old although r-new started later, and r-finished is accepted in spite of
  // its status. With "no-such-run" the result is none, not r-new. "done-job" has only a failed
  // run, so the job id finds nothing while "r-done" still does.
  struct Case {
    std::string id;
    std::optional<std::string> active;
    std::optional<std::string> run;
  } cases[] = {
      {"job", std::nullopt, "r-new"},
      {"  job\t", std::nullopt, "r-new"},
      {"job", "r-old", "r-old"},
      {"job", "r-finished", "r-finished"},
      {"job", "no-such-run", std::nullopt},
      {"r-finished", std::nullopt, "r-finished"},
      {"done-job", std::nullopt, std::nullopt},
      {"r-done", std::nullopt, "r-done"},
      {"r-orphan", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = job::resolve_status_target(store(), c.id, c.active);
    // A missing target is turned into an empty run id, so found and unfound cases go through the
    // same comparison.
    EXPECT_EQ(target ? std::optional<std::string>(target->run.id) : std::nullopt, c.run) << c.id;
  }
}

TEST_F(JobChatReplies, UnstartedCandidateLosesToAStartedOne) {
  t_.definition("job");
  // Without a start it counts as 0, so the run started at 5 is chosen in whichever order the store
  // lists the two.
  t_.run("r-unstarted", "job", RunStatus::Pending);
  t_.run("r-started", "job", RunStatus::Running, [](job::JobRun& r) { r.started_at = 5; });
  EXPECT_EQ(job::resolve_status_target(store(), "job", std::nullopt)->run.id, "r-started");
}

TEST_F(JobChatReplies, StatusReplyShowsTheCardOrNothing) {
  t_.definition("job");
  t_.run("r1", "job", RunStatus::Running, [](job::JobRun& r) { r.started_at = 1000; });
  // The run started at 1000 and the current time is given as 4000, hence the 3000ms on the card.
  // Passing the time in keeps the text independent of the clock.
  const auto card =
      block_on(job::render_job_status_command_reply(store(), "r1", 4000, "Current job status", std::nullopt));
  ASSERT_TRUE(card.has_value());
  EXPECT_TRUE(card->starts_with("Current job status: job\nTitle: job\n")) << *card;
  EXPECT_NE(card->find("\nElapsed: 3000ms\n"), std::string::npos) << *card;
  // An unknown id gives none and not a text; the message for it is built separately, as below.
  EXPECT_EQ(block_on(job::render_job_status_command_reply(store(), "nope", 0, "H", std::nullopt)),
            std::nullopt);
  EXPECT_EQ(job::render_unknown_job_or_run_message("nope"), "Unknown job or run id: nope");
}

TEST_F(JobChatReplies, StopRequestNamesTheJobAndTheRunTheFunctionStopped) {
  t_.definition("job");
  t_.run("r1", "job", RunStatus::Running);
  std::vector<std::string> asked;
  // Answers with r-active, a run that isn't in the store, to show that the reply takes the run id
  // from this result. The exclamation mark in the record stands for the force flag.
  job::StopRequestFn stop = [&asked](std::string job_id,
                                     bool force) -> platform::Task<job::StopRequestResult> {
    asked.push_back(job_id + (force ? "!" : ""));
    job::JobRun other;
    other.id = "r-active";
    co_return other;
  };
  using O = job::StopOutcome;
  // The run id is resolved to its job first, so the function is asked for "job", while the reply
  // names r-active and not r1.
  EXPECT_EQ(block_on(job::request_job_stop(store(), " r1 ", stop, false, std::nullopt)),
            (O{true, "Stop requested for `job` (`r-active`)."}));
  EXPECT_EQ(block_on(job::request_job_stop(store(), "job", stop, true, std::nullopt)),
            (O{true, "Force-stop requested for `job` (`r-active`)."}));
  EXPECT_EQ(asked, (std::vector<std::string>{"job", "job!"}));
  EXPECT_EQ(block_on(job::request_job_stop(store(), " zz ", stop, false, std::nullopt)),
            (O{false, "Unknown job or run id: zz"}));
  // A string in place of a run is a refusal, and its text must come through word for word.
  job::StopRequestFn refuse = [](std::string, bool) -> platform::Task<job::StopRequestResult> {
    co_return std::string("No active run for job `job`.");
  };
  EXPECT_EQ(block_on(job::request_job_stop(store(), "r1", refuse, false, std::nullopt)),
            (O{false, "No active run for job `job`."}));
  // Still the two calls from before: the unknown id never reached the stop function.
  EXPECT_EQ(asked.size(), 2U);
}

TEST_F(JobChatReplies, AnotherChatsRunIsRefusedAndLogged) {
  // The job sends its notices to chat-a, which makes chat-a the only recipient that may ask about
  // its runs in this test.
  boost::json::object notify{{"channel", "feishu"}, {"account_id", "acc"}, {"to", "chat-a"}};
  t_.definition("job", boost::json::object{{"notify", notify}});
  t_.definition("cli-job");
  t_.run("r1", "job", RunStatus::Running);
  t_.run("r2", "cli-job", RunStatus::Running);
  std::vector<std::string> log;
  // Requesters differ only in the recipient, so a refusal can't be due to the channel or the
  // account. Their log lines are gathered in one list.
  const auto from = [&log](std::string recipient) {
    return job::JobChatRequester{"feishu", "acc", std::move(recipient),
                                 [&log](const std::string& line) { log.push_back(line); }};
  };
  int stops = 0;
  job::StopRequestFn stop = [&stops](std::string, bool) -> platform::Task<job::StopRequestResult> {
    ++stops;
    job::JobRun run;
    run.id = "r1";
    co_return run;
  };
  using O = job::StopOutcome;
  // Asked with force on: forcing a stop doesn't get round the chat check.
  EXPECT_EQ(block_on(job::request_job_stop(store(), "job", stop, true, std::nullopt, from("chat-b"))),
            (O{false, "Job run `r1` belongs to another chat"}));
  EXPECT_EQ(
      block_on(job::render_job_status_command_reply(store(), "r1", 0, "H", std::nullopt, from("chat-b"))),
      std::optional<std::string>("Job run `r1` belongs to another chat"));
  // Counted in the stop function itself, so this shows that the refusal came before the request
  // and not only in the reply.
  EXPECT_EQ(stops, 0);
  // One line for each of the two refusals, the stop and the status request.
  ASSERT_EQ(log.size(), 2U);
  EXPECT_NE(log[0].find("recipient chat-b"), std::string::npos) << log[0];
  EXPECT_TRUE(
      block_on(job::request_job_stop(store(), "job", stop, false, std::nullopt, from("chat-a"))).accepted);
  // A job started outside a chat has no notify target and answers every chat.
  EXPECT_TRUE(
      block_on(job::request_job_stop(store(), "r2", stop, false, std::nullopt, from("chat-b"))).accepted);
  // Only the two accepted requests were carried out, the one from chat-a and the one for the job
  // without a notify target.
  EXPECT_EQ(stops, 2);
}

TEST_F(JobChatReplies, ActiveRunsList) {
  auto defined = t_.definition("job", boost::json::object{{"title", "Sales report"}, {"family", "analysis"}});
  // The family is a number and not a string, so the row is expected to say "unknown"; with no
  // title given, the id takes its place.
  t_.definition("numbered", boost::json::object{{"family", 7}});
  t_.run("r1", "job", RunStatus::Running, [](job::JobRun& r) { r.depth = 1; });
  t_.step("r1", "collect", RunStatus::Running);
  t_.run("r2", "numbered", RunStatus::Pending);
  // Has no definition and must be missing from the list below.
  t_.run("r3", "missing", RunStatus::Running);
  // Both rows expect this one time, so the test store has to give the two definitions creation
  // times that format alike.
  const std::string created = job::formatted_timestamp_or_fallback(defined.created_at);
  EXPECT_EQ(job::render_active_runs(store(), store().list_runs()),
            "Active jobs:\n"
            "- `Sales report` job=`job` run=`r1` created=" +
                created +
                " status=\"Running\" family=analysis depth=1 step=collect\n"
                "- `numbered` job=`numbered` run=`r2` created=" +
                created + " status=\"Pending\" family=unknown depth=0 step=pending");
  // An empty list has a sentence of its own and not a heading without rows.
  EXPECT_EQ(job::render_jobs_command_reply(store(), {}), "No pending or running jobs.");
}

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)

TEST(JobChatTexts, UnknownProposalAndStopTexts) {
  EXPECT_EQ(job::render_unknown_proposal_message("confirm"),
            "Unknown proposal. Use `/confirm <proposal_id>` or reply `confirm` to a proposal message.");
  EXPECT_EQ(job::render_unknown_proposal_message("reject"),
            "Unknown proposal. Use `/reject <proposal_id>` or reply `reject` to a proposal message.");
  EXPECT_EQ(job::render_unknown_proposal_message("revise"),
            "Unknown proposal. Use `/revise <proposal_id> ...` or reply to a proposal message.");
  // An action without a usage hint gets the short text.
  EXPECT_EQ(job::render_unknown_proposal_message("promote"), "Unknown proposal.");
  EXPECT_EQ(job::render_job_stop_requested("j", "r", false), "Stop requested for `j` (`r`).");
  EXPECT_EQ(job::render_job_stop_requested("j", "r", true), "Force-stop requested for `j` (`r`).");
}

// Real git in a temporary HOME with an identity and no system configuration.
class JobWorkspaceReport : public JobChatReplies {
 protected:
  // The variables are saved before use_git_home changes the environment, or the changed values
  // would be the ones restored.
  void SetUp() override {
    saved_.save({"HOME", "GIT_CONFIG_NOSYSTEM"});
    jobtest::use_git_home(t_.dir.file("home"));
  }
  // GoogleTest calls this even after a failed assertion, so later tests in the same process get
  // their environment back.
  void TearDown() override { saved_.restore(); }
  std::string git(const std::string& dir, std::vector<std::string> args) {
    return block_on(job::git_stdout(dir, std::move(args)));
  }
  // The report needs only a definition and a run passed by value, so both are built by hand and
  // the store stays empty.
  std::string report(const std::string& dir) {
    job::JobDefinition d;
    d.id = "job";
    job::JobRun r;
    r.id = "r1";
    r.job_id = "job";
    r.workspace_dir = dir;
    return block_on(job::render_run_workspace_status(d, r));
  }
  jobtest::SavedEnvironment saved_;
};

TEST_F(JobWorkspaceReport, GitStateOfTheWorkspace) {
  const std::string ws = t_.dir.file("ws");
  fs::create_directories(ws);
  git(ws, {"init", "-q"});
  // Four commits against a limit of three, so the oldest has to drop out. The file content changes
  // each time because git refuses a commit with nothing to record.
  for (int i = 1; i <= 4; ++i) {
    testsupport::write_file(ws + "/f.txt", std::to_string(i));
    git(ws, {"add", "-A"});
    git(ws, {"commit", "-q", "-m", "commit " + std::to_string(i)});
  }
  // The expected log is read from git, as the abbreviated commit hashes differ from run to run.
  const std::string log = git(ws, {"log", "--oneline", "-n", "3"});
  EXPECT_EQ(report(ws),
            "Job workspace: job\nRun: r1\nPath: " + ws + "\nGit status:\nclean\nRecent commits:\n" + log);
  // Makes sure the log used as the expected value is itself the right stretch: the newest commit
  // is in it and the first is not.
  EXPECT_NE(log.find("commit 4"), std::string::npos);
  EXPECT_EQ(log.find("commit 1"), std::string::npos);

  // git_stdout trims its output, so the first short-status line loses its leading blank.
  testsupport::write_file(ws + "/f.txt", "changed");
  testsupport::write_file(ws + "/new.txt", "n");
  // The log part is the same as before, since neither change was committed.
  EXPECT_EQ(report(ws), "Job workspace: job\nRun: r1\nPath: " + ws +
                            "\nGit status:\nM f.txt\n?? new.txt\nRecent commits:\n" + log);
}

TEST_F(JobWorkspaceReport, EmptyRepositoryAndNonRepository) {
  const std::string fresh = t_.dir.file("fresh");
  fs::create_directories(fresh);
  git(fresh, {"init", "-q"});
  // With no commits yet, git log fails. What git_stdout makes of that is taken as it comes, and
  // the expected text below follows it: the placeholder if it is empty, otherwise the text itself.
  const std::string no_commits = git(fresh, {"log", "--oneline", "-n", "3"});
  EXPECT_EQ(report(fresh), "Job workspace: job\nRun: r1\nPath: " + fresh +
                               "\nGit status:\nclean\nRecent commits:\n" +
                               (no_commits.empty() ? std::string("(no commits)") : no_commits));

  // A directory without git init, to see what the report shows when git itself fails.
  const std::string plain = t_.dir.file("plain");
  fs::create_directories(plain);
  const std::string text = report(plain);
  // A failed command must not read as a tree without changes or a history without commits; the
  // message from git has to appear instead.
  EXPECT_EQ(text.find("clean"), std::string::npos) << text;
  EXPECT_EQ(text.find("(no commits)"), std::string::npos) << text;
  EXPECT_NE(text.find("not a git repository"), std::string::npos) << text;

  job::JobDefinition d;
  d.id = "job";
  // The workspace directory is left unset, which leads to the unavailable text.
  job::JobRun r;
  r.id = "r1";
  EXPECT_EQ(block_on(job::render_run_workspace_status(d, r)), "Job workspace: unavailable for `job` (`r1`).");
}

TEST_F(JobWorkspaceReport, CommandReplyResolvesTheTarget) {
  t_.definition("job");
  t_.run("r1", "job", RunStatus::Running);
  // The run has no workspace directory, so the text is short, but it names r1 and so proves that
  // the job id led to its run.
  EXPECT_EQ(block_on(job::render_job_workspace_command_reply(store(), "job", std::nullopt)),
            std::optional<std::string>("Job workspace: unavailable for `job` (`r1`)."));
  // An unknown id gives none, as with the status reply.
  EXPECT_EQ(block_on(job::render_job_workspace_command_reply(store(), "zz", std::nullopt)), std::nullopt);
}

}  // namespace
