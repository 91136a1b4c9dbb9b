// Agent runs, pipelines, coordinations and mailboxes of `tarnwick gateway` as the built executable under a
// temporary HOME, driven with curl over loopback; the agent turns talk to a loopback fake model provider.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using agent::testing::text_reply;

using Reply = testsupport::CodedReply;

// One curl exchange, run off the event loop so the fake servers keep answering.
constexpr auto curl = testsupport::curl_coded_async;

// Gives each test its own home, working directory and gateway process. start() has to finish
// before get, post or wait_status is used, since they take the port from `gw`. `gw` is declared
// after the directories and so is destroyed before them: the process object goes while its home
// still exists.
struct AgentRuns : ::testing::Test {
  TempDir home, cwd;
  std::unique_ptr<GatewayProcess> gw;
  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }
  std::string bearer() const { return testsupport::gateway_bearer(home.path()); }
  // Writes the provider file before launching the process, so that the gateway finds the fake
  // model when it comes up. A port of 0 means it did not; that is recorded as a failure here
  // without ending the test, which is why each test checks the port itself and returns.
  Task<void> start(const FakeHttpServer& model) {
    support::write_file(product() + "/providers.json", testsupport::fake_providers_json(model.url() + "/v1"));
    // Launching blocks until the constructor returns, so it runs off the event loop, where the
    // fake model server must go on answering. Waiting for it here keeps `this` valid for the
    // lambda.
    gw = co_await platform::run_blocking([this] {
      return std::make_unique<GatewayProcess>(home.path(), cwd.path(), std::vector<std::string>{}, SIGTERM);
    });
    EXPECT_NE(gw->port(), 0) << gw->read_log();
  }
  // The bearer is taken from the home directory at each request, so nothing is held over when a
  // test starts the gateway a second time.
  Task<Reply> get(const std::string& path) { return curl(gw->url(path), {"-H", bearer()}); }
  Task<Reply> post(const std::string& path, const std::string& body) {
    return curl(gw->url(path), {"-X", "POST", "-H", bearer(), "--data-binary", body});
  }
  // Polls `path` until its "status" member is `status` (or 30 s pass): the last document read.
  Task<json::value> wait_status(const std::string& path, const std::string& status) {
    json::value doc;
    // 300 rounds with a pause of 100 ms make the 30 s; the time of the requests comes on top. A
    // document that settles on another status, say "failed" where "completed" is awaited, is
    // polled to the end as well.
    for (int i = 0; i < 300; ++i) {
      auto r = co_await get(path);
      // Answers other than 200 are skipped and asked again, and leave the last good document in
      // `doc`.
      if (r.status == 200) {
        doc = r.doc();
        if (doc.at("status") == status.c_str()) co_return doc;
      }
      co_await platform::sleep_ms(100);
    }
    // Records the failure and still returns, so the caller goes on with the last document, or with
    // null when none was ever read.
    ADD_FAILURE() << path << " never became " << status << ": " << json::write(doc);
    co_return doc;
  }
};

TEST_F(AgentRuns, StartedWithOnePostAndWatchedToTheEnd) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    auto listed = co_await get("/v1/runs");
    EXPECT_EQ(listed.body, R"({"runs":[]})");
    // A trailing slash is a lookup with an empty id, not the list: the message ends right after
    // the colon.
    auto empty = co_await get("/v1/runs/");
    EXPECT_EQ(empty.status, 404);
    EXPECT_EQ(empty.body, R"({"error":{"code":"run_not_found","message":"Run not found: "}})");

    // The reply is queued before the post, because the run may ask the model as soon as it is
    // accepted. Its two pieces must come out joined as one content, "Hello there".
    model.push(text_reply({"Hello ", "there"}));
    auto accepted = co_await post("/v1/agent", R"({"message":"hi","model":"fake/m","run_id":"r1"})");
    // 202 says that the run was taken on, not that it is done; the outcome is read from the run's
    // own record by polling.
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    EXPECT_EQ(accepted.doc().at("run_id"), "r1");
    EXPECT_EQ(accepted.doc().at("status"), "accepted");
    EXPECT_TRUE(accepted.doc().at("accepted_at").is_number());
    auto run = co_await wait_status("/v1/runs/r1", "completed");
    const auto& result = run.at("result");
    EXPECT_EQ(result.at("content"), "Hello there");
    EXPECT_EQ(result.at("model"), "fake/m");
    // The request names no session, and the run id serves as the session key.
    EXPECT_EQ(result.at("session_key"), "r1");
    EXPECT_EQ(result.at("conversation_id").as_string().size(), 36u);
    // The run's message reached the model as the turn's user message.
    EXPECT_NE(model.requests().back().body.find("\"hi\""), std::string::npos);

    // A provider that refuses: the run ends "failed" with the error, never left "running".
    model.push(FakeReply::json(400, {{"error", {{"message", "bad request"}}}}));
    co_await post("/v1/agent", R"({"message":"again","model":"fake/m","run_id":"r2"})");
    auto failed = co_await wait_status("/v1/runs/r2", "failed");
    // A failed run has an "error" member where a completed one has "result"; the two are not
    // written together.
    EXPECT_FALSE(failed.as_object().contains("result"));
    EXPECT_EQ(failed.at("error").at("code"), "agent_failed");
    EXPECT_TRUE(failed.at("error").at("message").is_string());

    // The body reader's refusals.
    struct Case {
      std::string body, code;
    };
    // Three kinds of refusal: text that is empty or breaks off is "parse_error", bytes that cannot
    // be UTF-8 (0xff never occurs in it) have a code of their own, and JSON that parses but has
    // the wrong shape is "invalid_params".
    const Case cases[] = {{"", "parse_error"},
                          {"\xff\xfe", "invalid_utf8"},
                          {"{\"message\":", "parse_error"},
                          {"[1]", "invalid_params"},
                          {"{}", "invalid_params"}};
    for (const auto& c : cases) {
      auto r = co_await post("/v1/agent", c.body);
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.doc().at("error").at("code"), c.code.c_str()) << c.body;
    }
    auto bad = co_await post("/v1/agent", "{}");
    // The part before the comma is the path to the offending value. It is empty here because the
    // missing member belongs to the top level; a wrong member would be named, as in "/cwd".
    EXPECT_EQ(bad.doc().at("error").at("message"),
              "Invalid agent params: JsonDecodeError((, Missing field message))");
  });
}

TEST_F(AgentRuns, OneIdempotencyKeyWhileRunningStartsOneRun) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    // The model's answer is held until the second post, so that it comes while the first run runs.
    bool answer_model = false;
    auto slow = text_reply({"slow"});
    // The flag is captured by reference and read by the fake server later, so it has to live until
    // the reply is sent. It does, as a local of this coroutine, which waits for the run to
    // complete.
    slow.hold_until = [&answer_model] { return answer_model; };
    model.push(slow);
    auto first = co_await post("/v1/agent", R"({"message":"a","model":"fake/m","idempotency_key":"k"})");
    // The message differs from the first one, yet the answer names the first run: the key alone
    // decides, and "b" is never sent to the model.
    auto second = co_await post("/v1/agent", R"({"message":"b","model":"fake/m","idempotency_key":"k"})");
    answer_model = true;
    EXPECT_EQ(first.status, 202);
    EXPECT_EQ(second.status, 202);
    const std::string id(first.doc().at("run_id").as_string());
    EXPECT_EQ(second.doc().at("run_id"), id.c_str());
    co_await wait_status("/v1/runs/" + id, "completed");
    // Finished: the same key replays the outcome as a response frame. The run's record says "completed" a
    // moment before the key's outcome is kept, so a replay asked in that moment is still the accepted frame.
    auto replay = co_await post("/v1/agent", R"({"message":"c","model":"fake/m","idempotency_key":"k"})");
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    // Asking again cannot add a run, since each of these posts carries the key too. The loop ends
    // with the first answer other than 202, or at the time limit, and then the check below fails
    // with the body.
    while (replay.status == 202 && std::chrono::steady_clock::now() < until) {
      co_await platform::sleep_ms(100);
      replay = co_await post("/v1/agent", R"({"message":"c","model":"fake/m","idempotency_key":"k"})");
    }
    EXPECT_EQ(replay.status, 200) << replay.body;
    EXPECT_EQ(replay.doc().at("ok"), true);
    EXPECT_EQ(replay.doc().at("payload").at("content"), "slow");
    // However many posts the loop needed, there is one run and one model request.
    EXPECT_EQ((co_await get("/v1/runs")).doc().at("runs").as_array().size(), 1u);
    EXPECT_EQ(model.requests().size(), 1u);
  });
}

TEST_F(AgentRuns, RpcAgentAnswersBeforeTheModelAndWaitFinishesOrTimesOut) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    // Builds the request frame as text. `params` goes in as it is and must be JSON already, which
    // also lets a test send a wrong type such as "[]". The id and the method are put between
    // quotes without escaping.
    auto rpc = [&](const std::string& id, const std::string& method, const std::string& params) {
      return post("/v1/rpc", R"({"type":"req","id":")" + id + R"(","method":")" + method + R"(","params":)" +
                                 params + "}");
    };
    // The model's answer is held until the test lets it go: the rpc is answered, and the first wait times
    // out, while the run still waits for it.
    bool answer_model = false;
    auto slow = text_reply({"late answer"});
    slow.hold_until = [&answer_model] { return answer_model; };
    model.push(slow);
    auto accepted = co_await rpc("1", "agent", R"({"message":"hi","model":"fake/m","run_id":"w1"})");
    EXPECT_EQ(accepted.doc().at("ok"), true) << accepted.body;
    EXPECT_EQ(accepted.doc().at("payload").at("run_id"), "w1");

    // With a timeout of 0 the wait ends at once. The run is still held at the model, so the
    // outcome cannot depend on how fast the machine is.
    auto timed_out = (co_await rpc("2", "agent.wait", R"({"run_id":"w1","timeout_ms":0})")).doc();
    EXPECT_EQ(timed_out.at("ok"), false);
    EXPECT_EQ(timed_out.at("error").at("code"), "timeout");
    EXPECT_EQ(timed_out.at("error").at("message"), "Timeout waiting for agent run");
    EXPECT_EQ(timed_out.at("error").at("details").at("timeout_ms"), 0);
    // A negative timeout is accepted and ends as a timeout instead of being refused as a
    // parameter. An id that no run has gives the same code, not "run_not_found" as runs.get does.
    auto capped = (co_await rpc("3", "agent.wait", R"({"run_id":"none","timeout_ms":-5})")).doc();
    EXPECT_EQ(capped.at("error").at("code"), "timeout");

    // Let go before the second wait is sent: that wait returns when the run ends, so setting the
    // flag after it would leave both waiting until the 20 s are over.
    answer_model = true;
    auto waited = (co_await rpc("4", "agent.wait", R"({"run_id":"w1","timeout_ms":20000})")).doc();
    EXPECT_EQ(waited.at("ok"), true) << json::write(waited);
    EXPECT_EQ(waited.at("payload").at("content"), "late answer");
    // runs.get trims the id, so " w1 " finds "w1".
    auto one = (co_await rpc("5", "runs.get", R"({"run_id":" w1 "})")).doc();
    EXPECT_EQ(one.at("payload").at("status"), "completed");
    auto missing = (co_await rpc("6", "runs.get", R"({"run_id":"zz"})")).doc();
    EXPECT_EQ(missing.at("error").at("code"), "run_not_found");
    auto all = (co_await rpc("7", "runs.list", "{}")).doc();
    EXPECT_EQ(all.at("payload").at("runs").as_array().size(), 1u);
    auto bad = (co_await rpc("8", "agent.wait", "[]")).doc();
    EXPECT_EQ(bad.at("error").at("code"), "invalid_params");
  });
}

TEST_F(AgentRuns, PipelineStagesRunInOrderAndQuoteEarlierResults) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    // The fake model hands out pushed replies in order, so "PLAN" belongs to the first stage and
    // "BUILT" to the second as long as the stages run one after the other.
    model.push(text_reply({"PLAN"}));
    model.push(text_reply({"BUILT"}));
    // The second stage has an input_template: its `${plan}` is replaced by the result of the stage
    // called "plan", and the text made from it is what the model gets.
    auto created = co_await post("/v1/pipeline", R"({"name":"p","metadata":{"k":1},"stages":[
      {"name":"plan","message":"make a plan","model":"fake/m"},
      {"name":"build","message":"unused","model":"fake/m","input_template":"build from ${plan}.output"}]})");
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id(created.doc().at("pipeline_id").as_string());
    auto started = co_await post("/v1/pipeline/" + id + "/start", "");
    EXPECT_EQ(started.doc().at("status"), "Running");
    // Pipelines spell their states with a capital, runs do not ("completed"). wait_status compares
    // the text exactly, so the spelling has to fit the kind of document polled.
    auto done = co_await wait_status("/v1/pipeline/" + id, "Completed");
    // The stage index has moved past the end: with two stages, 0 and 1 were run and 2 means that
    // none is left.
    EXPECT_EQ(done.at("current_stage"), 2);
    EXPECT_EQ(done.at("results").at("build").at("content"), "BUILT");
    // The second stage's message carried the first run's whole result object as JSON text.
    CO_ASSERT_TRUE(model.requests().size() == 2u);
    // The result is JSON text inside a JSON string, so its quotes reach the model's request body
    // escaped. The literal therefore looks for a backslash before each quote.
    EXPECT_NE(model.requests()[1].body.find("build from {\\\"run_id\\\""), std::string::npos)
        << model.requests()[1].body;
    auto next = co_await get("/v1/pipeline/" + id + "/next");
    // Progress is a share of the whole: two of two stages give 1.
    EXPECT_EQ(next.body, R"({"has_next":false,"progress":1})");
    auto runs = (co_await get("/v1/runs")).doc().at("runs").as_array();
    CO_ASSERT_TRUE(runs.size() == 2u);
    // A stage's run gets a session key made of the pipeline id and the stage name, and the list
    // has the earlier run first.
    EXPECT_EQ(runs[0].at("session_key"), ("pipeline:" + id + ":plan").c_str());
    // A stage of a completed pipeline cannot be advanced from outside: 409 for the wrong state,
    // where an unknown pipeline gives 404.
    auto late = co_await post("/v1/pipeline/" + id + "/advance", R"({"stage_name":"build","result":1})");
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.doc().at("error").at("code"), "invalid_stage_transition");
    auto missing = co_await post("/v1/pipeline/nope/advance", R"({"stage_name":"x","result":1})");
    EXPECT_EQ(missing.status, 404);
    auto bad = co_await post("/v1/pipeline/" + id + "/fail", R"({"stage_name":"x"})");
    EXPECT_EQ(bad.doc().at("error").at("message"),
              "Invalid fail params: JsonDecodeError((, Missing field error))");
  });
}

// Two starts of one pipeline at once: one runs it, the other is refused naming the running start, so each
// stage runs once; a start of the completed pipeline is refused and leaves it Completed.
TEST_F(AgentRuns, APipelineStartedTwiceAtOnceRunsEachStageOnce) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    // Every stage's answer is held until both starts are answered: the pipeline still runs when they come.
    bool answer_model = false;
    auto reply = text_reply({"done"});
    reply.hold_until = [&answer_model] { return answer_model; };
    // A default reply answers any number of requests. If a stage ran twice, the extra request
    // would be answered too and show up in the count below instead of stalling the test.
    model.set_default(reply);
    auto created = (co_await post("/v1/pipeline", R"({"name":"p","metadata":{},"stages":[
      {"name":"one","message":"1","model":"fake/m"},{"name":"two","message":"2","model":"fake/m"},
      {"name":"three","message":"3","model":"fake/m"}]})"))
                       .doc();
    const std::string id(created.at("pipeline_id").as_string());
    // Built once before the threads start; both then read the same strings by reference, and the
    // loop below keeps this frame alive until they are done.
    const std::vector<std::string> args{"-X", "POST", "-H", bearer(), "--data-binary", ""};
    const std::string url = gw->url("/v1/pipeline/" + id + "/start");
    // The async policy forces a thread for each start. With the default policy the call might be
    // deferred until get(), and wait_for would then never report it ready.
    auto first = std::async(std::launch::async, [&] { return testsupport::curl_coded(url, args); });
    auto second = std::async(std::launch::async, [&] { return testsupport::curl_coded(url, args); });
    // Looks at both futures without blocking and sleeps on the event loop in between. Calling
    // get() straight away would block the loop, and the fake model with it.
    while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           second.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await platform::sleep_ms(20);
    Reply a = first.get(), b = second.get();
    answer_model = true;
    // Either thread may win. With a = 409 and b = 200, `refused` is a and the smaller status is
    // 200; if both won, `refused` would be b with 200 and fail the next check.
    const Reply& refused = a.status == 200 ? b : a;
    EXPECT_EQ(std::min(a.status, b.status), 200) << a.body << b.body;
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.doc().at("error").at("code"), "pipeline_running") << refused.body;
    // rfind with position 0 asks whether the message begins with this text. What follows is the
    // start time, which the test cannot know.
    EXPECT_EQ(std::string(refused.doc().at("error").at("message").as_string())
                  .rfind("Pipeline " + id + " is already running (started at ", 0),
              0U)
        << refused.body;
    co_await wait_status("/v1/pipeline/" + id, "Completed");
    // Gives a second, unwanted pass over the stages time to reach the model before the requests
    // are counted.
    co_await platform::sleep_ms(500);
    EXPECT_EQ(model.requests().size(), 3U);
    // A finished pipeline is refused with another code than a running one, and the request count
    // stays at three: the refusal started no stage.
    auto again = co_await post("/v1/pipeline/" + id + "/start", "");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.doc().at("error").at("code"), "pipeline_ended") << again.body;
    EXPECT_EQ((co_await get("/v1/pipeline/" + id)).doc().at("status"), "Completed");
    EXPECT_EQ(model.requests().size(), 3U);
  });
}

TEST_F(AgentRuns, CancellingAPipelineStopsItsRunningStage) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    auto slow = text_reply({"too late"});
    slow.delay_ms = 600'000;  // ten minutes: only a stage the cancel missed would wait for it
    model.push(slow);
    auto created = (co_await post("/v1/pipeline", R"({"name":"p","metadata":{},"stages":[
      {"name":"only","message":"wait","model":"fake/m"}]})"))
                       .doc();
    const std::string id(created.at("pipeline_id").as_string());
    co_await post("/v1/pipeline/" + id + "/start", "");
    // The cancel has to hit a stage that is already waiting for the model. Without this wait it
    // could arrive before the stage had sent anything, and the test would prove less.
    co_await model.wait_for_requests(1);
    auto cancelled = co_await post("/v1/pipeline/" + id + "/cancel", "");
    EXPECT_EQ(cancelled.doc().at("status"), "Cancelled");
    // The run ends long before the answer it waited for would come.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    json::value run;
    // Polls until the first run is no longer "running". If the time runs out first, `run` stays
    // null and the assertion after the loop ends the test.
    while (std::chrono::steady_clock::now() < until) {
      auto runs = (co_await get("/v1/runs")).doc().at("runs").as_array();
      if (!runs.empty() && runs[0].at("status") != "running") {
        run = runs[0];
        break;
      }
      co_await platform::sleep_ms(50);
    }
    CO_ASSERT_TRUE(run.is_object());
    // The run has ended as "failed" with the code "cancelled", whereas the pipeline shows
    // "Cancelled" as its status.
    EXPECT_EQ(run.at("status"), "failed");
    EXPECT_EQ(run.at("error").at("code"), "cancelled");
    // Read again after the run has ended: the failure of the stage must not turn the cancelled
    // pipeline into a failed one.
    EXPECT_EQ((co_await get("/v1/pipeline/" + id)).doc().at("status"), "Cancelled");
  });
}

TEST_F(AgentRuns, CoordinationSubtasksRunInParallelAndTheLimitHolds) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    // The two subtasks run at the same time, so their requests come in no fixed order. One default
    // answer for both keeps the test independent of it.
    model.set_default(text_reply({"done"}));
    auto created = co_await post("/v1/coordination", R"({"parent_agent":"boss","metadata":{},"subtasks":[
      {"task_id":"a","message":"do a","model":"fake/m"},{"task_id":"b","message":"do b","model":"fake/m"}]})");
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id(created.doc().at("coordination_id").as_string());
    EXPECT_EQ((co_await post("/v1/coordination/" + id + "/start", "")).status, 200);
    co_await wait_status("/v1/coordination/" + id, "Completed");
    auto results = (co_await get("/v1/coordination/" + id + "/results")).doc();
    EXPECT_EQ(results.at("total_subtasks"), 2);
    EXPECT_EQ(results.at("completed"), 2);
    // Results are keyed by task id, and the session key joins the coordination id and that task
    // id.
    EXPECT_EQ(results.at("results").at("b").at("session_key"), ("coord:" + id + ":b").c_str());

    // An outside worker's updates; an unknown subtask is refused.
    auto other = (co_await post("/v1/coordination", R"({"parent_agent":"p","metadata":{},"subtasks":[
      {"task_id":"x","message":"m"},{"task_id":"y","message":"m"}]})"))
                     .doc();
    const std::string oid(other.at("coordination_id").as_string());
    // This coordination is never started, yet it takes updates. With x completed and y still open
    // it stays "Pending"; once y fails too, no subtask is open and the whole is "Failed".
    auto up = co_await post("/v1/coordination/" + oid + "/subtask/x", R"({"status":"Completed","result":7})");
    EXPECT_EQ(up.doc().at("status"), "Pending");
    up = co_await post("/v1/coordination/" + oid + "/subtask/y", R"({"status":"Failed","error":"no"})");
    EXPECT_EQ(up.doc().at("status"), "Failed");
    auto unknown = co_await post("/v1/coordination/" + oid + "/subtask/z", R"({"status":"Running"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.doc().at("error").at("message"), ("Subtask not found: " + oid + "/z").c_str());

    // Ten running coordinations (with nothing to run they stay running): the next start is refused.
    for (int i = 0; i < 10; ++i) {
      // Created without subtasks, so no model is asked and nothing can finish the coordination,
      // which then keeps its place among the running ones.
      auto c =
          (co_await post("/v1/coordination", R"({"parent_agent":"p","metadata":{},"subtasks":[]})")).doc();
      co_await post("/v1/coordination/" + std::string(c.at("coordination_id").as_string()) + "/start", "");
    }
    // The limit is looked at before the id: "nope" does not exist, but the answer is 429 and not
    // 404.
    auto refused = co_await post("/v1/coordination/nope/start", "");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"error":{"code":"coordination_limit_reached",)"
                            R"("message":"Coordinator is at max_concurrent capacity"}})");
  });
}

TEST_F(AgentRuns, MailboxesDeliverByAddresseeInFifoOrder) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    EXPECT_EQ((co_await post("/v1/mailbox", R"({"agent_id":"a"})")).status, 201);
    EXPECT_EQ((co_await post("/v1/mailbox", R"({"agent_id":"b"})")).status, 201);
    auto again = co_await post("/v1/mailbox", R"({"agent_id":"a"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.doc().at("error").at("code"), "mailbox_exists");
    // A broadcast from a skips a's own box; posting under x's path still goes by to_agent.
    auto sent = co_await post("/v1/agent/message", R"({"from_agent":"a","topic":"t","payload":1})");
    // Two boxes exist and one is the sender's own, so one delivery is left.
    EXPECT_EQ(sent.doc().at("delivered"), 1);
    sent =
        co_await post("/v1/agent/x/message", R"({"from_agent":"a","to_agent":"b","topic":"t","payload":2})");
    EXPECT_EQ(sent.doc().at("delivered"), 1);
    // Leaving "to_agent" out makes a broadcast, as above; an explicit null is not taken for that
    // and is refused.
    auto null_to =
        co_await post("/v1/agent/message", R"({"from_agent":"a","to_agent":null,"topic":"t","payload":1})");
    EXPECT_EQ(null_to.status, 400);
    // Reading takes a message out of the box, one per request: first the broadcast with payload 1,
    // then the addressed one with 2. The third read finds the box empty, so the refused null
    // message left nothing behind.
    for (int want : {1, 2}) {
      auto got = (co_await get("/v1/agent/b/messages")).doc();
      CO_ASSERT_TRUE(got.at("messages").as_array().size() == 1u);
      EXPECT_EQ(got.at("messages").as_array()[0].at("payload"), want);
    }
    EXPECT_EQ((co_await get("/v1/agent/b/messages")).body, R"({"agent_id":"b","messages":[]})");
    EXPECT_EQ((co_await get("/v1/mailboxes")).body, R"({"mailbox_count":2,"agents":["a","b"]})");
    EXPECT_EQ((co_await curl(gw->url("/v1/mailbox/a"), {"-X", "DELETE", "-H", bearer()})).body,
              R"({"deleted":true,"agent_id":"a"})");
    // After the delete the box is unknown, which differs from an existing empty box: 404 instead
    // of an empty list.
    EXPECT_EQ((co_await get("/v1/agent/a/messages")).status, 404);

    // Every mailbox is bounded: a capacity below 1 is refused, and a full box drops for itself alone.
    for (const char* body : {R"({"agent_id":"c","max_size":0})", R"({"agent_id":"c","max_size":-3})"}) {
      auto refused = co_await post("/v1/mailbox", body);
      EXPECT_EQ(refused.status, 400) << body;
      EXPECT_EQ(refused.doc().at("error").at("code"), "invalid_max_size");
    }
    // Answers 201 and not 409, so the two refused requests above did not create "c".
    auto small = co_await post("/v1/mailbox", R"({"agent_id":"c","max_size":1})");
    EXPECT_EQ(small.status, 201);
    EXPECT_EQ(small.doc().at("config").at("max_size"), 1);
    // The boxes are now b and c, and the sender z has none. The first broadcast reaches both and
    // fills c, whose capacity is 1; the second reaches b alone, so the counts are 2 and then 1.
    for (int want : {2, 1}) {
      auto broadcast = co_await post("/v1/agent/message", R"({"from_agent":"z","topic":"t","payload":0})");
      EXPECT_EQ(broadcast.doc().at("delivered"), want) << broadcast.body;
    }
  });
}

TEST_F(AgentRuns, CoworkSessionsAreCreatedListedReadAndConfigured) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    EXPECT_EQ((co_await get("/v1/cowork/sessions")).body, R"({"sessions":[]})");
    auto created = co_await post("/v1/cowork/sessions", "{}");
    EXPECT_EQ(created.status, 201) << created.body;
    // The answer nests twice: the outer "session" holds the whole conversation with its messages,
    // the inner one the summary with title, state and key.
    auto summary = created.doc().at("session").at("session");
    EXPECT_EQ(summary.at("title"), "New chat");
    EXPECT_EQ(summary.at("state"), "Chat");
    // Without a "cwd" in the request the session takes the working directory the gateway was
    // started in.
    EXPECT_EQ(summary.at("cwd"), cwd.path().c_str());
    const std::string key(summary.at("session_key").as_string());
    EXPECT_TRUE(key.starts_with("cowork:")) << key;

    auto titled = (co_await post("/v1/cowork/sessions", R"({"title":"  Report  "})")).doc();
    const auto& messages = titled.at("session").at("messages").as_array();
    CO_ASSERT_TRUE(messages.size() == 1u);
    // The title is trimmed before it is used, and a session created with a title opens with a
    // status message naming it.
    EXPECT_EQ(messages[0].at("content"), "Conversation ready: Report");
    EXPECT_EQ(messages[0].at("kind"), "status");
    auto listed = (co_await get("/v1/cowork/sessions")).doc().at("sessions").as_array();
    EXPECT_EQ(listed.size(), 2u);

    // The key contains a colon and stands in the path unescaped.
    auto one = co_await get("/v1/cowork/sessions/" + key);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.doc().at("session").at("session").at("session_key"), key.c_str());
    auto unknown = co_await get("/v1/cowork/sessions/cowork:nope");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body,
              R"({"error":{"code":"session_not_found","message":"Cowork session not found: cowork:nope"}})");

    // All three values are trimmed. A provider that is blank after that counts as none, so the
    // summary has no "provider_override" member at all.
    auto configured = co_await post("/v1/cowork/sessions/" + key + "/config",
                                    R"({"title":" T ","model":" fake/m ","provider":"  "})");
    auto after = configured.doc().at("session").at("session");
    EXPECT_EQ(after.at("title"), "T");
    EXPECT_EQ(after.at("model_override"), "fake/m");
    EXPECT_FALSE(after.as_object().contains("provider_override"));
    // The directory is checked when the session is created, so a path that does not exist is
    // refused right away.
    auto missing_dir = co_await post("/v1/cowork/sessions", R"({"cwd":"/nonexistent/dir"})");
    EXPECT_EQ(missing_dir.status, 400);
    auto bad = co_await post("/v1/cowork/sessions/" + key + "/config", R"({"cwd":3})");
    // The path before the comma names the member with the wrong type, here "/cwd".
    EXPECT_EQ(bad.doc().at("error").at("message"),
              "Invalid cowork config params: JsonDecodeError((/cwd, String::from_json: expected string))");
  });
}

TEST_F(AgentRuns, CoworkMessageTurnRecordsToolMessagesAndTheAnswer) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    co_await start(model);
    if (gw->port() == 0) co_return;
    auto created = (co_await post("/v1/cowork/sessions", "{}")).doc();
    const std::string key(created.at("session").at("session").at("session_key").as_string());
    // Content that is blank after trimming is refused. No reply is queued yet, so this relies on
    // the model not being asked.
    auto empty = co_await post("/v1/cowork/sessions/" + key + "/messages", R"({"content":" \n "})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.doc().at("error").at("code"), "missing_content");

    // One turn makes two model calls: the first reply asks for a tool, and after the tool's result
    // the second gives the text. Both are queued beforehand because the post below answers when
    // the turn is over. The tool does not exist, which must not end the turn.
    model.push(agent::testing::tool_reply({{"c1", "no_such_tool", R"({"x":1})"}}));
    model.push(text_reply({"All ", "done"}));
    auto turn = co_await post("/v1/cowork/sessions/" + key + "/messages",
                              R"({"content":"  do it  ","model":"fake/m"})");
    EXPECT_EQ(turn.status, 200) << turn.body;
    auto doc = turn.doc();
    std::vector<std::string> kinds;
    for (const auto& m : doc.at("session").at("messages").as_array())
      kinds.emplace_back(m.at("kind").as_string());
    // One message is recorded for each step, in the order they happened; the unknown tool still
    // yields a "tool_result" that the second model call can follow.
    EXPECT_EQ(kinds, (std::vector<std::string>{"user", "thinking", "tool_call", "tool_result", "assistant"}));
    const auto& messages = doc.at("session").at("messages").as_array();
    CO_ASSERT_TRUE(messages.size() == 5u);
    EXPECT_EQ(messages[0].at("content"), "do it");
    EXPECT_EQ(messages[2].at("content"), "Tool: no_such_tool\n\nArguments:\n{\"x\":1}");
    // The id from the model's request is kept with the recorded call.
    EXPECT_EQ(messages[2].at("metadata").at("tool_call_id"), "c1");
    EXPECT_EQ(messages[4].at("content"), "All done");
    // The model sent with a message stays as the session's override, so the next message can leave
    // it out and still reaches the fake provider.
    EXPECT_EQ(doc.at("session").at("session").at("model_override"), "fake/m");

    // A provider that refuses: 500 with the error and the session holding the error message.
    model.push(FakeReply::json(400, {{"error", {{"message", "bad request"}}}}));
    auto failed = co_await post("/v1/cowork/sessions/" + key + "/messages", R"({"content":"again"})");
    EXPECT_EQ(failed.status, 500) << failed.body;
    auto fdoc = failed.doc();
    EXPECT_EQ(fdoc.at("error").at("code"), "agent_failed");
    // The failed turn is kept in the conversation: its last message is the error, and the session
    // travels in the same answer as the error code.
    EXPECT_EQ(fdoc.at("session").at("messages").as_array().back().at("kind"), "error");
  });
}

TEST_F(AgentRuns, CoworkPlanPromoteConfirmAndResume) {
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    // Every model call is refused: the planner falls back to its one-step draft and job steps fail fast.
    model.set_default(FakeReply::json(400, {{"error", {{"message", "no model here"}}}}));
    co_await start(model);
    if (gw->port() == 0) co_return;
    auto created = (co_await post("/v1/cowork/sessions", "{}")).doc();
    const std::string key(created.at("session").at("session").at("session_key").as_string());
    const std::string base = "/v1/cowork/sessions/" + key;
    // Reduces a session document to the kinds of its messages, so that a whole conversation can be
    // compared as one list.
    auto kinds_of = [](const json::value& doc) {
      std::vector<std::string> kinds;
      for (const auto& m : doc.at("session").at("messages").as_array())
        kinds.emplace_back(m.at("kind").as_string());
      return kinds;
    };

    // A preview needs a plan to show; before any plan was made the session is in the wrong state,
    // hence 409.
    auto inactive = co_await post(base + "/preview", "{}");
    EXPECT_EQ(inactive.status, 409);
    EXPECT_EQ(inactive.body,
              R"({"error":{"code":"plan_mode_inactive","message":"No active plan mode for this session"}})");
    EXPECT_EQ((co_await post("/v1/cowork/sessions/cowork:nope/promote", "{}")).status, 404);
    // Both fields are blank after trimming, so there is nothing to plan from.
    auto blank = co_await post(base + "/plan", R"({"request_text":" ","guidance":"\n"})");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(blank.doc().at("error").at("code"), "missing_request_text");

    // A blank request_text gives way to the guidance, which is trimmed and recorded as the
    // command: "Summarise the logs".
    auto planned =
        co_await post(base + "/plan", R"({"request_text":"  ","guidance":" Summarise the logs "})");
    EXPECT_EQ(planned.status, 200) << planned.body;
    // The checks below read members that an error answer does not have, so the test stops here
    // instead of failing again at each of them.
    if (planned.status != 200) co_return;
    auto pdoc = planned.doc();
    EXPECT_EQ(pdoc.at("session").at("session").at("state"), "Plan");
    EXPECT_EQ(kinds_of(pdoc), (std::vector<std::string>{"command", "plan_preview"}));
    EXPECT_EQ(pdoc.at("session").at("messages").as_array()[0].at("content"), "Summarise the logs");
    EXPECT_EQ(pdoc.at("session").at("plan_preview"),
              pdoc.at("session").at("messages").as_array()[1].at("content"));

    // A note through preview and one through the message route both re-plan.
    auto previewed = (co_await post(base + "/preview", R"({"guidance":" add a chart "})")).doc();
    // A message sent during plan mode goes to the planner and not into a normal turn, so it adds a
    // plan preview and no assistant message.
    auto turned = co_await post(base + "/messages", R"({"content":"per day","model":"ignored"})");
    EXPECT_EQ(turned.status, 200) << turned.body;
    if (turned.status != 200) co_return;
    // Three pairs, one per planning step. A note through preview is recorded as "command", one
    // through the message route as "user".
    EXPECT_EQ(kinds_of(turned.doc()), (std::vector<std::string>{"command", "plan_preview", "command",
                                                                "plan_preview", "user", "plan_preview"}));
    // This document was read before the message was sent, so it has the first four of the six.
    EXPECT_EQ(kinds_of(previewed).size(), 4u);
    // A preview without a note shows the candidate again: one message, the same text.
    auto shown = (co_await post(base + "/preview", "{}")).doc();
    const auto& shown_messages = shown.at("session").at("messages").as_array();
    // Six messages from the three pairs and one more for the repeated preview.
    CO_ASSERT_TRUE(shown_messages.size() == 7u);
    EXPECT_EQ(shown_messages[6].at("content"), shown_messages[5].at("content"));

    auto promoted = co_await post(base + "/promote", "{}");
    EXPECT_EQ(promoted.status, 200) << promoted.body;
    if (promoted.status != 200) co_return;
    auto prdoc = promoted.doc();
    // Refers into `prdoc`, which therefore has to be a named local that outlives it.
    const auto& last = prdoc.at("session").at("messages").as_array().back();
    EXPECT_EQ(last.at("kind"), "proposal");
    const std::string proposal_id(last.at("metadata").at("proposal_id").as_string());
    EXPECT_EQ(prdoc.at("session").at("session").at("state"), "Proposal");
    EXPECT_EQ(prdoc.at("session").at("linked_proposal").at("id"), proposal_id.c_str());
    EXPECT_EQ(prdoc.at("session").at("linked_proposal").at("status"), "Draft");
    // Promoting ends plan mode: the preview is gone, a draft proposal is linked in its place, and
    // a second promote finds no plan and is refused.
    EXPECT_FALSE(prdoc.at("session").as_object().contains("plan_preview"));
    EXPECT_EQ((co_await post(base + "/promote", "{}")).status, 409);

    auto unknown = co_await post(base + "/proposals/nope/confirm", "");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.doc().at("error").at("code"), "proposal_not_found");
    auto confirmed = co_await post(base + "/proposals/" + proposal_id + "/confirm", "");
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    if (confirmed.status != 200) co_return;
    auto cdoc = confirmed.doc();
    EXPECT_EQ(cdoc.at("session").at("session").at("state"), "Run");
    EXPECT_EQ(cdoc.at("session").at("linked_proposal").at("status"), "Confirmed");
    const auto& event = cdoc.at("session").at("messages").as_array().back();
    EXPECT_EQ(event.at("kind"), "run_event");
    std::vector<std::string> keys;
    // The order of the keys is part of the check, as in the exact metadata text compared further
    // down.
    for (const auto& kv : event.at("metadata").as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"proposal_id", "run_id", "job_id"}));
    const std::string run_id(event.at("metadata").at("run_id").as_string());
    const std::string job_id(event.at("metadata").at("job_id").as_string());
    EXPECT_EQ(cdoc.at("session").at("linked_run").at("id"), run_id.c_str());
    // A proposal can be confirmed once, so repeating the request does not start another run.
    auto again = co_await post(base + "/proposals/" + proposal_id + "/confirm", "");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.doc().at("error").at("code"), "proposal_confirm_failed");

    // The started run ends (its model refuses); a finished run is not resumed.
    json::value run_doc;
    // Waits until the run has left both "Pending" and "Running", whatever it ends in, for about 30
    // s at most. Resuming is refused for a run that is not waiting, and the check below wants one
    // that has ended.
    for (int i = 0; i < 300; ++i) {
      run_doc = (co_await get(base)).doc().at("session").at("linked_run");
      const std::string status(run_doc.at("status").as_string());
      if (status != "Pending" && status != "Running") break;
      co_await platform::sleep_ms(100);
    }
    const std::string resume = base + "/runs/" + run_id + "/resume";
    auto finished = co_await post(resume, R"({"content":"yes"})");
    EXPECT_EQ(finished.status, 409) << json::write(run_doc);
    EXPECT_EQ(finished.doc().at("error").at("code"), "run_not_waiting");
    EXPECT_EQ(
        (co_await post(base + "/runs/nope/resume", R"({"content":"yes"})")).doc().at("error").at("code"),
        "run_not_found");
    // The shape of the body is judged before the state of the run: this run is finished, yet the
    // answer is "invalid_params" and not "run_not_waiting".
    EXPECT_EQ((co_await post(resume, R"({"content":1})")).doc().at("error").at("code"), "invalid_params");

    // The same run marked waiting for input while the gateway is down, then answered from the session.
    gw.reset();
    // The record is changed on disk while no gateway runs, so no process can overwrite it or hold
    // an older state. It is parsed and written back with one member replaced, which keeps the rest
    // as the gateway wrote it.
    const std::string meta = product() + "/jobs/runs/" + run_id + "/meta.json";
    auto record = json::parse(testsupport::read_file(meta));
    record.as_object()["status"] = "WaitingForInput";
    testsupport::write_file(meta, json::write(record));
    // The home directory is the same, so the new process finds the session and the edited run
    // record.
    co_await start(model);
    if (gw->port() == 0) co_return;
    // Starting up does not end or relaunch a waiting run; it is still waiting when the session is
    // read.
    EXPECT_EQ((co_await get(base)).doc().at("session").at("linked_run").at("status"), "WaitingForInput");
    auto empty = co_await post(resume, R"({"content":"  "})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.doc().at("error").at("code"), "missing_resume_content");
    // substr(7) cuts off "cowork:", which has seven characters. The bare rest is no session key,
    // so the lookup fails with 404 although the run exists.
    EXPECT_EQ((co_await post("/v1/cowork/sessions/" + key.substr(7) + "/runs/" + run_id + "/resume",
                             R"({"content":"yes"})"))
                  .status,
              404);
    auto resumed = co_await post(resume, R"({"content":"  go ahead  "})");
    EXPECT_EQ(resumed.status, 200) << resumed.body;
    if (resumed.status != 200) co_return;
    auto rdoc = resumed.doc();
    const auto& messages = rdoc.at("session").at("messages").as_array();
    CO_ASSERT_TRUE(messages.size() >= 2u);
    // The answer of the user comes before the event that reports the resume. The size was checked
    // first because size() is unsigned and subtracting 2 from less would wrap around.
    const auto& user = messages[messages.size() - 2];
    EXPECT_EQ(user.at("kind"), "resume");
    EXPECT_EQ(user.at("content"), "go ahead");
    // The user's message refers to the run alone, the event after it to the run and the job; both
    // are compared as text, which fixes the order of the members.
    EXPECT_EQ(json::write(user.at("metadata")), R"({"run_id":")" + run_id + R"("})");
    EXPECT_EQ(messages.back().at("content").as_string(),
              "Resumed waiting run `" + run_id + "` for job `" + job_id + "`.");
    EXPECT_EQ(json::write(messages.back().at("metadata")),
              R"({"run_id":")" + run_id + R"(","job_id":")" + job_id + R"("})");
    // The relaunched run leaves the waiting state.
    std::string status = "WaitingForInput";
    // One round per 100 ms up to the bound for loaded machines. Any other status ends the loop,
    // since the refused model may have failed the run before it is seen running.
    for (int i = 0; i < testsupport::kLoadedMachineBoundMs / 100 && status == "WaitingForInput"; ++i) {
      co_await platform::sleep_ms(100);
      status =
          std::string((co_await get(base)).doc().at("session").at("linked_run").at("status").as_string());
    }
    EXPECT_NE(status, "WaitingForInput") << gw->read_log();

    // Planning again starts plan mode afresh and lets go of the linked proposal and run.
    auto replanned = (co_await post(base + "/plan", R"({"request_text":"Another job"})")).doc();
    // The links are dropped as members and not set to null, so their absence is what is checked,
    // in the summary and for the linked run beside it.
    const auto& summary = replanned.at("session").at("session").as_object();
    EXPECT_EQ(summary.at("state"), "Plan");
    EXPECT_FALSE(summary.contains("linked_proposal_id"));
    EXPECT_FALSE(summary.contains("linked_run_id"));
    EXPECT_FALSE(replanned.at("session").as_object().contains("linked_run"));
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
