// Model planning against the loopback fake provider: the provider is listed in the suite's providers.json,
// the loader resolves it, and the fake answers with streamed Chat Completions replies.
#include "scrivel/planning/planner.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/testing.hpp"
#include "scrivel/planning/planner_prompt.hpp"
#include "scrivel/testkit.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace json = platform::json;
using namespace scrivel;
using agent::testing::text_reply;
using agent::testing::tool_reply;
using support::with_fake_server;
using testsupport::FakeHttpServer;

namespace {

// The golden files beside this source.
std::string golden(const std::string& name) { return testkit::golden("planning", name); }

// Builds a turn command by pasting the arguments straight into JSON text, so model and text must
// not contain quotes or backslashes. Text in extra lands after the packet as top-level members and
// must bring its own leading comma: passing ,"command":"cancel" gives
// {"session_id":"s1",...,"packet":{"command_id":"c1"},"command":"cancel"}.
json::object command(std::string_view model, std::string_view text, std::string_view extra = "") {
  return json::parse(R"({"session_id":"s1","model":")" + std::string(model) + R"(","text":")" +
                     std::string(text) + R"(","packet":{"command_id":"c1"})" + std::string(extra) + "}")
      .as_object();
}

// Keeps the events in plan order, so a comparison with the result pins both their sequence and
// their number.
std::vector<std::string> kinds(const json::value& plan) {
  std::vector<std::string> out;
  for (const auto& event : plan.at("events").as_array()) out.emplace_back(event.at("kind").as_string());
  return out;
}

// The suite directory is rebuilt under a fresh temporary directory for each test. Members are
// initialised in declaration order and home and suite are derived from dir, so dir has to stay
// first.
class ScrivelPlanner : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string home = dir.path() + "/home";
  std::string suite = dir.path() + "/suite";

  // Has to run inside the server callback, because providers.json needs the URL the fake is
  // listening on. It lists one provider, fake, with one model, m, so "fake/m" resolves and
  // "fake/zz" does not. The base URL ends in /v1, which is where the front of the request target
  // checked below comes from.
  platform::Task<std::shared_ptr<model::Loader>> loader_for(FakeHttpServer& server) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(suite + "/.ostrane/products/tarnwick");
    testsupport::write_file(suite + "/.ostrane/products/tarnwick/providers.json",
                            R"({"providers":{"fake":{"baseUrl":")" + server.url() +
                                R"(/v1","apiKey":"k","models":[{"id":"m"}]}}})");
    co_return co_await model::Loader::create(home, suite);
  }
};

// Walks one conversation through three turns. Each follow-up receives the plan returned before it,
// since that plan carries the transcript the next request is built from.
TEST_F(ScrivelPlanner, FirstAndFollowUpStepsThenFinish) {
  with_fake_server([&](FakeHttpServer& s) -> platform::Task<void> {
    auto loader = co_await loader_for(s);
    auto cmd = command("fake/m", "implement a parser in src/p.drr");
    // The reply offers two calls, but "nope" is no Scrivel tool and is dropped while the valid
    // read survives. That is why the event detail below counts 1 call rather than 2.
    s.push(tool_reply({{"call_1", "read", R"({"path":"src/p.drr"})"}, {"call_x", "nope", "{}"}},
                      "Looking first"));
    auto first = co_await runtime_turn_plan_tool_calls(loader, cmd, 5);
    EXPECT_EQ(first.at("planner_mode"), json::value("model-tool-calls"));
    EXPECT_EQ(kinds(first),
              (std::vector<std::string>{"runtime.planner_started", "runtime.planner_selected"}));
    EXPECT_EQ(first.at("events").at(1).at("detail"),
              json::value("Model `fake/m` selected 1 Scrivel tool call(s)."));
    // Comparing the written text instead of values also pins the order of the members and shows
    // that call_x left no trace.
    EXPECT_EQ(
        json::write(first.at("tool_calls")),
        R"([{"tool":"read","arguments":{"path":"src/p.drr"},"tool_call_id":"call_1","planner":"model-tool-call"}])");
    EXPECT_EQ(first.at("model_response_message").at("content"), json::value("Looking first"));

    // The request the fake received: the golden prompt and tools, the resolved model name.
    auto sent = json::parse(s.requests().back().body);
    EXPECT_EQ(s.requests().back().target, "/v1/chat/completions");
    // The command says "fake/m", but the provider must be sent its own model id, without the
    // provider prefix.
    EXPECT_EQ(sent.at("model"), json::value("m"));
    EXPECT_EQ(sent.at("max_tokens"), json::value(1200));
    EXPECT_EQ(sent.at("stream"), json::value(true));
    // The plan has to hand back exactly the messages that were sent, because the follow-up turn
    // extends this list.
    EXPECT_EQ(sent.at("messages"), json::value(first.at("model_messages")));
    EXPECT_EQ(sent.at("messages").at(0).at("content"), json::value(runtime_turn_model_system_prompt()));
    EXPECT_EQ(sent.at("tools"), json::parse(golden("planner-tools.json")));

    // Only the surviving call is carried forward, paired with one execution result, as if the read
    // had been run.
    auto calls = first.at("tool_calls").as_array();
    json::array executions{
        json::object{{"tool", "read"}, {"accepted", true}, {"result", {{"output", "fn main"}}}}};
    s.push(tool_reply({{"call_2", "read", R"({"path":"roza.mod"})"}}));
    auto second = co_await runtime_turn_model_followup_plan(loader, cmd, first, calls, executions, 6);
    EXPECT_EQ(kinds(second),
              (std::vector<std::string>{"runtime.planner_started", "runtime.planner_selected"}));
    EXPECT_EQ(second.at("events").at(0).at("title"), json::value("Scrivel model planner continued"));
    auto followup = json::parse(s.requests().back().body).at("messages").as_array();
    // Stops the test before the fixed indexes below could run past the end. The plain ASSERT
    // macros use a bare return, which a coroutine does not allow, hence the CO_ form. The four
    // messages are the two from the first request, the assistant reply and one tool result.
    CO_ASSERT_EQ(followup.size(), 4u);
    EXPECT_EQ(followup[2].at("role"), json::value("assistant"));
    EXPECT_EQ(followup[3].at("role"), json::value("tool"));
    // The result is tied to the call it answers by id. With four messages in all, the dropped
    // call_x has no result message of its own.
    EXPECT_EQ(followup[3].at("tool_call_id"), json::value("call_1"));

    // Two inspection steps without a write: the recovery instruction goes last; a text reply finishes.
    s.push(text_reply({"Parser ", "done."}));
    // The same executions array serves again here, as this step checks only the last message sent
    // and the finish call that comes back.
    auto third = co_await runtime_turn_model_followup_plan(loader, cmd, second,
                                                           second.at("tool_calls").as_array(), executions, 7);
    auto last = json::parse(s.requests().back().body).at("messages").as_array().back();
    EXPECT_EQ(last.at("role"), json::value("user"));
    EXPECT_TRUE(last.at("content").as_string().starts_with("Implementation recovery boundary:"));
    // The two streamed pieces "Parser " and "done." are joined into one answer. A text reply has
    // no tool call id from the model, so the finish call gets a fixed one.
    EXPECT_EQ(json::write(third.at("tool_calls")),
              R"([{"tool":"finish","arguments":{"answer":"Parser done."},)"
              R"("tool_call_id":"model-assistant-content-finish","planner":"model-assistant-content"}])");
    co_await s.stop();
  });
}

// Each row must end in a failed plan with an empty tool call list, so a caller has nothing to
// execute after a planning error.
TEST_F(ScrivelPlanner, FailsClosed) {
  with_fake_server([&](FakeHttpServer& s) -> platform::Task<void> {
    auto loader = co_await loader_for(s);
    // A row without a reply also states that planning must fail before any request reaches the
    // fake; the request count at the end of the loop checks this.
    struct Row {
      json::object command;
      std::optional<testsupport::FakeReply> reply;
      std::string message;  // a prefix of the failure message
      std::string first_kind;
    };
    std::vector<Row> rows;
    // Differs from an ordinary command by the leading space in the model and by the cancel
    // command.
    rows.push_back({command(" fake/m", "implement it", R"(,"command":"cancel")"), std::nullopt,
                    "Scrivel requires a model selected from the provider catalog",
                    "runtime.planner_started"});
    rows.push_back({command("fake/zz", "implement it"), std::nullopt,
                    "model planner unavailable: model not found", "runtime.planner_started"});
    // Text of white space alone is not turned into a finish call, unlike the "Parser done." reply
    // in the test above.
    rows.push_back({command("fake/m", "implement it"), text_reply({"  \n"}),
                    "model planner returned no usable Scrivel tool calls", "runtime.planner_started"});
    // When the unknown tool is the sole call, dropping it leaves nothing and the whole plan fails.
    rows.push_back({command("fake/m", "implement it"), tool_reply({{"c", "delete_everything", "{}"}}),
                    "model planner returned no usable Scrivel tool calls", "runtime.planner_started"});
    rows.push_back({command("fake/m", "implement it"),
                    testsupport::FakeReply::json(400, json::object{{"error", {{"message", "bad model"}}}}),
                    "model planner failed: ", "runtime.planner_started"});
    // The reply is held for 5000 ms against a limit of 1000 ms, the shortest limit the planner
    // grants, so the time-out wins by a wide margin.
    auto slow = text_reply({"late"});
    slow.delay_ms = 5000;
    rows.push_back({command("fake/m", "implement it", R"(,"payload":{"planner_timeout_ms":1000})"), slow,
                    "model planner failed: ", "runtime.planner_started"});
    for (auto& row : rows) {
      // All rows share one server, so requests are counted as a difference per row.
      auto before = s.requests().size();
      if (row.reply) s.push(*row.reply);
      auto plan = co_await runtime_turn_plan_tool_calls(loader, row.command, 9);
      EXPECT_EQ(plan.at("failed"), json::value(true)) << row.message;
      EXPECT_TRUE(plan.at("tool_calls").as_array().empty());
      EXPECT_TRUE(plan.at("message").as_string().starts_with(row.message)) << plan.at("message");
      EXPECT_EQ(kinds(plan), (std::vector<std::string>{row.first_kind, "runtime.planner_failed"}));
      EXPECT_EQ(plan.at("events").at(1).at("detail"), plan.at("message"));
      // Exactly one request per reply also shows that neither the 400 answer nor the time-out is
      // retried.
      EXPECT_EQ(s.requests().size(), before + (row.reply ? 1 : 0)) << row.message;
    }
    // The time-out is the command's, reported by the transport.
    co_await s.stop();
  });
}

TEST_F(ScrivelPlanner, ModesBesidesTheModelAndFollowUpWithoutTranscript) {
  with_fake_server([&](FakeHttpServer& s) -> platform::Task<void> {
    auto loader = co_await loader_for(s);
    // With an empty text and a run_build command the model is not asked, and the fallback plan
    // holds no tool calls.
    auto fallback =
        co_await runtime_turn_plan_tool_calls(loader, command("fake/m", "", R"(,"command":"run_build")"), 1);
    EXPECT_EQ(fallback.at("planner_mode"), json::value("deterministic-fallback"));
    EXPECT_TRUE(fallback.at("tool_calls").as_array().empty());
    // The same command with runtime_tool_calls takes the listed calls as its plan instead.
    auto explicit_plan = co_await runtime_turn_plan_tool_calls(
        loader,
        command("fake/m", "",
                R"(,"command":"run_build","runtime_tool_calls":[{"tool":"read","arguments":{"path":"a"}}])"),
        1);
    EXPECT_EQ(explicit_plan.at("planner_mode"), json::value("explicit-tool-calls"));
    EXPECT_EQ(explicit_plan.at("tool_calls").as_array().size(), 1u);

    auto cmd = command("fake/m", "explain it");
    // Two ways to lack a transcript: a failed plan built from an empty object, and a plan that has
    // its messages but an empty response message.
    auto failed = runtime_turn_failed_planner_result(cmd, "fake/m", "x", json::object{}, 1);
    auto no_reply = json::parse(R"({"model":"fake/m","model_messages":[{"role":"user","content":"q"}],)"
                                R"("model_response_message":{}})")
                        .as_object();
    for (const auto& previous : {failed, no_reply}) {
      auto plan = co_await runtime_turn_model_followup_plan(loader, cmd, previous, {}, {}, 2);
      EXPECT_EQ(plan.at("message"),
                json::value("model planner cannot continue: missing prior model transcript"));
    }
    // Covers every plan made above: neither the non-model modes nor the refused follow-ups
    // contacted the provider.
    EXPECT_TRUE(s.requests().empty());
    // The time-out is clamped to 1000 to 120000 ms: 500 is raised to 1000, 200000 is lowered to
    // 120000, and a command without the field gets 60000.
    EXPECT_EQ(runtime_turn_model_timeout_ms(json::parse(R"({"payload":{"planner_timeout_ms":500}})")), 1000);
    EXPECT_EQ(runtime_turn_model_timeout_ms(json::parse(R"({"payload":{"planner_timeout_ms":200000}})")),
              120000);
    EXPECT_EQ(runtime_turn_model_timeout_ms(json::object{}), 60000);
    co_await s.stop();
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
