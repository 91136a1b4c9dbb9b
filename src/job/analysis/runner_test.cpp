// The single-response and local agent runners against a loopback fake Chat Completions provider that
// streams its replies as server-sent events.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/testing.hpp"
#include "job/analysis/execution.hpp"
#include "job/analysis/journal.hpp"
#include "job/analysis/local_runner.hpp"
#include "job/analysis/single_response.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

namespace json = boost::json;
using agent::testing::Call;
using agent::testing::chunk_json;
using agent::testing::data_lines;
using agent::testing::text_reply;
using agent::testing::tool_reply;
using platform::Task;
using platform::json::parse;
using platform::json::write;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// The number runs through the call id, the path and the content, so a journal entry or a file
// shows which call made it: write_call(3) has the id call_3 and writes "body 3" to f3.txt. The
// arguments are JSON text, not an object.
Call write_call(int n) {
  return {"call_" + std::to_string(n), "write_to_file",
          write(json::object{{"path", "f" + std::to_string(n) + ".txt"},
                             {"content", "body " + std::to_string(n)}})};
}

// Text deltas, then (after `hang_ms`) the rest of a stream that never comes in time.
FakeReply stalled_text_reply(const std::vector<std::string>& deltas, std::int64_t hang_ms) {
  FakeReply reply = text_reply(deltas, false);
  // The delayed step goes in front of the reply's last two events, so the stream has sent its
  // deltas but not its end while it hangs. The reply needs at least two events, or the position
  // would lie before the beginning.
  reply.events.insert(
      reply.events.end() - static_cast<std::ptrdiff_t>(2),
      testsupport::SseStep{hang_ms, "data: " + chunk_json(json::object{{"content", "late"}}) + "\n\n"});
  return reply;
}

// Gives each test a fresh home directory, which holds the provider settings, and a fresh work
// directory, where the agent's tools write. A test calls configure inside the server's coroutine,
// because the address is known only there, and before it runs a request, because the model is
// loaded from the home.
class AnalysisRunner : public ::testing::Test {
 protected:
  support::TempHome home;
  testsupport::TempDir work;

  void configure(const std::string& base_url) { support::write_fake_provider(home.path(), base_url); }

  // Builds a complete request that a test then narrows or alters. The model has to be one that the
  // fake provider settings define, and time-outs and provider-task settings go in through the
  // metadata. Tools come from the default contract, so a test that wants fewer replaces it.
  job::AnalysisRequest request(json::value metadata = json::object{}) const {
    job::AnalysisRequest r;
    r.job_id = "job-1";
    r.run_id = "run-1";
    r.step_id = "analyse";
    r.prompt = "Do the work.";
    r.model = "fake/m";
    r.cwd = work.path();
    r.home = home.path();
    r.system_prompt = "You analyse.";
    r.tool_contract = job::default_analysis_tool_contract(true);
    r.metadata = std::move(metadata);
    return r;
  }

  // Reads the journal back from disk, at the path derived from the request, so it can be compared
  // with the entries returned in the metadata.
  static json::value journal_file(const job::AnalysisRequest& r) {
    return parse(testsupport::read_file(job::analysis_tool_journal_path(r)));
  }
};

TEST_F(AnalysisRunner, SingleResponseAssemblesTheStreamedReplyAndItsUsage) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // Blank deltas stand at the start, in the middle and at the end. Only the outer ones may
    // vanish: the space inside "two words" and the two line breaks before the closing brace have
    // to survive, which fails if deltas are trimmed or skipped one by one.
    const std::vector<std::string> deltas{"\n",      "{\"answer\":", " ", "\"two", " ",
                                          "words\"", "\n\n",         "}", " "};
    s.push(text_reply(deltas));
    job::AnalysisRequest r = request();
    job::AnalysisOutcome out = co_await job::run_single_response_analysis_runner(r);
    CO_ASSERT_TRUE(out.ok());
    const job::AnalysisExecution& e = out.value();
    EXPECT_EQ(e.content, "{\"answer\": \"two words\"\n\n}");
    EXPECT_EQ(e.model, "fake/m");
    EXPECT_FALSE(e.conversation_id);
    // An unknown cache count is written as null here, while the result metrics below leave the
    // member out.
    EXPECT_EQ(write(*job::usage_json(e.usage)),
              R"({"input_tokens":100,"output_tokens":5,"total_tokens":105,"cache_read_tokens":null})");
    EXPECT_EQ(write(job::result_metrics(e)), R"({"input_tokens":100,"output_tokens":5,"total_tokens":105})");
    EXPECT_EQ(write(e.metadata), write(job::analysis_execution_metadata(r)));

    json::value body = parse(s.requests().at(0).body);
    EXPECT_EQ(write(body.at("messages")),
              R"([{"role":"system","content":"You analyse."},{"role":"user","content":"Do the work."}])");
    EXPECT_EQ(write(body.at("response_format")), R"({"type":"json_object"})");
    EXPECT_EQ(write(body.at("stream_options")), R"({"include_usage":true})");
    EXPECT_EQ(write(body.at("usage")), R"({"include":true})");
    // The member must be absent altogether; an empty list would fail too.
    EXPECT_FALSE(body.as_object().contains("tools"));
  });
}

TEST_F(AnalysisRunner, UsageHelpers) {
  EXPECT_EQ(job::usage_json(std::nullopt), std::nullopt);
  // The total is passed on as given, 150 and not the sum 120, and a known cache count is wrapped
  // in an array of one.
  EXPECT_EQ(write(*job::usage_json(ai::usage(100, 20, 150, 64))),
            R"({"input_tokens":100,"output_tokens":20,"total_tokens":150,"cache_read_tokens":[64]})");
  // Without usage the metrics are an empty object, not zeros that would read as measured values.
  EXPECT_EQ(write(job::result_metrics(job::AnalysisExecution{})), "{}");
}

TEST_F(AnalysisRunner, SingleResponseTimeOutAndMissingModel) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    s.push(FakeReply::hang());
    job::AnalysisExecutor single{job::run_single_response_analysis_runner};
    // The call goes through execute_analysis_request because the runner itself raises on a
    // time-out; the wrapper turns that into a failed outcome and puts its own words in front.
    job::AnalysisOutcome out = co_await job::execute_analysis_request(
        single, request(json::object{{"timeout_ms", 200}}), {}, "analyse");
    CO_ASSERT_TRUE(!out.ok());
    EXPECT_EQ(out.text(), "Analysis execution failed: HTTP 408: Model request timed out after 200ms");

    job::AnalysisRequest unknown = request();
    unknown.model = "nosuch/model";
    // No reply is queued for this request, since the runner refuses before it makes a chat call.
    // The failure is an outcome and not an exception, so the runner can be called directly.
    job::AnalysisOutcome missing = co_await job::run_single_response_analysis_runner(unknown);
    CO_ASSERT_TRUE(!missing.ok());
    EXPECT_EQ(missing.text(), "Model not found: nosuch/model");
  });
}

TEST_F(AnalysisRunner, ProviderTaskAskingForOneReplyIsAnsweredBySingleResponse) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    s.push(text_reply({"{}"}));
    // The task id sits in nested step metadata with spaces around it, and the mode below has a
    // capital letter; the request must still be recognised as a provider task.
    job::AnalysisRequest r =
        request(json::object{{"step_metadata", json::object{{"extension_task_id", " t1 "}}}});
    r.execution_mode = "Provider";
    r.enable_tools = false;
    EXPECT_TRUE(job::provider_task_single_response_requested(r));
    // The local runner is called on purpose: it has to hand the request over by itself. The JSON
    // response format in the sent body shows that the single-response path answered.
    job::AnalysisOutcome out = co_await job::run_local_analysis_runner(r);
    CO_ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().content, "{}");
    EXPECT_EQ(write(parse(s.requests().at(0).body).at("response_format")), R"({"type":"json_object"})");

    // With tools on, the same task no longer asks for a single reply.
    r.enable_tools = true;
    EXPECT_FALSE(job::provider_task_single_response_requested(r));
    // The force flag outweighs the enabled tools, and the task id is found at the top level as
    // well.
    r.metadata = json::object{{"extension_task_id", "t1"}, {"provider_force_single_response", true}};
    EXPECT_TRUE(job::provider_task_single_response_requested(r));
    // Outside provider mode neither the task id nor the force flag counts.
    r.execution_mode = "local";
    EXPECT_FALSE(job::provider_task_single_response_requested(r));
  });
}

TEST_F(AnalysisRunner, LocalAgentWritesFilesAndKeepsTheJournal) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // Each call adds a start and a finish entry, so twelve calls make 24 and go over the bound of
    // 20. Ten calls would just fit, and the trimming would go untested.
    constexpr int kCalls = 12;
    // One call per reply makes the agent take twelve tool rounds before the reply with the final
    // text.
    for (int n = 1; n <= kCalls; ++n) s.push(tool_reply({write_call(n)}));
    s.push(text_reply({"All", " ", "files", " ", "written", "\n"}));
    job::AnalysisRequest r = request();
    co_await job::initialize_analysis_tool_journal(r);
    job::AnalysisOutcome out = co_await job::run_local_analysis_runner(r);
    CO_ASSERT_TRUE(out.ok());
    const job::AnalysisExecution& e = out.value();
    for (int n = 1; n <= kCalls; ++n)
      EXPECT_EQ(testsupport::read_file(work.file("f" + std::to_string(n) + ".txt")),
                "body " + std::to_string(n));
    EXPECT_EQ(e.content, "All files written\n");  // the final message as it came
    EXPECT_EQ(e.model, "fake/m");
    EXPECT_TRUE(e.conversation_id && e.conversation_id->size() == 36);
    EXPECT_EQ(e.usage, ai::usage(100, 5));

    // Metadata: the last 20 of the 24 entries, whole; the first kept is the start of call 3.
    const json::object& m = e.metadata.as_object();
    EXPECT_EQ(m.at("tool_call_journal_path"), json::value(job::analysis_tool_journal_path(r)));
    const json::array& entries = m.at("tool_call_journal").as_array();
    CO_ASSERT_EQ(entries.size(), 20u);
    // The arguments stay the JSON text the model sent, hence the escaped quotation marks inside
    // the string. A start entry has neither "ok" nor "result"; those come with the finish entry.
    EXPECT_EQ(write(entries.front()), R"({"phase":"start","tool":"write_to_file","call_id":"call_3",)"
                                      R"("arguments":"{\"path\":\"f3.txt\",\"content\":\"body 3\"}"})");
    EXPECT_EQ(entries.back().at("phase"), json::value("finish"));
    EXPECT_EQ(entries.back().at("ok"), json::value(true));
    EXPECT_TRUE(entries.back().as_object().contains("result"));
    // A run that ends in time leaves the member out instead of setting it to false.
    EXPECT_FALSE(m.contains("timed_out"));

    // The file was rewritten after every entry: the session entry, then the same bounded entries.
    json::value file = journal_file(r);
    // The session entry does not count towards the bound: 1 + 20 entries.
    CO_ASSERT_EQ(file.as_array().size(), 21u);
    EXPECT_EQ(file.as_array().front(), job::analysis_session_journal_entry(r));
    EXPECT_EQ(json::array(file.as_array().begin() + 1, file.as_array().end()), entries);

    std::vector<std::string> logs = job::analysis_tool_journal_logs(e.metadata);
    CO_ASSERT_EQ(logs.size(), 7u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the text after "ok" is left open.
    EXPECT_EQ(logs.back().rfind("tool[finish]: write_to_file ok ", 0), 0u) << logs.back();

    // The agent was offered the contract's tools, write_to_file for a model without apply_patch.
    json::value body = parse(s.requests().at(0).body);
    std::vector<std::string> offered;
    for (const auto& t : body.at("tools").as_array())
      offered.emplace_back(t.at("function").at("name").as_string());
    // The order is compared too, so a tool added to, removed from or moved within the offered list
    // fails here.
    EXPECT_EQ(offered,
              (std::vector<std::string>{"execute_command", "list_files", "glob_files", "list_resources",
                                        "read_resource", "delegate_run", "read_file", "todo", "search_files",
                                        "unlimited_ocr", "write_to_file", "patch_edit"}));
  });
}

TEST_F(AnalysisRunner, LocalAgentWithToolsOffOrOnlyRuntimeContext) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    s.push(text_reply({"a"}));
    // Both runs draw on one queue of replies: "a" answers the first, the tool call and "b" answer
    // the second. The second run's first request therefore has index 1.
    s.push(tool_reply({{"c1", "runtime_context", "{}"}}));
    s.push(text_reply({"b"}));
    job::AnalysisRequest off = request();
    // The contract still lists tools, so this shows that the switch alone keeps them out of the
    // request.
    off.enable_tools = false;
    CO_ASSERT_TRUE((co_await job::run_local_analysis_runner(off)).ok());
    EXPECT_FALSE(parse(s.requests().at(0).body).as_object().contains("tools"));

    job::AnalysisRequest context = request();
    // The empty contract clears the default tools first, so that runtime_context is the only one
    // left.
    context.tool_contract = job::AnalysisToolContract{};
    context.tool_contract.runtime_context = true;
    job::AnalysisOutcome out = co_await job::run_local_analysis_runner(context);
    CO_ASSERT_TRUE(out.ok());
    // The parsed body needs a name because the array below is a reference into it, which would
    // dangle if the body were a temporary.
    const json::value second = parse(s.requests().at(1).body);
    const json::array& tools = second.at("tools").as_array();
    CO_ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].at("function").at("name"), json::value("runtime_context"));
    // Index 0 is the start entry of the only call, index 1 its finish.
    const json::value& finish = out.value().metadata.at("tool_call_journal").as_array().at(1);
    // The directories differ from run to run, so they are spliced into the expected text.
    EXPECT_EQ(write(finish.at("result")),
              R"({"cwd":")" + work.path() + R"(","home":")" + home.path() +
                  R"(","run_id":"run-1","job_id":"job-1","step_id":"analyse","model_name":"fake/m",)"
                  R"("enabled_tools":["runtime_context"]})");
  });
}

TEST_F(AnalysisRunner, LocalAgentCutOffByItsTimeOut) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // The limit has to leave time for the tool round, yet end long before the stall of 20000 ms.
    const json::value bounded = json::object{{"timeout_ms", 1500}};
    // A partial answer: the deltas before the stall are the content, marked as cut. (The agent itself
    // passes on no delta that is only whitespace; spaces inside deltas stay.)
    s.push(tool_reply({write_call(1)}));
    s.push(stalled_text_reply({"Hello", " ", " world"}, 20000));
    job::AnalysisOutcome partial = co_await job::run_local_analysis_runner(request(bounded));
    // Text received before the cut makes the outcome a success; the metadata tells the caller that
    // it is incomplete.
    CO_ASSERT_TRUE(partial.ok());
    // The lone " " delta is dropped and the space inside " world" stays, so there is one space and
    // not two.
    EXPECT_EQ(partial.value().content, "Hello world");
    EXPECT_EQ(partial.value().metadata.at("timed_out"), json::value(true));
    EXPECT_EQ(partial.value().metadata.at("timeout_ms"), json::value(1500));
    // The start and finish of the call made before the stall are kept.
    EXPECT_EQ(partial.value().metadata.at("tool_call_journal").as_array().size(), 2u);
    EXPECT_EQ(job::analysis_tool_journal_logs(partial.value().metadata).at(1).rfind("timed_out: true", 0),
              0u);

    // No answer at all.
    s.push(FakeReply::hang());
    // With no text to return, the same limit gives a failed outcome instead.
    job::AnalysisOutcome none = co_await job::run_local_analysis_runner(request(bounded));
    CO_ASSERT_TRUE(!none.ok());
    EXPECT_EQ(none.text(), "Analysis agent timed out before producing a final answer after 1500ms");
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
