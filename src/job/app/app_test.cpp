/*
 * Runs the job application service on a real store in a temporary home and checks both what it
 * returns and what the store then holds. The fixture builds the service with a fixed id seed and a
 * clock that moves on by one at each reading, so that ids and times can be predicted. Tests make
 * proposals by hand or by planning, then confirm, launch, resume, reject or import them. Scripted
 * executors stand in for the model, and a recording starter or a small shell script stands in for
 * the real start of a run. The fixture must save the environment before changing it, and load the
 * service before a test uses it.
 */
#include "job/app/app.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "job/memory/service.hpp"
#include "job/test_env.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::block_on;
using platform::json::parse;
using platform::json::write;

// Answers every analysis request with a short report naming its step, recording the prompts.
struct ScriptedAnalysis {
  // Holds step prompts only, since the adaptation judgments return before they are recorded; a
  // size of 1 therefore means one real analysis request.
  std::vector<std::string> prompts;
  // The executor keeps a pointer to this object, which must outlive the runs that use it. The
  // lambda is a plain function that calls a static coroutine, so the pointer and the request live
  // in the coroutine's own frame and not in a lambda object that may be gone when the task
  // resumes.
  job::AnalysisExecutor executor() {
    return {[this](job::AnalysisRequest request) { return answer(this, std::move(request)); }};
  }
  static platform::Task<job::AnalysisOutcome> answer(ScriptedAnalysis* self, job::AnalysisRequest request) {
    // The adaptive judgment of a prose answer: "completed" lets it stand.
    if (request.preferred_skills == std::vector<std::string>{"analysis-adaptation"})
      co_return job::AnalysisExecution{.model = "scripted", .content = R"({"verdict":"completed"})"};
    self->prompts.push_back(request.prompt);
    co_return job::AnalysisExecution{.model = "scripted", .content = "Report for " + request.step_id};
  }
  // A fixed answer that needs no object, for an executor that does its own work first and then
  // merely has to return a task.
  static platform::Task<job::AnalysisOutcome> done() {
    co_return job::AnalysisExecution{.model = "scripted", .content = "done"};
  }
};

// A real store under a temporary HOME (git identity, GIT_CONFIG_NOSYSTEM, CI cleared), a fixed clock and
// seed.
class JobApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The save comes before the lines below overwrite these variables; later it would keep the
    // temporary values and leak them into the following tests.
    saved_env_.save({"HOME", "GIT_CONFIG_NOSYSTEM", "CI", "TARNWICK_EXECUTABLE"});
    jobtest::use_git_home(home);
    fs::create_directories(cwd);
    ::unsetenv("CI");
    ::unsetenv("TARNWICK_EXECUTABLE");
    auto workspace = block_on(workspace::WorkspaceRuntime::create(home, cwd));
    // The seed and the clock are read through the fixture at each call, so a test can change
    // either after the service is built. `clock++` hands out the current value and then advances:
    // readings go 1000, 1001, 1002, which makes a later timestamp strictly greater than an earlier
    // one.
    app = std::make_unique<job::GatewayJobApp>(
        jobs_root(), cwd, home, workspace, [this] { return seed; }, [this] { return clock++; });
    block_on(app->load());
  }
  // The service is destroyed while the environment still names the temporary home; the old values
  // come back after that.
  void TearDown() override {
    app.reset();
    saved_env_.restore();
  }
  // The root is derived from the home through the layout library and not written out. The detached
  // launch test relies on this being the same root the service derives from its home for the input
  // files.
  std::string jobs_root() const {
    return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(home),
                                               "tarnwick", "jobs");
  }
  // This is the service's own store object and not a second one over the same directory, so a
  // record saved here is seen by the service without another load.
  job::SystemStore& store() { return app->state.runtime.store; }

  // Leaves the status at its default, Draft, and sets no steps; compiling such a proposal gives a
  // workflow with the single step "execute".
  static job::JobProposal draft(std::string id) {
    job::JobProposal p;
    p.id = std::move(id);
    p.title = "Count the words";
    p.request_text = "Count the words of the notes";
    return p;
  }
  // A run starter that records its input and refuses with `refusal`, or creates the Pending run
  // "run-started".
  job::RunStarter recording_starter(const std::optional<std::string>& refusal = {}) {
    return [this, refusal](std::string definition_id, std::optional<json::value> input) {
      return start(this, refusal, std::move(definition_id), std::move(input));
    };
  }
  // The coroutine takes its arguments by value so that they survive suspension; the starter's own
  // captures need not live that long.
  static platform::Task<job::OrText<job::JobRun>> start(JobApp* self, std::optional<std::string> refusal,
                                                        std::string definition_id,
                                                        std::optional<json::value> input) {
    // Recorded before the refusal is considered, so a refused start counts in `started_with` too.
    self->started_with.emplace_back(definition_id, input);
    if (refusal) co_return job::OrText<job::JobRun>::refused(*refusal);
    co_return co_await self->app->state.runtime.trigger_definition(
        "run-started", definition_id, job::TriggerSource::manual(), self->app->now());
  }

  // Must stay the first member: `home` and `cwd` are initialised from it, and members are
  // destroyed in reverse order, so the directory object outlives the service working in it.
  testsupport::TempDir dir;
  std::string home = dir.file("home");
  std::string cwd = dir.file("work");
  // Id suffixes drop the separators, lower the case and keep six characters, so this seed gives
  // "a1b2c3" and its "D4" is cut off.
  std::string seed = "A1-B2_C3-D4";
  job::JobTime clock = 1000;
  std::unique_ptr<job::GatewayJobApp> app;
  std::vector<std::pair<std::string, std::optional<json::value>>> started_with;

 private:
  jobtest::SavedEnvironment saved_env_;
};

// Walks one proposal through a refusal by status, a refusal by the starter and a success. The
// order matters, because the last confirmation has to work over the records the failed one left
// behind.
TEST_F(JobApp, ConfirmationRefusalsAndAFailingStarter) {
  auto confirmed = draft("p1");
  confirmed.status = job::JobProposalStatus::Confirmed;
  auto refused = block_on(app->confirm_proposal(confirmed, "p1", recording_starter()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text(), "Proposal p1 is already \"Confirmed\"");
  // The status check comes before compiling and saving, so a refused proposal leaves no definition
  // and never reaches the starter.
  EXPECT_TRUE(store().list_definitions().empty());
  EXPECT_TRUE(started_with.empty());

  auto p = draft("p1");
  p.profile_metadata = parse(R"({"job_intake":{"files":["a"]}})");
  block_on(store().save_job_proposal(p));
  auto failed = block_on(app->confirm_proposal(p, "p1", recording_starter("no room")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.text(), "no room");
  // The definition and the workflow are saved before the starter runs, because a run needs them;
  // its refusal does not take them back. The proposal itself is marked Confirmed only after a
  // successful start, so it is still a Draft and can be confirmed again.
  EXPECT_TRUE(store().get_definition("job.proposal.p1"));
  EXPECT_TRUE(store().get_workflow("workflow.proposal.p1"));
  EXPECT_EQ(store().get_job_proposal("p1")->status, job::JobProposalStatus::Draft);
  ASSERT_EQ(started_with.size(), 1U);
  EXPECT_EQ(started_with[0].first, "job.proposal.p1");
  // The run's input is the value under "job_intake" alone, not the whole profile metadata.
  EXPECT_EQ(write(*started_with[0].second), R"({"files":["a"]})");

  auto ok = block_on(app->confirm_proposal(p, "p1", recording_starter()));
  ASSERT_TRUE(ok.ok()) << ok.text();
  EXPECT_EQ(ok.value().run.id, "run-started");
  EXPECT_EQ(store().list_definitions().size(), 1U);  // confirming again replaced the same records
  EXPECT_EQ(store().workflows.size(), 1U);
  auto stored = *store().get_job_proposal("p1");
  EXPECT_EQ(stored.status, job::JobProposalStatus::Confirmed);
  EXPECT_EQ(stored.job_id, "job.proposal.p1");
  EXPECT_EQ(stored.workflow_id, "workflow.proposal.p1");
  EXPECT_EQ(stored.last_run_id, "run-started");
  // The draft named no family; the confirmed record carries the one filled in on the way.
  EXPECT_EQ(stored.suggested_family, "generic");
  EXPECT_GT(stored.updated_at,
            store().get_definition("job.proposal.p1")->updated_at);  // read after the start
  EXPECT_TRUE(store().chat_bindings.empty());

  auto no_intake = draft("p2");
  // Metadata that is an array has no "job_intake" member. It must count as no input, which the
  // last check of this test reads from the recorded start.
  no_intake.profile_metadata = json::array{};
  ASSERT_TRUE(block_on(app->confirm_proposal(no_intake, "p2", recording_starter("x"))).text() == "x");
  EXPECT_FALSE(started_with.back().second);
}

// Takes the whole path from a draft to a finished run in this process, with the scripted executor
// in place of the model.
TEST_F(JobApp, ConfirmAndExecuteRunsTheCompiledWorkflowToSucceeded) {
  ScriptedAnalysis analysis;
  auto p = draft("p1");
  auto result = block_on(app->confirm_proposal_and_execute(p, "p1", std::nullopt, analysis.executor()));
  ASSERT_TRUE(result.ok()) << result.text();
  const auto& run = result.value().run;
  EXPECT_EQ(run.status, job::RunStatus::Succeeded) << run.error.value_or("");
  EXPECT_EQ(run.job_id, "job.proposal.p1");
  ASSERT_EQ(analysis.prompts.size(), 1U);
  // The proposal has no steps of its own, so the request text has to reach the model through the
  // prompt of the compiled "execute" step.
  EXPECT_NE(analysis.prompts[0].find("Count the words of the notes"), std::string::npos);
  auto steps = store().list_step_runs(run.id);
  ASSERT_EQ(steps.size(), 1U);
  EXPECT_EQ(steps[0].step_id, "execute");
  EXPECT_EQ(store().get_job_proposal("p1")->last_run_id, run.id);

  // The job has no active run any more, so executing it again makes a second run.
  auto again =
      block_on(app->execute_definition("job.proposal.p1", std::nullopt, std::nullopt, analysis.executor()));
  ASSERT_TRUE(again.ok());
  // Both ids come from the same seed, so when their timestamps fall in the same second only the
  // appended counter keeps them apart.
  EXPECT_NE(again.value().id, run.id);
  // No executor is passed because the refusal comes before any step could ask for one.
  auto unknown = block_on(app->execute_definition("job.none", std::nullopt));
  EXPECT_EQ(unknown.text(), "Unknown job definition: job.none");
}

TEST_F(JobApp, RunIdsAreReadableAndUniqueAlsoPastAThousandInOneStamp) {
  EXPECT_TRUE(std::regex_match(app->next_run_id(), std::regex(R"(run-\d{8}-\d{6}-a1b2c3)")));
  struct Case {
    std::string seed, suffix;
  };
  // The first seed shows the clean-up and the cut at six characters, "--!!" has no letter or digit
  // and falls back to "job", and "Ab" is shorter than six and is used without padding.
  for (const auto& c : {Case{"A1-B2_C3-D4", "a1b2c3"}, Case{"--!!", "job"}, Case{"Ab", "ab"}})
    EXPECT_TRUE(job::human_readable_run_id(5, c.seed).ends_with("-" + c.suffix)) << c.seed;

  clock = 77;
  auto base = job::human_readable_run_id(77, seed);
  std::set<std::string> ids;
  for (int i = 0; i < 1005; ++i) {
    clock = 77;  // every id stamped in the same instant
    auto id = app->next_run_id();
    EXPECT_TRUE(ids.insert(id).second) << id;
    job::JobRun run;
    run.id = id;
    run.job_id = "j";
    // `next_run_id` looks for taken ids in the loaded store, so each id has to be entered there
    // before the next is asked for; otherwise the same id would come back. Setting the map entry
    // directly avoids a thousand saves.
    store().runs.set(id, run);
  }
  // 1005 ids are the plain form and the counters 1 to 1004. The check at 999 and the one at 1004
  // show that counting goes on past three digits.
  EXPECT_TRUE(ids.contains(base));
  EXPECT_TRUE(ids.contains(base + "-999"));
  EXPECT_TRUE(ids.contains(base + "-1004"));
}

// The processes whose parent is this test process (a zombie among them, too).
std::vector<std::string> children_of_this_process() {
  std::vector<std::string> children;
  std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and the opening of its file, and /proc also has
    // entries that are not processes; both are skipped here because no line can be read.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last ")". For "12 (a b) S 7 ..." the text from `close + 2` is "S
    // 7 ...", which gives state S and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // The state is part of the entry, so a child that turned into a zombie also makes the lists
    // differ.
    if (ppid == self) children.push_back(entry.path().filename().string() + " " + state);
  }
  return children;
}

// The shell creates the file by its redirection before printf has filled it, so existence alone is
// not enough and a short pause follows. If the file never appears, the returned "(missing)" makes
// the caller's comparison fail with a readable text and not with a read error.
std::string wait_for_file(const std::string& path) {
  testsupport::wait_until([&] { return fs::exists(path); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::exists(path) ? testsupport::read_file(path) : "(missing)";
}

// Uses a real process start, with a script that writes its arguments one to a line, to check the
// command line, the input file and that the launcher keeps no child.
TEST_F(JobApp, DetachedLaunchStartsTheConfiguredExecutableWithTheRunArguments) {
  auto compiled = app->compile_proposal(draft("p1"));
  block_on(store().save_definition(compiled.definition));
  block_on(store().save_workflow(compiled.workflow));
  // The space in the name shows that the path is passed on whole and not split by a shell. The
  // blanks put around it in the environment variable below must be trimmed away.
  std::string fake = dir.file("fake bin");
  std::string recorded = dir.file("argv.txt");
  testsupport::write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded + "'\n", 0755);
  ::setenv("TARNWICK_EXECUTABLE", ("  " + fake + "\n").c_str(), 1);
  // Taken before the launch because the test process may already have children; the checks below
  // compare with this list and do not expect an empty one.
  auto children_before = children_of_this_process();

  auto launched = block_on(app->launch_definition_detached(compiled.definition.id, parse(R"({"k":[1,2]})"),
                                                           job::default_detached_run_spawner));
  ASSERT_TRUE(launched.ok()) << launched.text();
  const auto& run = launched.value();
  // The script never executes the run, so the stored record is still as the launch created it.
  EXPECT_EQ(run.status, job::RunStatus::Pending);
  auto input_path = job::detached_run_input_path(home, run.id);
  EXPECT_EQ(input_path, jobs_root() + "/detached-inputs/" + run.id + ".json");
  EXPECT_EQ(wait_for_file(recorded), "proposal\nrun\n" + run.id + "\n--home\n" + home + "\n--cwd\n" + cwd +
                                         "\n--initial-input-file\n" + input_path + "\n");
  EXPECT_EQ(testsupport::read_file(input_path), R"({"k":[1,2]})");
  EXPECT_EQ(children_of_this_process(), children_before);  // nothing left to reap

  // A job with an active run refuses another, and the first run is still Pending; it has to be
  // ended before the same definition can be launched again.
  block_on(app->state.runtime.finish_run_with_status(run.id, job::RunStatus::Cancelled, app->now()));
  // With the old file left in place, the wait below would return at once with the arguments of the
  // first launch.
  fs::remove(recorded);
  auto plain = block_on(app->launch_definition_detached(compiled.definition.id, std::nullopt,
                                                        job::default_detached_run_spawner));
  ASSERT_TRUE(plain.ok()) << plain.text();
  EXPECT_EQ(wait_for_file(recorded),
            "proposal\nrun\n" + plain.value().id + "\n--home\n" + home + "\n--cwd\n" + cwd + "\n");
  EXPECT_FALSE(fs::exists(job::detached_run_input_path(home, plain.value().id)));
  EXPECT_EQ(children_of_this_process(), children_before);
}

// The input of a detached run is written before the run is stored: when it cannot be written, no run is
// left for another process to start without it; when the run cannot be created, the input goes again.
TEST_F(JobApp, DetachedLaunchStoresNoRunWithoutItsInput) {
  auto compiled = app->compile_proposal(draft("p1"));
  block_on(store().save_definition(compiled.definition));
  block_on(store().save_workflow(compiled.workflow));
  ::setenv("TARNWICK_EXECUTABLE", "/bin/true", 1);
  const std::string inputs = job::detached_run_input_dir(home);
  // The obstacle below is written straight into the jobs root, which has to exist for that.
  fs::create_directories(fs::path(inputs).parent_path());
  testsupport::write_file(inputs, "");  // a file where the directory belongs
  auto refused = block_on(app->launch_definition_detached(compiled.definition.id, parse(R"({"k":1})"),
                                                          job::default_detached_run_spawner));
  ASSERT_FALSE(refused.ok());
  // Only the start of the text is compared, because the run id follows it.
  EXPECT_TRUE(refused.text().starts_with("Failed to persist detached initial input for run "))
      << refused.text();
  EXPECT_TRUE(store().list_runs().empty());
  // A missing runs directory is as good as an empty one; what must not exist is an entry for the
  // refused run.
  EXPECT_FALSE(fs::exists(store().runs_dir()) && !fs::is_empty(store().runs_dir()));

  // With the obstacle gone, the launch can create the directory and write its input, and then
  // meets the unknown definition.
  fs::remove(inputs);
  auto unknown = block_on(
      app->launch_definition_detached("job.none", parse(R"({"k":1})"), job::default_detached_run_spawner));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.text(), "Unknown job definition: job.none");
  // `is_empty` raises when the directory does not exist, so this also shows that the directory was
  // made before the creation was refused.
  EXPECT_TRUE(fs::is_empty(inputs)) << "the input of a run never created stays";
}

TEST_F(JobApp, DetachedLaunchRefusesSourceTreeRuntimesAndMissingPrograms) {
  auto compiled = app->compile_proposal(draft("p1"));
  block_on(store().save_definition(compiled.definition));
  block_on(store().save_workflow(compiled.workflow));
  // The last path component is compared in lower case, so "ROZA.exe" matches "roza.exe" and is
  // refused before a run is stored.
  auto refused = block_on(app->launch_definition_detached(
      compiled.definition.id, std::nullopt, job::default_detached_run_spawner, "/opt/x/ROZA.exe"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.text(),
      "Detached proposal launch requires a Tarnwick application executable, but the current runtime is "
      "/opt/x/ROZA.exe. Use --inline for source-tree execution or set TARNWICK_EXECUTABLE to an installed "
      "Tarnwick binary.");
  EXPECT_TRUE(store().list_runs().empty());
  // The whole component has to match: "tcc-wrapper" merely begins with a refused name and is
  // accepted, while "TCC" differs in case alone and is not.
  EXPECT_TRUE(job::detached_run_executable_supported("/x/tcc-wrapper"));
  EXPECT_FALSE(job::detached_run_executable_supported("/x/TCC"));
  // A configured value of blanks counts as not set, so the program's own path is used.
  EXPECT_EQ(job::detached_run_executable_candidate(std::string(" \t"), "/self"), "/self");

  // A program that cannot be started is raised; the run it was for stays Pending.
  EXPECT_THROW(
      block_on(app->launch_definition_detached(compiled.definition.id, std::nullopt,
                                               job::default_detached_run_spawner, dir.file("missing"))),
      platform::OsError);
  // The run is stored before the program is started, since the child has to find it; a failed
  // start therefore leaves it behind. It is also the only one, as the earlier refusal stored none.
  ASSERT_EQ(store().list_runs().size(), 1U);
  EXPECT_EQ(store().list_runs()[0].status, job::RunStatus::Pending);
}

// Goes through the ways a stored run can lack its definition, in the order of the checks: no
// matching proposal, a match that is not confirmed, a confirmed match that compiles to another
// job, and one that fits.
TEST_F(JobApp, ExistingRunsRebuildTheirDefinitionFromTheConfirmedProposal) {
  ScriptedAnalysis analysis;
  EXPECT_EQ(block_on(app->execute_existing_run("nope", std::nullopt)).text(), "Unknown job run: nope");

  // Saves the run directly, past the normal creation, which would refuse a job without a
  // definition.
  auto save_run = [&](std::string id, std::string job_id) {
    job::JobRun run;
    run.id = std::move(id);
    run.job_id = std::move(job_id);
    block_on(store().save_run(run));
  };
  save_run("r-lost", "job.proposal.lost");
  EXPECT_EQ(block_on(app->execute_existing_run("r-lost", std::nullopt)).text(),
            "Missing job definition: job.proposal.lost; no confirmed proposal found for run r-lost");

  auto pending = draft("p-draft");
  pending.job_id = "job.proposal.p-draft";
  block_on(store().save_job_proposal(pending));
  save_run("r-draft", "job.proposal.p-draft");
  EXPECT_EQ(block_on(app->execute_existing_run("r-draft", std::nullopt)).text(),
            "Missing job definition: job.proposal.p-draft; proposal p-draft is not confirmed");

  auto other = draft("p-other");
  other.status = job::JobProposalStatus::Confirmed;
  // The match is made through the last run id, because the job ids differ. Recompiling gives
  // "job.proposal.p-other" while the run wants "job.renamed", so the rebuilt definition must not
  // be saved under either name.
  other.last_run_id = "r-other";
  block_on(store().save_job_proposal(other));
  save_run("r-other", "job.renamed");
  EXPECT_EQ(
      block_on(app->execute_existing_run("r-other", std::nullopt)).text(),
      "Missing job definition: job.renamed; confirmed proposal p-other recompiles to job.proposal.p-other");
  EXPECT_FALSE(store().get_definition("job.proposal.p-other"));

  auto confirmed = draft("p-ok");
  confirmed.status = job::JobProposalStatus::Confirmed;
  confirmed.job_id = "job.proposal.p-ok";
  block_on(store().save_job_proposal(confirmed));
  save_run("r-ok", "job.proposal.p-ok");
  auto executed =
      block_on(app->execute_existing_run("r-ok", parse(R"({"a":1})"), std::nullopt, analysis.executor()));
  ASSERT_TRUE(executed.ok()) << executed.text();
  EXPECT_EQ(executed.value().status, job::RunStatus::Succeeded) << executed.value().error.value_or("");
  // The rebuilt records are stored and not merely used for this execution, so a later run of the
  // job finds them.
  EXPECT_TRUE(store().get_definition("job.proposal.p-ok"));
  EXPECT_TRUE(store().get_workflow("workflow.proposal.p-ok"));
  EXPECT_EQ(analysis.prompts.size(), 1U);
}

TEST_F(JobApp, ACancelMarkedInTheStoredRunStopsItBeforeItsNextStep) {
  ScriptedAnalysis analysis;
  auto p = draft("p1");
  job::JobProposalStep first;
  first.id = "first";
  first.title = "First";
  first.prompt = "one";
  first.kind = "job.analysis";
  first.metadata = json::object();
  auto second = first;
  second.id = "second";
  p.steps = {first, second};
  auto compiled = app->compile_proposal(p);
  block_on(store().save_definition(compiled.definition));
  block_on(store().save_workflow(compiled.workflow));
  // The first step's executor marks the run Cancelled the way another process would: in its meta.json only.
  job::AnalysisExecutor cancelling{[this](const job::AnalysisRequest& request) {
    // The service's loaded store still has the run as active; the change is in the file alone. The
    // run can stop only because its stored status is read again before the next step.
    auto meta = store().run_meta_file(request.run_id);
    auto record = parse(testsupport::read_file(meta));
    record.as_object()["status"] = "Cancelled";
    testsupport::write_file(meta, write(record));
    // The first step itself still ends well, so the Cancelled status below comes from the mark in
    // the file and not from a failed step.
    return ScriptedAnalysis::done();
  }};
  auto run =
      block_on(app->execute_definition(compiled.definition.id, std::nullopt, std::nullopt, cancelling));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.value().status, job::RunStatus::Cancelled);
  // The cancel is noticed before the second step begins, so no record of that step exists.
  EXPECT_FALSE(store().get_step_run(run.value().id, "second"));
}

TEST_F(JobApp, PacketImportStoresTheDraftWithTheProfileAndThePacketMetadata) {
  // The packet asks for "deck", which is this profile's family and not its name "slides", so the
  // lookup has to match by family as well.
  testsupport::write_file(
      cwd + "/tarnwick.jobs.json",
      R"({"jobs":{"profiles":{"slides":{"family":"deck","tags":["from-profile"],"metadata":{"output_contract":"p"},)"
      R"("steps":[{"id":"draft","title":"Draft","kind":"job.analysis","prompt_template":"Draft ${request}"}]}}}})");
  std::string packet = cwd + "/p.json";
  testsupport::write_file(
      packet, R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
              R"("context_pages":["wiki/a.md"],"skill_paths":["skills/deck/SKILL.md"],"tags":"t1"})");
  auto imported = block_on(app->import_external_proposal_packet_file(packet));
  ASSERT_TRUE(imported.ok()) << imported.text();
  const auto& p = imported.value().proposal;
  EXPECT_FALSE(imported.value().confirmation);
  EXPECT_EQ(p.status, job::JobProposalStatus::Draft);
  EXPECT_EQ(p.title, "Build the deck");   // no title: the compact request
  EXPECT_EQ(p.suggested_family, "deck");  // matched by family, applied with its step template
  EXPECT_EQ(p.profile_id, "slides");
  ASSERT_EQ(p.steps.size(), 1U);
  EXPECT_EQ(p.steps[0].prompt, "Draft Build the deck");
  EXPECT_EQ(p.steps[0].metadata.at("output_contract"), "slides.pdf");
  ASSERT_GE(p.tags.size(), 3U);
  // The tags inferred from the request come first and their number is not fixed here, so the last
  // three are compared: the packet's profile name, the packet's own tag, given as a plain string,
  // and the profile's tag.
  EXPECT_EQ((std::vector<std::string>(p.tags.end() - 3, p.tags.end())),
            (std::vector<std::string>{"deck", "t1", "from-profile"}));
  const auto& metadata = p.profile_metadata.as_object();
  EXPECT_EQ(metadata.at("external_packet").at("schema"), "tarnwick.external_proposal_packet.v1");
  EXPECT_EQ(metadata.at("job_intake").at("requested_output_format"), "slides.pdf");
  EXPECT_EQ(metadata.at("output_contract"), "slides.pdf");  // the packet's text wins over the profile's
  // Key order is kept in the object, so the position of a member is part of the result and is
  // checked along with its value.
  EXPECT_EQ((metadata.end() - 1)->key(), "output_contract");
  EXPECT_EQ(*store().get_job_proposal(p.id), p);

  testsupport::write_file(packet, R"({"request_text":"x","profile":"nope","output_contract":"a",)"
                                  R"("context_pages":["a"],"skill_paths":["s"]})");
  auto unknown = block_on(app->import_external_proposal_packet_file(packet));
  EXPECT_EQ(unknown.text(), "Unknown external proposal profile: nope. Configure it in " +
                                app->workspace_root() + "/tarnwick.jobs.json before import.");
  // The profile is looked up before anything is stored, so the draft of the first import is still
  // the only one.
  EXPECT_EQ(store().list_job_proposals().size(), 1U);
}

TEST_F(JobApp, PacketImportsOfOneSecondNeverShareAProposalId) {
  testsupport::write_file(
      cwd + "/tarnwick.jobs.json",
      R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
      R"({"id":"draft","title":"Draft","kind":"job.analysis","prompt_template":"${request}"}]}}}})");
  // One workspace, one seed, one instant: every id is made from the same five words, time and suffix.
  auto workspace = block_on(workspace::WorkspaceRuntime::create(home, cwd));
  // A service of its own with a clock that stands still; the fixture's clock advances at each
  // reading and would in time reach another second.
  job::GatewayJobApp same_second(
      jobs_root(), cwd, home, workspace, [this] { return seed; }, [] { return job::JobTime{1000}; });
  block_on(same_second.load());
  // Each import counts on past every draft before it, so the sanitizer build imports fewer: a thousand took
  // it near five minutes on a machine loaded at three times its cores.
  constexpr int kImports = testsupport::kAddressSanitizer ? 300 : 1000;
  std::set<std::string> ids;
  for (int i = 0; i < kImports; ++i) {
    std::string packet = cwd + "/p.json";
    // The changing number comes after the fifth word of the request and so never gets into the
    // slug: the requests differ while their ids would be equal without a counter.
    testsupport::write_file(packet, R"({"request_text":"Build the deck for the board, part )" +
                                        std::to_string(i) +
                                        R"(","profile":"deck","output_contract":"slides.pdf",)"
                                        R"("context_pages":["wiki/a.md"],"skill_paths":["skills/s.md"]})");
    auto imported = block_on(same_second.import_external_proposal_packet_file(packet));
    ASSERT_TRUE(imported.ok()) << imported.text();
    ids.insert(imported.value().proposal.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kImports));
  // The first keeps the plain form; the others count on from it.
  const std::string first = *std::min_element(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
    return a.size() < b.size() || (a.size() == b.size() && a < b);
  });
  EXPECT_TRUE(ids.contains(first + "-1"));
  EXPECT_TRUE(ids.contains(first + "-" + std::to_string(kImports - 1)));
  // What the file holds: a store loaded afresh finds every draft.
  job::SystemStore reloaded(jobs_root());
  block_on(reloaded.load());
  EXPECT_EQ(reloaded.list_job_proposals().size(), static_cast<std::size_t>(kImports));
}

TEST_F(JobApp, RejectionStoresWhateverTheStatusAndRevisionRefusesNonDrafts) {
  auto p = draft("p1");
  p.status = job::JobProposalStatus::Confirmed;
  p.job_id = "job.proposal.p1";
  p.workflow_id = "workflow.proposal.p1";
  // The first reading returns the value set here and then advances, so a stored time of exactly
  // 500 shows that it was taken from the clock at the rejection.
  clock = 500;
  block_on(app->reject_proposal(p));
  auto stored = *store().get_job_proposal("p1");
  EXPECT_EQ(stored.status, job::JobProposalStatus::Rejected);
  EXPECT_EQ(stored.job_id, "job.proposal.p1");
  EXPECT_EQ(stored.workflow_id, "workflow.proposal.p1");
  EXPECT_EQ(stored.updated_at, 500);

  // The reference is whatever the user called the proposal and is repeated as given; the
  // proposal's id does not appear in the refusal.
  auto refused = block_on(app->revise_draft_proposal(stored, "the reply", "more detail"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.text(), "Proposal the reply is already \"Rejected\"");
  EXPECT_EQ(*store().get_job_proposal("p1"), stored);
}

TEST_F(JobApp, PlanningWithoutAModelFallsBackToADraftWithTheReadableId) {
  // No model is configured in the temporary home, so the planner's call fails and the generic draft stands.
  job::ChatTarget chat;
  chat.channel_id = "chat-1";
  chat.thread_id = "t-1";
  auto p = block_on(app->plan_proposal("Summarise the weekly logs", std::nullopt, chat));
  EXPECT_EQ(p.status, job::JobProposalStatus::Draft);
  EXPECT_TRUE(std::regex_match(p.id, std::regex(R"(\d{8}-\d{6}-summarise-the-weekly-logs-a1b2c3)"))) << p.id;
  EXPECT_EQ(p.channel_id, "chat-1");
  EXPECT_EQ(p.thread_id, "t-1");
  EXPECT_FALSE(p.steps.empty());
  EXPECT_FALSE(store().get_job_proposal(p.id));  // planning stores nothing

  auto e2e = block_on(app->plan_e2e_proposal("Summarise the weekly logs"));
  EXPECT_EQ(e2e.profile_metadata.at("proposal_mode"), "e2e");
}

TEST(JobAppResume, InitialInputMerge) {
  struct Case {
    std::optional<std::string> previous;
    std::string reply, merged;
  };
  // Members are merged at the top level and the reply wins: "b" becomes 3 while "a" stays 1. A
  // previous value that is not an object cannot be merged and is wrapped beside the reply, and
  // with no previous value the reply is used as it is, even an array.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      {R"("text")", R"({"c":4})", R"({"previous_initial_input":"text","resume_input":{"c":4}})"},
      {R"([1])", R"({"c":4})", R"({"previous_initial_input":[1],"resume_input":{"c":4}})"},
      {std::nullopt, "[7]", "[7]"},
  };
  for (const auto& c : cases) {
    std::optional<json::value> previous;
    if (c.previous) previous = parse(*c.previous);
    EXPECT_EQ(write(job::merge_initial_input_for_resume(previous, parse(c.reply))), c.merged);
  }
  job::JobProposal p;
  job::JobRun run;
  run.id = "r";
  run.job_id = "j";
  // A proposal without a job id or a last run id matches no run; missing ids must not count as
  // equal.
  EXPECT_FALSE(job::proposal_matches_run(p, run));
  p.job_id = "j";
  EXPECT_TRUE(job::proposal_matches_run(p, run));
  p.job_id = "x";
  p.last_run_id = "r";
  // The last run id is enough on its own, even though the job id now names another job.
  EXPECT_TRUE(job::proposal_matches_run(p, run));
}

TEST_F(JobApp, PlanningContextPutsTheWorkspaceFirstAndChatScopedMemoriesAhead) {
  job::MemoryService memories(store());
  auto remember = [&](const std::string& id, std::optional<std::string> channel) {
    job::MemoryWriteRequest request;
    request.kind = "fact";
    request.title = "Deploy note " + id;
    request.content = "deploy staging with care";
    request.workspace = app->workspace_root();
    request.channel_id = std::move(channel);
    block_on(memories.remember(request, id, 5));
  };
  // The two memories have the same content, workspace and time and the wider one is stored first,
  // so the chat scope has to be what puts "m-chat" ahead.
  remember("m-wide", std::nullopt);
  remember("m-chat", "chat-1");
  job::ChatTarget chat;
  chat.channel_id = "chat-1";
  auto context = block_on(app->planning_memory_context("deploy staging", app->workspace_root(), chat));
  const auto& prompt = app->workspace->snapshot().prompt_context;
  // An empty prompt context would make the prefix check below say nothing about the workspace
  // coming first.
  ASSERT_FALSE(prompt.empty());
  // `rfind` with position 0 tests for a prefix: the context has to begin with the workspace text,
  // a blank line and then the chat's memory.
  EXPECT_EQ(context.rfind(prompt + "\n\nRelevant long-term memory:\n- [m-chat]", 0), 0U) << context;
  EXPECT_NE(context.find("- [m-wide]"), std::string::npos);
  // Both memories belong to the first workspace, so planning for another root must leave out the
  // whole section, heading included.
  auto other_workspace = block_on(app->planning_memory_context("deploy staging", dir.file("elsewhere"), {}));
  EXPECT_EQ(other_workspace.find("Relevant long-term memory"), std::string::npos);
}

}  // namespace
