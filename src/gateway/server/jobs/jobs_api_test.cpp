// The jobs API's pure pieces, and job runs in the built `tarnwick gateway start` on port 0 under a temporary
// HOME: definitions, runs, run control and the job run UI stream over curl and RPC frames, with a loopback
// fake model provider answering the analysis steps and a 30 ms gateway tick.
#include "gateway/server/jobs/jobs_api.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "job/analysis/config.hpp"
#include "job/memory/service.hpp"
#include "job/paths.hpp"
#include "job/proposal/records.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "job/ui/timeline.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/sse_client.hpp"

// The test bodies are lambda coroutines handed to with_fake_server, which owns and awaits each one while it
// runs, and coroutines take references only to what their awaiting caller keeps alive (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

namespace json = platform::json;
using gateway::protocol::ErrorShape;
using gateway::protocol::RequestFrame;
using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;
using testsupport::GatewayProcess;
using testsupport::TempDir;

// ---- pure pieces ----

RequestFrame frame_with(const std::optional<std::string>& params) {
  RequestFrame frame;
  frame.id = "t";
  frame.method = "jobs.get";
  // Text "null" gives the frame a present JSON null, while an absent optional leaves `params`
  // unset. The cases below depend on that difference: the first is refused as "invalid_params",
  // the second as "missing_params".
  if (params) frame.params = json::parse(*params);
  return frame;
}

// The rows follow the order of the checks: presence of params, then object or not, then the member
// and its type. The last two rows show that a string is neither trimmed nor refused for being
// blank, so "  a " and "" both come back as ids.
TEST(JobsApiParams, IdParamsAreCheckedInOrderAndKeptUnchanged) {
  struct Case {
    std::optional<std::string> params;
    std::string code, message;  // empty code: accepted with `message` as the id
  };
  const Case job_cases[] = {
      {std::nullopt, "missing_params", "Missing job lookup parameters"},
      {"null", "invalid_params", "Job lookup params must be an object with job_id"},
      {R"(["x"])", "invalid_params", "Job lookup params must be an object with job_id"},
      {R"({"job_id":5})", "missing_job_id", "Missing job_id in params"},
      {R"({"id":"a"})", "missing_job_id", "Missing job_id in params"},
      {R"({"job_id":"  a "})", "", "  a "},
      {R"({"job_id":""})", "", ""},
  };
  for (const auto& c : job_cases) {
    // The parser returns either the id or an error. std::get throws when the other alternative is
    // held, so a row with the wrong outcome fails there, before its texts are compared.
    auto got = gateway::server::parse_job_id_param(frame_with(c.params));
    if (c.code.empty()) {
      EXPECT_EQ(std::get<std::string>(got), c.message);
    } else {
      const auto& error = std::get<ErrorShape>(got);
      EXPECT_EQ(error.code, c.code) << c.params.value_or("(none)");
      EXPECT_EQ(error.message, c.message);
    }
  }
  // The run parser applies the same three checks but has its own wording, so the messages are
  // compared here as well as the one code that differs.
  auto run = gateway::server::parse_job_run_id_param(frame_with(R"({"run_id":7})"));
  EXPECT_EQ(std::get<ErrorShape>(run).code, "missing_run_id");
  EXPECT_EQ(std::get<ErrorShape>(run).message, "Missing run_id in params");
  run = gateway::server::parse_job_run_id_param(frame_with(R"("r")"));
  EXPECT_EQ(std::get<ErrorShape>(run).message, "Job run lookup params must be an object with run_id");
  run = gateway::server::parse_job_run_id_param(frame_with(std::nullopt));
  EXPECT_EQ(std::get<ErrorShape>(run).message, "Missing job run lookup parameters");
}

TEST(JobsApiLinkage, MatchesByRunThenJobThenWorkspace) {
  job::JobRun run;
  run.id = "r1";
  run.job_id = "j1";
  run.workspace_dir = "/ws";
  // Each linkage is tried on two runs that differ in the workspace alone, which separates a match
  // by directory from a match by id. With linked_job_run_id "other" and linked_workspace "/ws",
  // the run id misses and the directory decides: true for `run`, false for `bare`.
  job::JobRun bare = run;
  bare.workspace_dir.reset();
  struct Case {
    std::optional<std::string> linkage;
    bool with_workspace, without_workspace;
  };
  // A non-object linkage such as the string "r1" matches nothing, although its text equals the
  // run's id. In the last row the number and the array count as absent members, so no test is left
  // to succeed.
  const Case cases[] = {
      {std::nullopt, false, false},
      {R"("r1")", false, false},
      {R"({"linked_job_run_id":"r1"})", true, true},
      {R"({"linked_job_id":"j1"})", true, true},
      {R"({"linked_job_run_id":"other","linked_workspace":"/ws"})", true, false},
      {R"({"linked_workspace":"/elsewhere"})", false, false},
      {R"({"linked_job_run_id":1,"linked_job_id":["j1"]})", false, false},
  };
  for (const auto& c : cases) {
    // The optional stays empty for the first row, so "no linkage at all" is tested apart from a
    // linkage that is present but names nothing of this run.
    std::optional<boost::json::value> linkage;
    if (c.linkage) linkage = json::parse(*c.linkage);
    EXPECT_EQ(gateway::server::linkage_matches_job_run(run, linkage), c.with_workspace)
        << c.linkage.value_or("(none)");
    EXPECT_EQ(gateway::server::linkage_matches_job_run(bare, linkage), c.without_workspace)
        << c.linkage.value_or("(none)");
  }
  // Two ways of having no linkage: a session whose metadata is an empty object, and a run whose
  // request is an object without a `metadata` member. Both must give an empty optional, not an
  // empty object.
  acp::AcpSession empty;
  empty.metadata = boost::json::object();
  EXPECT_FALSE(gateway::server::session_linkage(empty));
  acp::AcpRun no_metadata;
  no_metadata.request = json::parse(R"({"message":"hi"})");
  EXPECT_FALSE(gateway::server::run_linkage(no_metadata));
}

// The metadata text becomes the session's linkage. Target, key and status are fixed and the
// timestamps keep their defaults, so the link metadata of session "a" can be compared below as one
// exact text, with null for the error and 0 for both times.
acp::AcpSession session(std::string id, const std::string& metadata) {
  acp::AcpSession s;
  s.id = std::move(id);
  s.target_id = "codex";
  s.session_key = "k";
  s.status = "attached";
  s.metadata = json::parse(metadata);
  return s;
}

// A handoff's key is node plus step, with an absent step a value of its own. Links a and b share
// (n1, no step) and form the first handoff; c has (n1, s) and opens the second; d names a job but
// no node and is dropped. Four links therefore give two handoffs.
TEST(JobsApiLinkage, SessionLinksGroupIntoHandoffsByNodeAndStep) {
  std::vector<job::JobUiHandoff> handoffs;
  const auto a = gateway::server::acp_session_remote_link(session("a", R"({"linked_job_node_id":"n1"})"));
  const auto b = gateway::server::acp_session_remote_link(session("b", R"({"linked_job_node_id":"n1"})"));
  const auto c = gateway::server::acp_session_remote_link(
      session("c", R"({"linked_job_node_id":"n1","linked_job_step_id":"s"})"));
  const auto d = gateway::server::acp_session_remote_link(session("d", R"({"linked_job_id":"j"})"));
  // The links are walked through pointers, which avoids copying them into the list. Their order
  // matters: handoffs appear in the order of their first link, and links keep their order within a
  // handoff.
  for (const auto* link : {&a, &b, &c, &d}) gateway::server::append_handoff(handoffs, *link);
  // A fatal check, because the lines after it index into the vector and would read past its end if
  // a handoff were missing.
  ASSERT_EQ(handoffs.size(), 2u);
  EXPECT_EQ(handoffs[0].node_id, "n1");
  EXPECT_FALSE(handoffs[0].step_id);
  EXPECT_EQ(handoffs[0].remote, (std::vector<job::JobUiRemoteLink>{a, b}));
  EXPECT_EQ(handoffs[1].step_id, "s");
  EXPECT_EQ(a.id, "acp-session:a");
  // Comparing the written text fixes the member order as well as the values. The session's
  // metadata sits under `linkage` as a plain object, the form that append_handoff accepts.
  EXPECT_EQ(json::write(a.metadata),
            R"({"target_id":"codex","session_key":"k","linkage":{"linked_job_node_id":"n1"},)"
            R"("last_error":null,"created_at":0,"updated_at":0})");

  // A run's linkage sits in the one-element-array form, so run links never form a handoff.
  acp::AcpRun run;
  // The run carries the same node id as links a and b, so it would join the first handoff if its
  // linkage were an object. The array around it is what keeps the count at two and the first
  // handoff at two links.
  run.id = "r";
  run.request = json::parse(R"({"message":"go","metadata":{"linked_job_node_id":"n1"}})");
  const auto link = gateway::server::acp_run_remote_link(run);
  EXPECT_EQ(link.detail, "go");
  EXPECT_EQ(json::write(link.metadata.at("linkage")), R"([{"linked_job_node_id":"n1"}])");
  gateway::server::append_handoff(handoffs, link);
  EXPECT_EQ(handoffs.size(), 2u);
  EXPECT_EQ(handoffs[0].remote.size(), 2u);
}

TEST(JobsApiLinkage, RunSummaryPrefersContentThenStdoutThenError) {
  struct Case {
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::optional<std::string> summary;
  };
  // Each row makes one more source unusable: content wins over stdout and error, blank content
  // falls through to stdout, and a content of 7 with a blank stdout falls through to the error. A
  // result that is a bare string offers neither member, so without an error there is no summary.
  const Case cases[] = {
      {R"({"content":"  done \n","stdout":"out"})", "e", "done"},
      {R"({"content":" \t","stdout":"\n out \n"})", "e", "out"},
      {R"({"content":7,"stdout":"  "})", " boom ", "boom"},
      {std::nullopt, "   ", std::nullopt},
      {R"("text")", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    acp::AcpRun run;
    if (c.result) run.result = json::parse(*c.result);
    run.error = c.error;
    EXPECT_EQ(gateway::server::run_result_summary(run), c.summary) << c.result.value_or("(none)");
  }
}

// ---- the gateway ----

// A first answer that is already a verdict: the analysis step makes no further model call.
FakeReply verdict(std::int64_t delay_ms = 0) {
  // Builds one server-sent event in the chat completion chunk format. A null `finish` leaves
  // `finish_reason` out altogether; the closing chunk has an empty delta and the reason "stop".
  auto chunk = [](const boost::json::value& delta, const char* finish) {
    boost::json::object choice{{"index", 0}, {"delta", delta}};
    if (finish != nullptr) choice["finish_reason"] = finish;
    return "data: " +
           json::write(boost::json::object{
               {"id", "s"}, {"created", 1}, {"model", "m"}, {"choices", boost::json::array{choice}}}) +
           "\n\n";
  };
  // The verdict is itself JSON carried as text inside the `content` string, so json::write escapes
  // its quotes when the chunk is written.
  auto reply = FakeReply::sse(
      {chunk(boost::json::object{{"content", R"({"verdict":"completed","summary":"Done."})"}}, nullptr),
       chunk(boost::json::object(), "stop"), "data: [DONE]\n\n"});
  // The delay is what holds a run in progress. Tests that act on a live run pass 1500 ms or more,
  // while the default of 0 lets the step finish as soon as the model is asked.
  reply.delay_ms = delay_ms;
  return reply;
}

// Without a schedule or a retry policy such a job runs when it is asked to; tests that need the
// tick to start something add one of the two. `config` must be JSON text, and the workflow id is
// the one that seed_store saves.
job::JobDefinition definition(std::string id, const std::string& config = "{}") {
  job::JobDefinition d;
  d.id = std::move(id);
  d.kind = "test";
  d.config = json::parse(config);
  d.workflow_id = "wf";
  d.created_at = 1;
  d.updated_at = 1;
  return d;
}

// The workflow of every seeded job: one analysis step on the fake model; and one memory.
Task<void> seed_store(std::string root, std::vector<job::JobDefinition> definitions,
                      std::vector<job::JobRun> runs) {
  // The store is opened directly in the test process and belongs to this coroutine, so it is gone
  // when the caller goes on to start the gateway. The parameters are taken by value because the
  // coroutine frame must own them across its suspensions.
  job::SystemStore store(root);
  co_await store.load();
  job::MemoryService memories(store);
  job::MemoryWriteRequest memory;
  memory.kind = "fact";
  memory.content = "the staging deploy runs nightly";
  // The id given here is the one the question test looks for in `memory_hits`, and the content
  // shares its words with the question asked there.
  co_await memories.remember(memory, "mem-deploy", 100);
  job::WorkflowDefinition workflow;
  workflow.id = "wf";
  workflow.kind = "test";
  job::AnalysisStepConfig config{.prompt = "Summarise the notes", .model = "fake/m", .enable_tools = false};
  // The step id "s1" is visible to the tests: it is the step of the finished run and part of the
  // progress text sent to the chat.
  workflow.steps.push_back(job::WorkflowStepDefinition{"s1", "job.analysis", config.to_json(), std::nullopt});
  co_await store.save_workflow(workflow);
  for (auto& d : definitions) co_await store.save_definition(std::move(d));
  for (auto& r : runs) co_await store.save_run(std::move(r));
  // The gateway is a separate process and sees what is on disk, so the writes have to be flushed
  // before the caller starts it.
  co_await store.flush();
}

struct Reply {
  std::string status_line;
  std::string body;
};

// GoogleTest builds a new fixture for each test, so every test has its own HOME, store, token and
// gateway process. A test writes the configuration and the store first, then calls start(), and
// talks to the gateway through rpc(), curl() and post() after that.
struct JobsGateway : ::testing::Test {
  TempDir home, cwd;
  // Declared after the directories and therefore destroyed before them, so the process object goes
  // while its HOME and working directory still exist. It is null until start() has run.
  std::unique_ptr<GatewayProcess> gw;
  std::string token;

  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }
  std::string jobs_root() const { return job::tarnwick_jobs_root(home.path()); }

  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // With the system-wide git configuration switched off and HOME replaced, git finds its
    // identity here alone. It needs a name and an address before it will commit.
    testsupport::write_file(home.path() + "/.gitconfig",
                            "[user]\n\tname = Test User\n\temail = test@example.invalid\n");
  }
  // tarnwick.json with the 30 ms tick, the fake model and `extra` members; providers.json for the model.
  void configure(const std::string& model_url, const std::string& extra = "") const {
    std::filesystem::create_directories(product());
    support::write_fake_provider(home.path(), model_url);
    // `extra` is spliced in behind the `gateway` member, so it must be empty or begin with a
    // comma. For example `,"channels":{}` gives {"gateway":{"tick_interval_ms":30},"channels":{}};
    // without the comma the file would not be JSON.
    testsupport::write_file(product() + "/tarnwick.json",
                            R"({"gateway":{"tick_interval_ms":30})" + extra + "}");
  }
  Task<void> start() {
    // Starting the process blocks, so it runs off the event loop. The lambda may use `this`
    // because the coroutine waits for it to return.
    gw = co_await platform::run_blocking([this] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGKILL);
    });
    // A non-fatal check: a gateway that did not come up has port 0 and the coroutine still
    // returns. Callers therefore test the port themselves and leave early.
    EXPECT_NE(gw->port(), 0) << gw->read_log();
    // Read after the start, from the product directory; curl() sends it as the bearer token, so no
    // request can be made before this point.
    token = testsupport::read_file(product() + "/gateway/token");
  }
  // The gateway started over a store holding the one job "job-a", whose analysis step the model answers
  // after `verdict_delay_ms`: whether it came up.
  Task<bool> start_with_job_a(FakeHttpServer& model, std::int64_t verdict_delay_ms) {
    // The configuration needs the model's address, and the default reply is set before any run can
    // ask for it. Store and settings are complete before the process starts.
    configure(model.url());
    model.set_default(verdict(verdict_delay_ms));
    co_await seed_store(jobs_root(), {definition("job-a")}, {});
    co_await start();
    co_return gw->port() != 0;
  }
  // One curl exchange off the event loop, so the fake servers keep answering.
  Task<Reply> curl(std::string path, std::vector<std::string> args = {}) const {
    // `-i` puts the status line and headers in front of the body in curl's output, which is how
    // both parts of the Reply are obtained. `--max-time` ends an exchange after 60 seconds, so a
    // stream that never closes cannot hang the test.
    std::vector<std::string> argv = {"curl", "-s",          "-i", "--max-time",
                                     "60",   gw->url(path), "-H", "Authorization: Bearer " + token};
    argv.insert(argv.end(), args.begin(), args.end());
    // The argument list is copied into the lambda, so the blocking work shares nothing with the
    // coroutine frame.
    co_return co_await platform::run_blocking([argv] {
      testsupport::RunOptions o;
      o.env["CI"] = std::nullopt;
      auto r = testsupport::run(argv, o);
      Reply reply;
      // The first blank line separates headers from body. When curl printed nothing, the search
      // finds none and both the status line and the body are empty, which the callers' comparisons
      // then report.
      auto split = r.out.find("\r\n\r\n");
      reply.status_line = r.out.substr(0, r.out.find("\r\n"));
      reply.body = split == std::string::npos ? "" : r.out.substr(split + 4);
      return reply;
    });
  }
  Task<Reply> post(std::string path, std::string body = "") const {
    // `--data-binary` sends the text unchanged, line breaks included. curl reads a value that
    // starts with "@" as a file name, so a body must not begin with that character.
    co_return co_await curl(std::move(path), {"-X", "POST", "--data-binary", std::move(body)});
  }
  // The payload of a successful RPC call, or its error object.
  Task<boost::json::value> rpc(std::string method, std::string params = "") const {
    // The frame is put together as text, so `params` must already be JSON. An empty string leaves
    // the member out, which is how the tests reach "missing_params", while "null" sends a null
    // member.
    std::string frame = R"({"type":"req","id":"t","method":")" + method + "\"";
    if (!params.empty()) frame += ",\"params\":" + params;
    auto reply = co_await post("/v1/rpc", frame + "}");
    auto value = json::parse(reply.body);
    // Success and failure come back as the same type. Callers tell them apart by the members, for
    // instance `run` or `status` in a payload and `code` or `message` in an error.
    co_return value.at("ok").as_bool() ? value.at("payload") : value.at("error");
  }
  // Polls jobs.runs.get until `done` holds for the run, or a hung run's bound (pace.hpp) has passed.
  Task<boost::json::value> poll_run(std::string run_id, std::function<bool(const boost::json::value&)> done) {
    // The last reply is returned whether or not `done` ever held, so a caller has to check the
    // status again, and that check then shows the state the run was stuck in.
    boost::json::value last;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    while (std::chrono::steady_clock::now() < until) {
      last = co_await rpc("jobs.runs.get", R"({"run_id":")" + run_id + "\"}");
      // An error object has no `run` member, so it counts as "not yet" and the polling goes on
      // instead of passing a missing member to `done`.
      if (last.is_object() && last.as_object().contains("run") && done(last.at("run"))) co_return last;
      // States are sampled about every 200 ms, so a shorter one can be missed. Waiting for
      // "Running" works when the model's answer is slow enough to keep the run there.
      co_await platform::sleep_ms(200);
    }
    co_return last;
  }
  // The first stored run of the job that `done` accepts, polled up to a hung run's bound (pace.hpp).
  Task<std::optional<boost::json::value>> poll_job_run(std::string job_id,
                                                       std::function<bool(const boost::json::value&)> done) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    while (std::chrono::steady_clock::now() < until) {
      // For runs whose id the test cannot know beforehand, such as those the tick creates. The
      // whole list is read again each round, since the wanted run may not exist at first.
      auto runs = co_await rpc("jobs.runs.list");
      for (const auto& run : runs.at("runs").as_array())
        if (run.at("job_id") == job_id.c_str() && done(run)) co_return run;
      co_await platform::sleep_ms(200);
    }
    // Unlike poll_run, an expired wait is visible in the result: the optional is empty and callers
    // stop before using it.
    co_return std::nullopt;
  }
};

// Streams `path` with curl -N into `out`; the fixture outlives the task.
Task<void> fetch_into(const JobsGateway* fixture, std::string path, std::shared_ptr<Reply> out) {
  *out = co_await fixture->curl(std::move(path), {"-N"});
}

bool has_status(const boost::json::value& run, const char* status) { return run.at("status") == status; }

// The events of a finished stream: (name, id, data) in order.
struct StreamEvent {
  std::string name, id, data;
};
// Works line by line. For "event: connected", "data: {}" and a blank line, the first sets the
// name, the second the data, and the blank line stores the event. Other lines, such as comments or
// `retry:`, are passed over. A second data line would replace the first, so this suits payloads
// written on one line.
std::vector<StreamEvent> parse_stream(const std::string& body) {
  std::vector<StreamEvent> out;
  StreamEvent current;
  std::size_t at = 0;
  while (at < body.size()) {
    auto end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    auto line = body.substr(at, end - at);
    // For a last line without a line break `end` is the body's size, so `at` moves one past it and
    // the loop ends.
    at = end + 1;
    if (line.empty() || line == "\r") {
      // An event is stored at the blank line that ends it, and a block without a name is not. The
      // exchange empties `current`, so an id does not carry over into a following event that has
      // none.
      if (!current.name.empty()) out.push_back(std::exchange(current, {}));
    } else if (line.starts_with("event: ")) {
      current.name = line.substr(7);
    } else if (line.starts_with("id: ")) {
      current.id = line.substr(4);
    } else if (line.starts_with("data: ")) {
      current.data = line.substr(6);
    }
  }
  // An event cut off before its blank line is not in the result, so a broken stream shows up as a
  // lower count.
  return out;
}

TEST_F(JobsGateway, RefusalsOfTheDefinitionAndRunMethodsAndAnAnswerFromMemory) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    configure(model.url());
    // A job without a workflow can be stored but not run; the "no-wf" refusal below needs it, and
    // the last part of the test updates it.
    auto no_workflow = definition("no-wf");
    no_workflow.workflow_id.reset();
    co_await seed_store(jobs_root(), {definition("job-a"), no_workflow}, {});
    co_await start();
    // The bodies in this fixture are coroutines, where GoogleTest's ASSERT macros cannot be used
    // because they expand to a plain `return`. A check that must end the test is an EXPECT
    // followed by `co_return`.
    if (gw->port() == 0) co_return;

    struct RpcCase {
      std::string method, params, code, message;
    };
    // The rows share one gateway and its store, so they must leave no active run behind: both
    // cancel rows expect job-a to have none. An empty run id passes the parameter check and fails
    // at the lookup, hence "Job run not found: " with nothing after it.
    const RpcCase rpc_cases[] = {
        {"jobs.get", "", "missing_params", "Missing job lookup parameters"},
        {"jobs.get", R"(["x"])", "invalid_params", "Job lookup params must be an object with job_id"},
        {"jobs.get", R"({"job_id":5})", "missing_job_id", "Missing job_id in params"},
        {"jobs.get", R"({"job_id":"nope"})", "job_not_found", "Job not found: nope"},
        {"jobs.create", "", "missing_params", "Missing job definition payload"},
        {"jobs.create", "null", "invalid_params",
         "Invalid job definition: JsonDecodeError((, Expected object to deserialize JobDefinition))"},
        {"jobs.create",
         R"({"id":"x","kind":"k","enabled":"yes","config":{},"created_at":1,"updated_at":1,"tags":[]})",
         "invalid_params",
         "Invalid job definition: JsonDecodeError((/enabled, Bool::from_json: expected boolean))"},
        {"jobs.update",
         R"({"id":"ghost","kind":"k","enabled":true,"config":{},"created_at":1,"updated_at":1,"tags":[]})",
         "job_not_found", "Job not found: ghost"},
        {"jobs.run", R"({"job_id":"nope"})", "job_run_failed", "Unknown job definition: nope"},
        {"jobs.run", R"({"job_id":"no-wf"})", "job_run_failed", "Job no-wf has no workflow_id"},
        {"jobs.cancel", R"({"job_id":"job-a"})", "job_cancel_failed",
         "No pending or running job found for job-a"},
        {"jobs.force_cancel", R"({"job_id":"job-a"})", "job_force_cancel_failed",
         "No pending or running job found for job-a"},
        {"jobs.force_cancel", "[]", "invalid_params", "Job lookup params must be an object with job_id"},
        {"jobs.runs.get", "{}", "missing_run_id", "Missing run_id in params"},
        {"jobs.runs.get", R"({"run_id":""})", "job_run_not_found", "Job run not found: "},
        {"jobs.ui.get", R"({"run_id":"ghost"})", "job_run_not_found", "Job run not found: ghost"},
        {"jobs.ui.events", R"({"run_id":"ghost"})", "job_run_not_found", "Job run not found: ghost"},
        {"jobs.ask", "", "missing_params", "Missing job ask params"},
        {"jobs.ask", "{}", "invalid_params",
         "Invalid job ask params: JsonDecodeError((, Missing field question))"},
        {"jobs.ask", R"({"question":"q","binding_id":"b9"})", "job_ask_failed", "Unknown chat binding: b9"},
    };
    for (const auto& c : rpc_cases) {
      auto error = co_await rpc(c.method, c.params);
      // The whole error object is compared as text, so it may hold nothing but code and message,
      // in that order. json::write quotes the message in the same way as the gateway's answer.
      EXPECT_EQ(json::write(error), R"({"code":")" + c.code + R"(","message":)" +
                                        json::write(boost::json::string(c.message)) + "}")
          << c.method << " " << c.params;
    }

    struct HttpCase {
      bool post;
      std::string path, body, status_line, code, message;
    };
    // A failed lookup answers 404 and the other refusals 400. The update of "ghost" sends the
    // broken body "{" and still gets 404, which shows that the job is looked up before the body is
    // parsed. An empty segment in "runs//ui" counts as an empty id, while a trailing slash after
    // "ui" counts as a missing one.
    const HttpCase http_cases[] = {
        {false, "/v1/jobs/nope", "", "HTTP/1.1 404 NotFound", "job_not_found", "Job not found: nope"},
        {false, "/v1/jobs/a/b", "", "HTTP/1.1 400 BadRequest", "missing_job_id", "Missing job id in path"},
        {true, "/v1/jobs/ghost/update", "{", "HTTP/1.1 404 NotFound", "job_not_found",
         "Job not found: ghost"},
        {true, "/v1/jobs/nope/run", "", "HTTP/1.1 400 BadRequest", "job_run_failed",
         "Unknown job definition: nope"},
        {true, "/v1/jobs/job-a/cancel", "", "HTTP/1.1 400 BadRequest", "job_cancel_failed",
         "No pending or running job found for job-a"},
        {true, "/v1/jobs/job-a/force-cancel", "", "HTTP/1.1 400 BadRequest", "job_force_cancel_failed",
         "No pending or running job found for job-a"},
        {false, "/v1/jobs/runs/ghost", "", "HTTP/1.1 404 NotFound", "job_run_not_found",
         "Job run not found: ghost"},
        {false, "/v1/jobs/runs/ghost/ui/", "", "HTTP/1.1 400 BadRequest", "missing_run_id",
         "Missing run id in path"},
        {false, "/v1/jobs/runs//ui", "", "HTTP/1.1 404 NotFound", "job_run_not_found", "Job run not found: "},
        {false, "/v1/jobs/runs/ghost/events/stream", "", "HTTP/1.1 404 NotFound", "job_run_not_found",
         "Job run not found: ghost"},
        {true, "/v1/jobs/ask", R"({"question":"q","binding_id":"b9"})", "HTTP/1.1 400 BadRequest",
         "job_ask_failed", "Unknown chat binding: b9"},
    };
    for (const auto& c : http_cases) {
      auto reply = c.post ? co_await post(c.path, c.body) : co_await curl(c.path);
      EXPECT_EQ(reply.status_line, c.status_line) << c.path;
      // HTTP wraps the object in an `error` member, where the RPC helper has already taken it out
      // of its frame.
      EXPECT_EQ(reply.body, R"({"error":{"code":")" + c.code + R"(","message":)" +
                                json::write(boost::json::string(c.message)) + "}}")
          << c.path;
    }
    // The two parsers' own words for a body that is not JSON.
    auto bad_definition = json::parse((co_await post("/v1/jobs", "{")).body);
    // The two endpoints use different codes for the same fault, "invalid_json" here and
    // "parse_error" for a question. Their messages are compared by prefix, since the rest is the
    // JSON parser's own text.
    EXPECT_EQ(bad_definition.at("error").at("code"), "invalid_json");
    EXPECT_TRUE(
        bad_definition.at("error").at("message").as_string().starts_with("Invalid job definition payload: "));
    auto bad_question = json::parse((co_await post("/v1/jobs/ask", "{")).body);
    EXPECT_EQ(bad_question.at("error").at("code"), "parse_error");
    EXPECT_TRUE(bad_question.at("error").at("message").as_string().starts_with("Invalid JSON: "));

    // A question answered from the stored memories, over RPC and HTTP alike.
    auto answer = co_await rpc("jobs.ask", R"({"question":"when does the staging deploy run"})");
    EXPECT_FALSE(answer.as_object().contains("status"));
    EXPECT_FALSE(answer.as_object().contains("binding_id"));
    EXPECT_EQ(answer.at("question"), "when does the staging deploy run");
    EXPECT_NE(json::write(answer.at("memory_hits")).find("mem-deploy"), std::string::npos)
        << json::write(answer);
    auto asked = co_await post("/v1/jobs/ask", R"({"question":"when does the staging deploy run"})");
    EXPECT_EQ(asked.status_line, "HTTP/1.1 200 OK");
    // Whole-value equality means that the answer to a repeated question may hold nothing that
    // changes from call to call, such as a time or a new id.
    EXPECT_EQ(json::parse(asked.body), answer);

    // Create replaces in place; the HTTP update stores under the path's id.
    const std::string body = R"({"id":"job-a","kind":"changed","enabled":true,"config":{},"created_at":1,)"
                             R"("updated_at":2,"tags":[]})";
    auto created = co_await rpc("jobs.create", body);
    EXPECT_EQ(created.at("status"), "created");
    auto list = co_await rpc("jobs.list");
    // Index 0 matters here: a replacement that removed the job and appended it again would put
    // "no-wf" first.
    EXPECT_EQ(list.at("jobs").at(0).at("id"), "job-a");
    EXPECT_EQ(list.at("jobs").at(0).at("kind"), "changed");
    auto updated = co_await post("/v1/jobs/no-wf/update", body);
    EXPECT_EQ(updated.status_line, "HTTP/1.1 200 OK");
    // The body still says "job-a", so the returned id proves that the path decided. Reading
    // "no-wf" back afterwards shows that the change was stored and not merely echoed.
    EXPECT_EQ(json::parse(updated.body).at("job").at("id"), "no-wf");
    EXPECT_EQ((co_await rpc("jobs.get", R"({"job_id":"no-wf"})")).at("job").at("kind"), "changed");
  });
}

TEST_F(JobsGateway, ARunFinishesWithItsRecordsOnDiskAndItsStreamReplaysTheTimeline) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    // The delay of 1500 ms leaves time for the second jobs.run to be refused and for the stream to
    // attach while the run is still active.
    if (!co_await start_with_job_a(model, 1500)) co_return;

    auto started = co_await rpc("jobs.run", R"({"job_id":"job-a"})");
    EXPECT_TRUE(started.as_object().contains("run")) << json::write(started) << gw->read_log();
    if (!started.as_object().contains("run")) co_return;
    EXPECT_EQ(started.at("status"), "started") << json::write(started);
    EXPECT_EQ(started.at("run").at("status"), "Pending");
    // A pending run has no `started_at` member at all, as opposed to one that is null.
    EXPECT_FALSE(started.at("run").as_object().contains("started_at"));
    const std::string run_id(started.at("run").at("id").as_string());
    EXPECT_TRUE(run_id.starts_with("run-")) << run_id;
    auto again = co_await rpc("jobs.run", R"({"job_id":"job-a"})");
    EXPECT_EQ(again.at("message"), "Job job-a already has an active run");

    // A stream opened while the run goes on follows it to its end.
    auto watched = std::make_shared<Reply>();
    platform::TaskGroup watching;
    watching.spawn(fetch_into(this, "/v1/jobs/runs/" + run_id + "/events/stream", watched));
    auto done = co_await poll_run(run_id, [](const auto& run) { return has_status(run, "Succeeded"); });
    EXPECT_EQ(done.at("run").at("status"), "Succeeded") << json::write(done) << gw->read_log();
    EXPECT_EQ(done.at("steps").as_array().size(), 1u);
    EXPECT_EQ(done.at("steps").at(0).at("step_id"), "s1");
    EXPECT_TRUE(std::filesystem::exists(jobs_root() + "/runs/" + run_id + "/events.jsonl"));

    // Read after the run has succeeded, so the timeline is complete and can serve as the yardstick
    // for both streams.
    auto timeline = (co_await rpc("jobs.ui.events", R"({"run_id":")" + run_id + "\"}")).at("timeline");
    EXPECT_GE(timeline.as_array().size(), 3u);
    // The reply is filled when curl exits, which happens once the gateway closes the stream, so it
    // must not be read before this wait is over.
    co_await watching.wait();
    {
      const auto& streamed = *watched;
      EXPECT_EQ(streamed.status_line, "HTTP/1.1 200 OK");
      auto events = parse_stream(streamed.body);
      // Two events frame the entries: "connected" in front and "job_ui_complete" behind. A
      // timeline of three entries gives five events, with entry i at index i + 1. A wrong count
      // ends the test before that indexing.
      EXPECT_EQ(events.size(), timeline.as_array().size() + 2) << streamed.body;
      if (events.size() != timeline.as_array().size() + 2) co_return;
      EXPECT_EQ(events.front().name, "connected");
      EXPECT_EQ(events.front().data, R"({"run_id":")" + run_id + "\"}");
      for (std::size_t i = 0; i < timeline.as_array().size(); ++i) {
        EXPECT_EQ(events[i + 1].name, "job_ui_event");
        EXPECT_EQ(events[i + 1].id, timeline.at(i).at("id").as_string());
        EXPECT_EQ(json::parse(events[i + 1].data), timeline.at(i));
      }
      EXPECT_EQ(events.back().name, "job_ui_complete");
      // The closing event carries the run itself, equal to what jobs.runs.get returned, so a
      // client needs no further request for the final state.
      EXPECT_EQ(json::parse(events.back().data), done.at("run"));
    }
    // The same for a run that has already finished; its document and its place in the list.
    auto replay = parse_stream((co_await curl("/v1/jobs/runs/" + run_id + "/events/stream", {"-N"})).body);
    // A finished run is replayed in full with the same two framing events, so a late client sees
    // as many events as one that watched from the start.
    EXPECT_EQ(replay.size(), timeline.as_array().size() + 2);
    auto document = json::parse((co_await curl("/v1/jobs/runs/" + run_id + "/ui")).body);
    EXPECT_EQ(document.at("snapshot").at("run"), done.at("run"));
    EXPECT_EQ((co_await rpc("jobs.ui.get", R"({"run_id":")" + run_id + "\"}")), document);
    auto listed = json::parse((co_await curl("/v1/jobs/runs")).body);
    EXPECT_EQ(listed.at("runs").as_array().size(), 1u);
  });
}

// A client that follows the event-stream rules (as a browser's EventSource) and loses the stream of a live
// run asks again with the id of the last entry it received: every timeline entry reaches it once across both
// connections, then the completion, after the reconnection time the finished stream sends.
TEST_F(JobsGateway, AStreamResumedWithTheLastEventIdSendsEachEntryOnce) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    if (!co_await start_with_job_a(model, 1500)) co_return;
    auto started = co_await rpc("jobs.run", R"({"job_id":"job-a"})");
    EXPECT_TRUE(started.as_object().contains("run")) << json::write(started) << gw->read_log();
    if (!started.as_object().contains("run")) co_return;
    const std::string run_id(started.at("run").at("id").as_string());

    testsupport::SseClient client(gw->url("/v1/jobs/runs/" + run_id + "/events/stream"),
                                  {{"Authorization", "Bearer " + token}});
    std::vector<testsupport::SseEvent> got;
    EXPECT_EQ(co_await client.connect(), 200);
    for (int i = 0; i < 2; ++i)  // "connected" and the first entry, then the link is lost
      if (auto e = co_await client.next()) got.push_back(*e);
    // The run is still live here. Waiting for its end before reconnecting means that the second
    // connection delivers the remaining entries and then closes, which ends the reading loop.
    client.drop();
    auto done = co_await poll_run(run_id, [](const auto& run) { return has_status(run, "Succeeded"); });
    EXPECT_EQ(done.at("run").at("status"), "Succeeded") << gw->read_log();
    EXPECT_EQ(co_await client.connect(), 200);
    while (auto e = co_await client.next()) got.push_back(*e);

    auto timeline = (co_await rpc("jobs.ui.events", R"({"run_id":")" + run_id + "\"}")).at("timeline");
    // The ids in timeline order. Comparing them as a sequence catches a lost entry, a repeated one
    // and a wrong order alike.
    std::vector<std::string> want;
    for (const auto& entry : timeline.as_array()) want.emplace_back(entry.at("id").as_string());
    std::vector<std::string> entries;
    std::vector<std::string> others;
    for (const auto& e : got) {
      if (e.type == "job_ui_event") {
        entries.emplace_back(json::parse(e.data).at("id").as_string());
        // The id a client would send back has to be the id of the entry just received, otherwise a
        // resumed stream would start at the wrong place.
        EXPECT_EQ(e.last_event_id, entries.back());
      } else {
        others.push_back(e.type);
      }
    }
    // The first connection delivered one entry, so at least two are needed for the resumed one to
    // have something to send.
    EXPECT_GE(want.size(), 2u);
    EXPECT_EQ(entries, want);
    EXPECT_EQ(others, (std::vector<std::string>{"connected", "connected", "job_ui_complete"}));
    // The first request has no id to send. The second sends the first entry's id, since one entry
    // was read before the drop and the "connected" event did not change the id.
    EXPECT_EQ(client.sent_ids(), (std::vector<std::string>{"", want.front()}));
    // A browser's EventSource reopens a stream that the server has closed. This value makes it
    // wait a minute, 60000 ms, before it does so after a finished run.
    EXPECT_EQ(client.retry_ms(), 60000);
  });
}

TEST_F(JobsGateway, CancelAsksARunningRunToStopAndForceCancelEndsItAtOnce) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    // The answer is due after 20 seconds, long after the test is done with the run, so it cannot
    // succeed in between.
    if (!co_await start_with_job_a(model, 20000)) co_return;

    auto started = co_await rpc("jobs.run", R"({"job_id":"job-a"})");
    const std::string run_id(started.at("run").at("id").as_string());
    auto running = co_await poll_run(run_id, [](const auto& run) { return has_status(run, "Running"); });
    EXPECT_EQ(running.at("run").at("status"), "Running");
    // "Running" alone does not show that the step has reached the model. After this wait the run
    // is known to be inside its model call when the cancel arrives.
    co_await model.wait_for_requests(1);

    auto cancelling = co_await rpc("jobs.cancel", R"({"job_id":"job-a"})");
    EXPECT_EQ(cancelling.at("status"), "cancelling");
    // A plain cancel records a request and answers with the run still active, which is why the
    // force cancel that follows finds one to end.
    EXPECT_EQ(cancelling.at("run").at("status"), "Running");
    auto forced = json::parse((co_await post("/v1/jobs/job-a/force-cancel")).body);
    EXPECT_EQ(forced.at("status"), "force_cancelling") << json::write(forced);
    EXPECT_EQ(forced.at("run").at("status"), "Cancelled");
    EXPECT_EQ(forced.at("run").at("summary"), "Force-stopped while running");
    EXPECT_FALSE(forced.at("run").at("finished_at").is_null());
    // The stopped execution leaves the record as the cancel wrote it.
    co_await platform::sleep_ms(1000);
    auto after = co_await rpc("jobs.runs.get", R"({"run_id":")" + run_id + "\"}");
    // The whole record is compared, so a late write by the stopped execution would show even if it
    // changed nothing but a time or the summary.
    EXPECT_EQ(after.at("run"), forced.at("run"));
    auto again = co_await rpc("jobs.force_cancel", R"({"job_id":"job-a"})");
    EXPECT_EQ(again.at("message"), "No pending or running job found for job-a");
  });
}

TEST_F(JobsGateway, ShutdownStopsARunningRunAndLeavesItsRecordForTheNextStart) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    if (!co_await start_with_job_a(model, 20000)) co_return;

    auto started = co_await rpc("jobs.run", R"({"job_id":"job-a"})");
    const std::string run_id(started.at("run").at("id").as_string());
    // The shutdown has to meet a run that is inside its model call, not one that has yet to start
    // or has already finished.
    co_await model.wait_for_requests(1);
    auto bye = co_await post("/v1/shutdown");
    EXPECT_EQ(bye.status_line, "HTTP/1.1 200 OK");
    auto* process = gw.get();
    // The wait blocks, so it runs off the event loop, where the fake model keeps its connection to
    // the gateway alive. The raw pointer stays valid because the fixture owns the process
    // throughout.
    const int status = co_await platform::run_blocking(
        [process] { return process->wait_exit(testsupport::kLoadedMachineBoundMs); });
    EXPECT_EQ(status, 0) << gw->read_log();
    // Opened after the process has exited, so it reads what the gateway finally left on disk. The
    // status must still be Running: a shutdown ends the execution without marking the run as
    // failed or cancelled.
    job::SystemStore store(jobs_root());
    co_await store.load();
    auto run = store.get_run(run_id);
    EXPECT_TRUE(run.has_value());
    if (run) EXPECT_EQ(run->status, job::RunStatus::Running);
  });
}

TEST_F(JobsGateway, TicksStartADueIntervalAndTheStartResumesAPendingRun) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    configure(model.url());
    model.set_default(verdict());
    auto interval = definition("job-int");
    interval.schedule = job::SchedulePolicy{"interval", 60, std::nullopt};
    // Status and times keep the defaults of JobRun, so the record looks like one that was created
    // and never started. Its job is seeded with it, because the resumed run needs that job's
    // workflow.
    job::JobRun pending;
    pending.id = "run-left-pending";
    pending.job_id = "job-a";
    co_await seed_store(jobs_root(), {definition("job-a"), interval}, {pending});
    co_await start();
    if (gw->port() == 0) co_return;

    auto resumed =
        co_await poll_run("run-left-pending", [](const auto& run) { return has_status(run, "Succeeded"); });
    EXPECT_EQ(resumed.at("run").at("status"), "Succeeded") << gw->read_log();
    auto scheduled =
        co_await poll_job_run("job-int", [](const auto& run) { return has_status(run, "Succeeded"); });
    EXPECT_TRUE(scheduled.has_value()) << gw->read_log();
    if (!scheduled) co_return;
    EXPECT_EQ(scheduled->at("trigger"), "Scheduled");
    const std::string id(scheduled->at("id").as_string());
    // A scheduled run has a random UUID as its id, not the "run-" form of a requested one. In
    // 8-4-4-4-12 grouping the version digit follows 8 + 1 + 4 + 1 = 14 characters, so index 14
    // holds the '4'.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(gw->read_log().find("Scheduled job run created: job-int -> " + id), std::string::npos);
  });
}

TEST_F(JobsGateway, AFailedRunIsRetriedByTheTickAfterItsBackOff) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    configure(model.url());
    // A pushed reply is used up by the first model call, which fails the first run. The default
    // set after it answers the retry, so the same job fails once and then succeeds.
    model.push(FakeReply::json(
        400, boost::json::object{{"error", boost::json::object{{"message", "bad request"}}}}));
    model.set_default(verdict());
    auto retried = definition("job-r");
    retried.retry_policy = job::RetryPolicy{2, 200};
    co_await seed_store(jobs_root(), {retried}, {});
    co_await start();
    if (gw->port() == 0) co_return;

    auto first = co_await rpc("jobs.run", R"({"job_id":"job-r"})");
    const std::string first_id(first.at("run").at("id").as_string());
    auto failed = co_await poll_run(first_id, [](const auto& run) { return has_status(run, "Failed"); });
    EXPECT_EQ(failed.at("run").at("status"), "Failed") << json::write(failed) << gw->read_log();
    auto retry = co_await poll_job_run("job-r", [&](const auto& run) {
      // The member may be absent, as in a run that is no retry, so it is looked up through a
      // pointer. This keeps the first run, which belongs to the same job, from being taken for its
      // own retry.
      const auto* retry_of = run.as_object().if_contains("retry_of");
      return retry_of != nullptr && *retry_of == first_id.c_str() && has_status(run, "Succeeded");
    });
    EXPECT_TRUE(retry.has_value()) << gw->read_log();
    if (!retry) co_return;
    EXPECT_EQ(retry->at("trigger"), "Recovery");
    EXPECT_EQ(retry->at("attempt"), 2);
  });
}

TEST_F(JobsGateway, ASlowChatDoesNotHoldUpTheTicks) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    // A second fake server for the chat, on the same event loop as the model. It belongs to this
    // coroutine's frame and so outlives all the requests awaited here.
    FakeHttpServer wx;
    wx.set_default_for("/cgi-bin/token",
                       FakeReply::json(200, {{"access_token", "AT"}, {"expires_in", 7200}}));
    // Every send of the chat is held until the test lets it go, once the retry is seen: a tick that waited
    // for the chat would start no retry while the hold lasts (the send has no bound of its own).
    auto chat_free = std::make_shared<bool>(false);
    auto slow = FakeReply::json(200, {{"errcode", 0}, {"errmsg", "ok"}});
    // The predicate keeps its own share of the flag, so it stays valid for as long as the server
    // holds a copy of the reply.
    slow.hold_until = [chat_free] { return *chat_free; };
    wx.set_default_for("/cgi-bin/message/custom/send", slow);
    configure(model.url(), R"(,"channels":{"weixin":{"appId":"app","app_secret":"SECRET-WX","token":"tok",)"
                           R"("originalId":"gh_a","apiBaseUrl":")" +
                               wx.url() + R"("}})");
    // With an answer due after 20 seconds, job-n keeps running and its 50 ms heartbeats stay due
    // throughout the test.
    model.set_default(verdict(20000));
    // A job whose model call is refused fails at once, and its retry is the tick's to start.
    auto failing = definition("job-r");
    failing.retry_policy = job::RetryPolicy{2, 100};
    co_await seed_store(jobs_root(),
                        {definition("job-n", R"({"notify":{"channel":"weixin","account_id":"default",)"
                                             R"("to":"user1","heartbeat_interval_ms":50}})"),
                         failing},
                        {});
    co_await start();
    if (gw->port() == 0) co_return;

    co_await rpc("jobs.run", R"({"job_id":"job-n"})");
    // This wait must come before the refusal is pushed below. Once job-n's model call has arrived
    // it has taken the default reply, so the pushed 400 goes to job-r.
    co_await model.wait_for_requests(1);
    // The start notice is being sent: every further send of that chat waits behind it.
    co_await platform::with_timeout<testsupport::CapturedRequest>(testsupport::kLoadedMachineBoundMs,
                                                                  [&]() { return wx.wait_for_requests(2); });
    model.push(FakeReply::json(400, boost::json::object{{"error", boost::json::object{{"message", "no"}}}}));
    const std::string first_id(
        (co_await rpc("jobs.run", R"({"job_id":"job-r"})")).at("run").at("id").as_string());
    auto failed = co_await poll_run(first_id, [](const auto& run) { return has_status(run, "Failed"); });
    EXPECT_EQ(failed.at("run").at("status"), "Failed") << json::write(failed);
    // Any status is accepted: the retry's own answer takes 20 seconds, and its mere existence
    // shows that a tick got through while the chat was held.
    auto retry = co_await poll_job_run("job-r", [&](const auto& run) {
      const auto* retry_of = run.as_object().if_contains("retry_of");
      return retry_of != nullptr && *retry_of == first_id.c_str();
    });
    EXPECT_TRUE(retry.has_value()) << gw->read_log();
    *chat_free = true;
  });
}

TEST_F(JobsGateway, ATriggerCompilesTheConfirmedProposalOfItsJobAgain) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    configure(model.url());
    model.set_default(verdict());
    // The call still saves the shared workflow and memory but no definition, so job.proposal.p1
    // cannot be found as an ordinary job.
    co_await seed_store(jobs_root(), {}, {});
    // The inner coroutine limits the life of the store: it is flushed and destroyed before the
    // gateway opens the same directory.
    co_await [&]() -> Task<void> {
      job::SystemStore store(jobs_root());
      co_await store.load();
      job::JobProposal proposal;
      proposal.id = "p1";
      proposal.title = "Notes";
      proposal.request_text = "Summarise the notes";
      proposal.status = job::JobProposalStatus::Confirmed;
      // The trigger names the job, not the proposal, so this id is the link between the two. The
      // proposal must also be confirmed.
      proposal.job_id = "job.proposal.p1";
      job::JobProposalStep step;
      step.id = "s1";
      step.title = "Summary";
      step.prompt = "Summarise the notes";
      step.kind = "job.analysis";
      step.metadata = boost::json::object{{"model", "fake/m"}};
      proposal.steps.push_back(std::move(step));
      co_await store.save_job_proposal(proposal);
      co_await store.flush();
    }();
    co_await start();
    if (gw->port() == 0) co_return;

    // Nothing but the proposal is stored: the trigger compiles it, saves the definition, then runs it.
    auto started = co_await rpc("jobs.run", R"({"job_id":"job.proposal.p1"})");
    EXPECT_EQ(started.at("status"), "started") << json::write(started) << gw->read_log();
    auto job = co_await rpc("jobs.get", R"({"job_id":"job.proposal.p1"})");
    // The workflow id is derived from the proposal and differs from the seeded "wf", so the run
    // uses the compiled steps. A list of one job shows that the definition was saved, and saved
    // once.
    EXPECT_EQ(job.at("job").at("workflow_id"), "workflow.proposal.p1") << json::write(job);
    EXPECT_EQ((co_await rpc("jobs.list")).at("jobs").as_array().size(), 1u);
  });
}

// The texts the fake Weixin API was asked to send so far.
std::vector<std::string> weixin_texts(const FakeHttpServer& wx) {
  std::vector<std::string> out;
  // Requests for the access token go to the same server and are skipped. The texts keep the order
  // of arrival, which the checks on the first and last message need.
  for (const auto& request : wx.requests())
    if (request.target.starts_with("/cgi-bin/message/custom/send"))
      out.emplace_back(json::parse(request.body).at("text").at("content").as_string());
  return out;
}

TEST_F(JobsGateway, ARunningJobReportsToItsChatAsTheTicksPass) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    FakeHttpServer wx;
    wx.set_default_for("/cgi-bin/token",
                       FakeReply::json(200, {{"access_token", "AT"}, {"expires_in", 7200}}));
    wx.set_default_for("/cgi-bin/message/custom/send",
                       FakeReply::json(200, {{"errcode", 0}, {"errmsg", "ok"}}));
    configure(model.url(), R"(,"channels":{"weixin":{"appId":"app","app_secret":"SECRET-WX","token":"tok",)"
                           R"("originalId":"gh_a","apiBaseUrl":")" +
                               wx.url() + R"("}})");
    // The 2500 ms delay outlasts both thresholds of job-n: warn_after_ms at 1000 passes once and
    // heartbeat_interval_ms at 300 several times before the model answers.
    model.set_default(verdict(2500));
    co_await seed_store(
        jobs_root(),
        {definition("job-n", R"({"notify":{"channel":"weixin","account_id":"default","to":"user1",)"
                             R"("heartbeat_interval_ms":300,"warn_after_ms":1000}})"),
         definition("job-ghost", R"({"notify":{"channel":"weixin","account_id":"ghost","to":"user1"}})")},
        {});
    co_await start();
    if (gw->port() == 0) co_return;

    const std::string run_id(
        (co_await rpc("jobs.run", R"({"job_id":"job-n"})")).at("run").at("id").as_string());
    // The second job names an account that is not configured. Its notice must fail with a log
    // line, without reaching the chat or disturbing job-n's messages.
    co_await rpc("jobs.run", R"({"job_id":"job-ghost"})");
    auto done = co_await poll_run(run_id, [](const auto& run) { return has_status(run, "Succeeded"); });
    EXPECT_EQ(done.at("run").at("status"), "Succeeded");
    // The finish notice is queued as the run ends; give its send a moment.
    std::vector<std::string> texts;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    while (std::chrono::steady_clock::now() < until) {
      texts = weixin_texts(wx);
      // The completion notice has to be the last text, so the loop ends once it is there and
      // otherwise reads the list again after 100 ms.
      if (!texts.empty() && texts.back().starts_with("Job completed")) break;
      co_await platform::sleep_ms(100);
    }
    EXPECT_FALSE(texts.empty()) << gw->read_log();
    if (texts.empty()) co_return;
    auto count = [&](std::string_view prefix) {
      return std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return t.starts_with(prefix); });
    };
    EXPECT_TRUE(texts.front().starts_with("Job started")) << texts.front();
    EXPECT_TRUE(texts.back().starts_with("Job completed")) << texts.back();
    EXPECT_EQ(count("Job progress: job-n\nRun: " + run_id + "\nStep started: s1\n"), 1);
    // Ticks go on every 30 ms for about 1500 ms after the warning is due, so exactly one shows
    // that it is not repeated. Heartbeats depend on timing, hence a lower bound for them.
    EXPECT_EQ(count("Job is still running"), 1);
    EXPECT_GE(count("Job heartbeat"), 1);
    for (const auto& text : texts) EXPECT_EQ(text.find("job-ghost"), std::string::npos) << text;
    EXPECT_NE(
        gw->read_log().find("Failed to send job notification: Channel account not configured: weixin/ghost"),
        std::string::npos);
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
