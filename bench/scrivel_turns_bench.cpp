// Turn planning and approvals of the coding daemon:
//  - a 10-step model-planned turn (first step and nine follow-ups) against a loopback fake provider that
//    answers each step at once with one read call, next to 10 sequential curl calls posting the last
//    planner request to the same fake;
//  - from an operator decision to the held turn's wait returning it, next to one journal append of the same
//    decision event.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "agent/testing.hpp"
#include "scrivel/intake/approval.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/journal/json.hpp"
#include "scrivel/journal/records.hpp"
#include "scrivel/planning/planner.hpp"
#include "support/http_answer.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

namespace json = platform::json;
using platform::Task;
using testsupport::FakeHttpServer;

// The planned turn makes one first plan and nine follow-ups, and the curl side posts this many
// times, so both sides send ten requests per iteration.
constexpr int kSteps = 10;

// Parses the JSON anew on each call. The planning loop calls it once per step, so this small cost
// is part of its time.
json::object command() {
  return json::
      parse(R"({"session_id":"s1","model":"fake/m","text":"implement the parser","packet":{"command_id":"c1"}})")
          .as_object();
}

// Carries state from one benchmark to the next: the planned turn stores its last request body here
// and the curl benchmark posts it again.
struct PlannerEnv {
  testsupport::TempDir dir;
  std::string last_body;
  // The providers file is rewritten on each call because the address comes from the server passed
  // in. It has to be on disk before the loader is created from the suite directory.
  Task<std::shared_ptr<model::Loader>> loader(FakeHttpServer& s) {
    std::filesystem::create_directories(dir.path() + "/home");
    support::write_file(
        dir.path() + "/suite/.ostrane/products/tarnwick/providers.json",
        R"({"providers":{"fake":{"baseUrl":")" + s.url() + R"(/v1","apiKey":"k","models":[{"id":"m"}]}}})");
    co_return co_await model::Loader::create(dir.path() + "/home", dir.path() + "/suite");
  }
};

PlannerEnv& planner_env() {
  static PlannerEnv env;
  return env;
}

void BM_PlannedTurnTenSteps(benchmark::State& state) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // The fake gives this same answer to each request, so the model never ends the turn by itself;
    // the loop below decides the number of steps.
    s.set_default(agent::testing::tool_reply({{"call", "read", R"({"path":"src/p.drr"})"}}));
    auto loader = co_await planner_env().loader(s);
    // A canned result passed to each follow-up; no read tool runs here.
    json::array executions{
        json::object{{"tool", "read"}, {"accepted", true}, {"result", {{"output", "fn main {}"}}}}};
    for (auto _ : state) {
      auto plan = co_await scrivel::runtime_turn_plan_tool_calls(loader, command(), 1);
      // Steps 1 to 9 pass 2 to 10 as the last argument, continuing from the 1 given to the first
      // plan.
      for (int step = 1; step < kSteps; ++step) {
        // A copy, so the calls stay valid when the assignment below replaces the plan they came
        // from.
        auto calls = plan.at("tool_calls").as_array();
        plan = co_await scrivel::runtime_turn_model_followup_plan(loader, command(), plan, calls, executions,
                                                                  1 + step);
      }
      if (plan.contains("failed")) state.SkipWithError("planning failed");
    }
    // Must happen before the server stops and the lambda ends, since the recorded requests belong
    // to the server.
    planner_env().last_body = s.requests().back().body;
    co_await s.stop();
  });
}
BENCHMARK(BM_PlannedTurnTenSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_TenCurlCalls(benchmark::State& state) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    auto& env = planner_env();
    // Empty when a filter selects this benchmark alone. The registration order otherwise runs the
    // planned turn first.
    if (env.last_body.empty()) {
      state.SkipWithError("run BM_PlannedTurnTenSteps first");
      co_return;
    }
    s.set_default(agent::testing::tool_reply({{"call", "read", R"({"path":"src/p.drr"})"}}));
    support::write_file(env.dir.file("body.json"), env.last_body);
    // The same request from curl: the body the client sent, from a file.
    const std::vector<std::string> argv = testsupport::curl_request(
        s.url() + "/v1/chat/completions", {"-sS", "-N", "-o", "/dev/null", "-X", "POST"},
        {"Authorization: Bearer k"}, "@" + env.dir.file("body.json"));
    for (auto _ : state) {
      for (int i = 0; i < kSteps; ++i) {
        // Waiting for curl blocks a thread, so it goes through run_blocking and the coroutine is
        // suspended meanwhile, leaving the loop free to serve the request. The closure owns its
        // copy of argv.
        auto r = co_await platform::run_blocking([argv] { return testsupport::run(argv); });
        if (r.status != 0) state.SkipWithError("curl failed");
      }
    }
    co_await s.stop();
  });
}
BENCHMARK(BM_TenCurlCalls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The number makes the calls distinct (build0, build1, ...), which matters because the iterations
// share session s1 and one journal. The command is just data for the approval events.
json::object held_call(int i) {
  return json::object{{"tool", "shell"}, {"arguments", {{"cmd", "rm -rf build" + std::to_string(i)}}}};
}

void BM_DecisionToResumedWait(benchmark::State& state) {
  testsupport::TempDir dir;
  auto binding = std::make_shared<scrivel::ScrivelSessionBinding>("s1", dir.path());
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto call = held_call(i++);
    // The request and the decision are built from the same call and index, and the waiter looks
    // for the id taken from the request. The request is journaled before timing resumes, so the
    // wait finds an approval already pending.
    auto request = scrivel::runtime_tool_approval_event("s1", "c1", call, 0, "pending", "", "", i);
    auto id = std::string(request.at("approval_id").as_string());
    platform::block_on(scrivel::append_session_journal(dir.path(), "s1", "event", request));
    auto decision = scrivel::runtime_tool_approval_event("s1", "c1", call, 0, "approved", "", "k", i);
    state.ResumeTiming();
    platform::block_on([&]() -> Task<void> {
      platform::TaskGroup group;
      // A named closure, because the coroutine uses its captures after spawn returns; a temporary
      // one would already be destroyed.
      auto wait = [&]() -> Task<void> {
        auto event = co_await scrivel::runtime_wait_for_tool_approval(dir.path(), "s1", id, 60000, binding);
        if (scrivel::scrivel_json_string(event, "state", "") != "approved")
          state.SkipWithError("not approved");
      };
      group.spawn(wait());
      // The journal append finishes before the live event is added, so whoever sees the live event
      // can already find the decision in the journal.
      co_await scrivel::append_session_journal(dir.path(), "s1", "event", decision);
      binding->add_live_event(decision);
      // Ends the timed part when the waiter has returned, not when the decision has been
      // published.
      co_await group.wait();
    }());
  }
}
BENCHMARK(BM_DecisionToResumedWait)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// Repeats the untimed preparation of the benchmark above, pending request included, so at the same
// iteration both journals hold the same number of events.
void BM_OneJournalAppend(benchmark::State& state) {
  testsupport::TempDir dir;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto call = held_call(i++);
    auto request = scrivel::runtime_tool_approval_event("s1", "c1", call, 0, "pending", "", "", i);
    platform::block_on(scrivel::append_session_journal(dir.path(), "s1", "event", request));
    auto decision = scrivel::runtime_tool_approval_event("s1", "c1", call, 0, "approved", "", "k", i);
    state.ResumeTiming();
    platform::block_on(scrivel::append_session_journal(dir.path(), "s1", "event", decision));
  }
}
// The same fixed count as the decision benchmark: at two events per iteration both journals end
// with 400, so growth affects both alike.
BENCHMARK(BM_OneJournalAppend)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

BENCHMARK_MAIN();
