// The ACP read API of a gateway serving on a free loopback port: targets, sessions and runs listed and looked
// up over RPC frames and HTTP routes, with their refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "acp/launch.hpp"
#include "acp/runtime.hpp"
#include "acp/test_harness.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/testing.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"
#include "support/loop_wait.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace gateway::server;
using gateway::server::testing::local_options;
using gateway::server::testing::serve_during;
using gateway::server::testing::write_fake_backend;
namespace fs = std::filesystem;
using platform::Task;

using testsupport::TempDir;

// What a test needs of a reply once the client and response objects are gone.
struct Answer {
  int status;
  std::string body;
};

// A gateway under a temporary home whose configuration names the targets "b", "aa" and "ab".
class AcpApi : public ::testing::Test {
 protected:
  // Runs before a gateway exists, so that the one made in serve() finds its configuration under
  // the temporary home.
  void SetUp() override {
    // The text is copied at once, because setenv may invalidate what getenv returned. Without a
    // HOME the optional stays empty, and TearDown then unsets the variable.
    if (const char* old = ::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
    const auto product = home_.path() + "/.ostrane/products/tarnwick";
    fs::create_directories(product);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a gateway reads it. The targets stand in unsorted order on purpose of the listing
    // test: "b" before "aa". A fourth one, "fake", runs the script that fake_backend() writes
    // while this statement is evaluated.
    std::ofstream(product + "/tarnwick.json")
        << R"({"acp":{"targets":{"b":{"backend":"codex","cwd":"/b"},"aa":{},"ab":{},"fake":{"backend":"codex",)"
        << R"("command":")" << fake_backend() << R"("}}}})";
  }

  // Blocks until the body has ended, so a body may refer to the test's locals and to the fixture.
  // Bodies are coroutines, where the ASSERT macros do not compile because they use a plain return;
  // hence the EXPECT checks followed by an if or a co_return.
  void serve(const std::function<Task<void>(Gateway&)>& body) {
    auto options = local_options(home_.path(), home_.path());
    // Read once here, so a test that wants another cap has to set output_cap_ before it calls
    // serve().
    options.acp_output_cap_bytes = output_cap_;
    // The lambda captures nothing and takes the options by value, which puts them into the
    // coroutine's own frame. `body` can stay a reference because block_on does not return before
    // the coroutine has ended.
    platform::block_on([](GatewayOptions o, const std::function<Task<void>(Gateway&)>& run) -> Task<void> {
      auto gateway = co_await Gateway::create(std::move(o));
      co_await serve_during(gateway, [&] { return run(*gateway); });
    }(std::move(options), body));
  }

  // The path is taken by value because the coroutine may start or resume after the caller's string
  // is gone.
  static Task<Answer> get(Gateway& gw, std::string path) {
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    auto r = co_await client.request(platform::http::Method::Get, path, std::string(),
                                     {{"Authorization", "Bearer " + gw.auth_token()}});
    const int status = r.status();
    co_return Answer{status, co_await r.text()};
  }

  // One RPC frame; `params` is JSON text, or empty for a frame without params.
  static Task<Answer> rpc(Gateway& gw, std::string method, std::string params) {
    // The method is pasted in as it stands, and so are the params below, which lets a test send
    // params of any JSON kind. The id "7" is the one that failure() expects back.
    std::string body = R"({"type":"req","id":"7","method":")" + method + "\"";
    // An empty text leaves the member out altogether, which is a different request from "null":
    // for acp.runs.get the first gives missing_params and the second invalid_params.
    if (!params.empty()) body += R"(,"params":)" + params;
    body += "}";
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    auto r = co_await client.request(
        platform::http::Method::Post, "/v1/rpc", body,
        {{"Authorization", "Bearer " + gw.auth_token()}, {"Content-Type", "application/json"}});
    const int status = r.status();
    co_return Answer{status, co_await r.text()};
  }

  // Tests share one process, so HOME has to be put back before home_ is destroyed; the fixture's
  // members go only after TearDown.
  void TearDown() override {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // A backend that answers by its message (the last argument): "fail" writes "boom" to stderr and exits 1,
  // "wait" prints "started" and sleeps, anything else prints "done:" and the message. The background child
  // of "family" sleeps past a hung run's bound, so only the cancel ends it within the test's wait for it.
  std::string fake_backend() {
    // "grow" prints line-1 and holds until the file go-1 exists, then prints line-2, and so on, so
    // a test sets its pace. "stubborn" ignores SIGTERM. "family" writes its child's pid before it
    // prints "started", so whoever has seen that word can read the file. "loud" writes 5000 times
    // x, a newline and "tail-line" with its newline, 5011 bytes in all. With exec, the sleeping
    // program takes the shell's place and gets the signal itself.
    return write_fake_backend(
        home_.path() + "/fake-backend",
        "  wait) echo started; exec sleep 30;;\n"
        "  grow) for i in 1 2 3 4 5 6; do echo line-$i; while [ ! -e \"$HOME/go-$i\" ]; do sleep 0.05; done; "
        "done; exec sleep 30;;\n"
        "  stubborn) trap '' TERM; echo started; while :; do sleep 0.1; done;;\n"
        "  family) sleep 180 & echo $! > \"$HOME/grandchild.pid\"; echo started; wait;;\n"
        "  loud) head -c 5000 /dev/zero | tr '\\0' x; echo; echo tail-line;;\n"
        "  quiet) printf ' \\t\\n'; echo err-only >&2; exec sleep 30;;\n"
        "  *) echo \"done:$m\";;\n");
  }

  // A launch plan for target "b" whose command the test chooses; nullopt gives a plan without a
  // command, which is one of the refusals under test.
  acp::AcpLaunchPlan plan(std::optional<std::string> command) {
    auto p = acp::harness::codex_launch_plan("b", "k1", home_.path());
    p.command = std::move(command);
    p.env = boost::json::object();
    return p;
  }

  TempDir home_;
  std::optional<std::string> old_home_;
  // Applies per output stream and takes effect at the next serve().
  std::size_t output_cap_ = kDefaultAcpOutputCapBytes;
};

// Reads the bytes unchanged, whitespace included. A file that cannot be opened gives an empty
// string rather than an error.
std::string testing_read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The exact text of a failed frame answering rpc(). Tests compare it as a string, so the order of
// the members counts too. Code and message are inserted without escaping and must not contain
// quotes or backslashes.
std::string failure(std::string_view code, std::string_view message) {
  return R"({"type":"res","id":"7","ok":false,"payload":null,"error":{"code":")" + std::string(code) +
         R"(","message":")" + std::string(message) + R"("}})";
}

// Bad input and unknown ids are told apart by code, and both still arrive as regular RPC answers.
TEST_F(AcpApi, RpcLookupsTrimIdsAndRefuseBadParams) {
  serve([](Gateway& gw) -> Task<void> {
    struct Case {
      const char* method;
      const char* params;
      std::string expected;
    };
    // The refusals come in layers: no params at all, params that are not an object, an id that is
    // not a string or is blank, and last a usable id that names nothing. A number and "  " get the
    // same answer.
    const Case cases[] = {
        {"acp.targets.get", R"({"target_id":"t9"})", failure("target_not_found", "ACP target not found: t9")},
        {"acp.runs.get", "", failure("missing_params", "Missing run_id parameter")},
        {"acp.runs.get", "null",
         failure("invalid_params", "ACP run lookup params must be an object with run_id")},
        {"acp.runs.get", "[]",
         failure("invalid_params", "ACP run lookup params must be an object with run_id")},
        {"acp.sessions.get", R"({"session_id":7})",
         failure("missing_session_id", "Missing session_id in params")},
        {"acp.sessions.get", R"({"session_id":"  "})",
         failure("missing_session_id", "Missing session_id in params")},
        {"acp.sessions.get", R"({"session_id":"s9"})",
         failure("session_not_found", "ACP session not found: s9")},
        {"acp.runs.get", R"({"run_id":"r9"})", failure("run_not_found", "ACP run not found: r9")},
    };
    for (const auto& c : cases) {
      auto answer = co_await rpc(gw, c.method, c.params);
      // A refused call is still HTTP 200; the failure is told only by the frame's "ok" and
      // "error".
      EXPECT_EQ(answer.status, 200) << c.method << " " << c.params;
      EXPECT_EQ(answer.body, c.expected) << c.method << " " << c.params;
    }
    // The doubled backslash leaves a JSON escape in the request, so the id arrives as a space, "b"
    // and a newline. It is trimmed to "b" before the lookup.
    auto found = co_await rpc(gw, "acp.targets.get", "{\"target_id\":\" b\\n\"}");
    const auto target = platform::json::parse(found.body);
    EXPECT_EQ(target.at("ok"), true);
    EXPECT_EQ(target.at("payload").at("target").at("id"), "b");
    // The value comes from the configuration written in SetUp, which shows that the stored target
    // was found and not just its id echoed.
    EXPECT_EQ(target.at("payload").at("target").at("cwd"), "/b");
  });
}

// Sessions are opened straight in the runtime with chosen times, so their order does not hang on
// the clock.
TEST_F(AcpApi, ListsInRuntimeOrderInBothForms) {
  serve([](Gateway& gw) -> Task<void> {
    auto& runtime = gw.acp_runtime();
    co_await runtime.open_session("s-old", "b", "key-1", 1000, boost::json::object());
    co_await runtime.open_session("s-new", "aa", "key-2", 2000, boost::json::object());

    // Takes the ids from either form: the list is looked for under "payload" when the reply has
    // one, and at the top level otherwise. The strings are copied out, because the parsed value
    // ends with the call.
    auto ids = [](const std::string& body, std::string_view member) {
      std::vector<std::string> out;
      const auto value = platform::json::parse(body);
      const auto* list = value.as_object().if_contains("payload");
      const auto& array = (list != nullptr ? *list : value).at(member).as_array();
      for (const auto& item : array) out.emplace_back(item.at("id").as_string());
      return out;
    };
    // The order of the configuration file. Sorting by name would put "aa" first.
    const std::vector<std::string> targets{"b", "aa", "ab", "fake"};
    // Newest first: the session opened at 2000 stands before the one opened at 1000.
    const std::vector<std::string> sessions{"s-new", "s-old"};
    EXPECT_EQ(ids((co_await get(gw, "/v1/acp/targets")).body, "targets"), targets);
    // The params mean nothing to a list call and must not make it fail.
    EXPECT_EQ(ids((co_await rpc(gw, "acp.targets.list", R"({"ignored":1})")).body, "targets"), targets);
    EXPECT_EQ(ids((co_await get(gw, "/v1/acp/sessions")).body, "sessions"), sessions);
    EXPECT_EQ(ids((co_await rpc(gw, "acp.sessions.list", "")).body, "sessions"), sessions);
    // Without runs the member is an empty array, not null and not left out.
    EXPECT_EQ((co_await get(gw, "/v1/acp/runs")).body, R"({"runs":[]})");
    EXPECT_EQ((co_await rpc(gw, "acp.runs.list", "")).body,
              R"({"type":"res","id":"7","ok":true,"payload":{"runs":[]},"error":null})");

    auto session = co_await get(gw, "/v1/acp/sessions/s-old");
    EXPECT_EQ(session.status, 200);
    // Compared as text with the runtime's own record, so a member renamed, dropped or moved on the
    // way out shows up.
    EXPECT_EQ(session.body, platform::json::write(
                                boost::json::object{{"session", runtime.get_session("s-old")->to_json()}}));
  });
}

// The HTTP side differs from RPC here: what stands in the path is the id, with nothing decoded or
// trimmed.
TEST_F(AcpApi, HttpLookupsUseTheRawPathPiece) {
  serve([](Gateway& gw) -> Task<void> {
    struct Case {
      const char* path;
      int status;
      const char* body;
    };
    // "%20t1" comes back in the message as it was sent. The path that ends in a slash has an empty
    // id, which is looked up and not found; the message therefore ends after its colon and space.
    const Case cases[] = {
        {"/v1/acp/targets/%20t1", 404,
         R"({"error":{"code":"target_not_found","message":"ACP target not found: %20t1"}})"},
        {"/v1/acp/runs/", 404, R"({"error":{"code":"run_not_found","message":"ACP run not found: "}})"},
        {"/v1/acp/sessions/s9", 404,
         R"({"error":{"code":"session_not_found","message":"ACP session not found: s9"}})"},
    };
    for (const auto& c : cases) {
      auto answer = co_await get(gw, c.path);
      EXPECT_EQ(answer.status, c.status) << c.path;
      EXPECT_EQ(answer.body, c.body) << c.path;
    }
    auto target = co_await get(gw, "/v1/acp/targets/aa");
    EXPECT_EQ(target.status, 200);
    EXPECT_EQ(platform::json::parse(target.body).at("target").at("id"), "aa");
  });
}

// Calls the process layer directly, without a session or a stored run, to separate its two
// results: an outcome for a program that ran, whatever its exit, and a text for one that could not
// be started.
TEST_F(AcpApi, ManagedProcessGivesOutcomeOrStartFailure) {
  const auto backend = fake_backend();
  serve([&](Gateway& gw) -> Task<void> {
    auto done =
        co_await gw.acp_http().execute_managed_acp_process("r1", plan(backend), acp::new_run_request("hi"));
    auto* completed = std::get_if<AcpProcessOutcome>(&done);
    // The check is followed by an if, because a failed EXPECT does not stop the coroutine and the
    // pointer is used next.
    EXPECT_NE(completed, nullptr);
    if (completed != nullptr) {
      EXPECT_EQ(completed->status, "completed");
      EXPECT_FALSE(completed->error);
      // The captured stream keeps its final newline, while "content" below is the same text
      // trimmed.
      EXPECT_EQ(completed->result.at("stdout"), "done:hi\n");
      EXPECT_EQ(completed->result.at("command").as_string(), backend);
      EXPECT_EQ(completed->result.at("content"), "done:hi");
    }
    auto failed =
        co_await gw.acp_http().execute_managed_acp_process("r2", plan(backend), acp::new_run_request("fail"));
    // This local hides the helper failure() for the rest of the body, so the helper cannot be
    // called after this point.
    auto* failure = std::get_if<AcpProcessOutcome>(&failed);
    EXPECT_NE(failure, nullptr);
    if (failure != nullptr) {
      EXPECT_EQ(failure->status, "failed");
      // The error text is what the backend wrote to stderr; the exit code is kept apart, in the
      // result.
      EXPECT_EQ(failure->error, std::optional<std::string>("boom"));
      EXPECT_EQ(failure->result.at("exit_status"), 1);
    }
    struct Refusal {
      std::optional<std::string> command;
      std::string text;
    };
    // In order: no command at all, a command that needs credentials the temporary home does not
    // have, and a path where no program exists. The last text is only a beginning, since the
    // reason that follows it depends on the system.
    const Refusal refusals[] = {
        {std::nullopt, "ACP launch plan is missing a command for backend codex"},
        {"codex", "Codex credentials are not available. Authenticate first with the Codex OAuth flow."},
        {home_.path() + "/no-such-program", "Failed to start ACP backend: "},
    };
    for (const auto& r : refusals) {
      auto answer = co_await gw.acp_http().execute_managed_acp_process("r3", plan(r.command),
                                                                       acp::new_run_request("hi"));
      if (auto* text = std::get_if<std::string>(&answer)) {
        EXPECT_TRUE(text->starts_with(r.text)) << *text;
      } else {
        // A program that cannot be run may also be reported through the wait, as a failed exit.
        EXPECT_TRUE(r.text.starts_with("Failed to start")) << r.text;
      }
    }
    // Neither a finished run nor a refused start may leave an entry behind. These maps are what
    // other tests read to tell whether a run is live.
    EXPECT_TRUE(gw.acp_http().active_acp_processes().empty());
    EXPECT_TRUE(gw.acp_http().active_acp_outputs().empty());
  });
}

// Follows one run by hand through what a cancel does: the mark, the signal and the resulting
// outcome.
TEST_F(AcpApi, CancelledProcessShowsLiveOutputThenEndsCancelled) {
  const auto backend = fake_backend();
  serve([&](Gateway& gw) -> Task<void> {
    // The run has to go on beside the test, which reads its live output and then ends it; awaiting
    // it here would wait for the whole sleep.
    platform::TaskGroup group;
    std::optional<std::variant<AcpProcessOutcome, std::string>> answer;
    // This coroutine outlives the lambda object that starts it, so it captures nothing. The plan
    // is moved into its frame, and `out` refers to a local that is still there when the group is
    // waited for.
    group.spawn([](Gateway& g, acp::AcpLaunchPlan p, auto& out) -> Task<void> {
      out =
          co_await g.acp_http().execute_managed_acp_process("r1", std::move(p), acp::new_run_request("wait"));
    }(gw, plan(backend), answer));
    // Live output is readable while the process runs.
    std::string live;
    // The entry may not exist yet, or exist without output, so both count as "not yet". The text
    // is copied because the live buffer belongs to the run and goes away with it.
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&] {
      auto it = gw.acp_http().active_acp_outputs().find("r1");
      if (it != gw.acp_http().active_acp_outputs().end()) live = it->second.stdout->to_string();
      return !live.empty();
    })) << "no live output";
    EXPECT_EQ(live, "started\n");
    EXPECT_TRUE(gw.acp_http().active_acp_processes().contains("r1"));
    // The mark is set before the signal goes out, so that it is already there when the exit is
    // seen and the run reads as cancelled rather than failed.
    gw.acp_http().mark_acp_run_cancel_requested("r1");
    gw.acp_http().active_acp_processes().at("r1").kill(SIGTERM);
    // Bounds the wait, so that a backend that does not end fails this test instead of hanging it.
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                         [&]() -> Task<void> { co_await group.wait(); });
    EXPECT_TRUE(answer && std::holds_alternative<AcpProcessOutcome>(*answer));
    if (answer && std::holds_alternative<AcpProcessOutcome>(*answer)) {
      const auto& outcome = std::get<AcpProcessOutcome>(*answer);
      EXPECT_EQ(outcome.status, "cancelled");
      EXPECT_EQ(outcome.error, std::optional<std::string>("ACP run cancelled."));
      // A cancelled run keeps what it had written so far.
      EXPECT_EQ(outcome.result.at("stdout"), "started\n");
    }
    // The mark has already been used up by the run itself. One left behind could make a later run
    // with the same id look cancelled.
    EXPECT_FALSE(gw.acp_http().consume_acp_run_cancel_requested("r1"));
    EXPECT_TRUE(gw.acp_http().active_acp_outputs().empty());
  });
}

// Polls the runtime until run `id` has left "running" (at most a hung run's bound, pace.hpp).
Task<acp::AcpRun> settled(Gateway& gw, std::string id) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  // Each round fetches the run anew, since get_run is asked for its present state, and the sleep
  // gives the gateway, which shares this loop, time to move on.
  while (std::chrono::steady_clock::now() < until) {
    auto run = gw.acp_runtime().get_run(id);
    // "cancelling" is on the way to an end and not yet one, so it keeps the wait going just as
    // "running" does.
    if (run && run->status != "running" && run->status != "cancelling") co_return *run;
    co_await platform::sleep_ms(10);
  }
  // Thrown rather than returned, so that a test cannot go on with a run that is still changing.
  throw std::runtime_error("run did not settle: " + id);
}

// The answer to a run request only says that the run was accepted; its result is read later, from
// the runtime or by sending the same run id again.
TEST_F(AcpApi, RunIsAcceptedSettledAndReplayed) {
  serve([](Gateway& gw) -> Task<void> {
    // The session's linked_job_id is there to show that it is carried over into the metadata of
    // the run.
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000,
                                           boost::json::object{{"linked_job_id", "j1"}});
    auto first = co_await rpc(gw, "acp.sessions.run",
                              R"({"session_id":"s1","message":"hi","run_id":"r1","metadata":{"x":1}})");
    EXPECT_EQ(first.status, 200);
    const auto reply = platform::json::parse(first.body);
    EXPECT_EQ(reply.at("ok"), true);
    const auto& payload = reply.at("payload").as_object();
    std::vector<std::string> keys;
    for (const auto& member : payload) keys.emplace_back(member.key());
    // The order of the members is checked as well, which a comparison by key would miss.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "session", "run", "accepted", "target", "plan"}));
    // The reply is written while the backend is still at work, so both records read "running" in
    // it whatever happens afterwards.
    EXPECT_EQ(payload.at("session").at("status"), "running");
    EXPECT_EQ(payload.at("run").at("status"), "running");
    EXPECT_EQ(payload.at("accepted").at("run_id"), "r1");
    // The request's own member comes first and the session's link is added behind it.
    EXPECT_EQ(platform::json::write(payload.at("run").at("request").at("metadata")),
              R"({"x":1,"linked_job_id":"j1"})");

    auto run = co_await settled(gw, "r1");
    EXPECT_EQ(run.status, "completed");
    EXPECT_EQ(gw.acp_runtime().get_session("s1")->status, "attached");
    // A known run id does not start a second run: the stored content comes back, and the number of
    // runs stays at one.
    auto again = co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"hi","run_id":"r1"})");
    const auto replay = platform::json::parse(again.body);
    EXPECT_EQ(replay.at("ok"), true);
    EXPECT_EQ(replay.at("payload").at("content"), "done:hi");
    EXPECT_EQ(gw.acp_runtime().list_runs().size(), 1U);

    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"fail","run_id":"r2"})");
    auto failed = co_await settled(gw, "r2");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.error, std::optional<std::string>("boom"));
    // A failed run also leaves its error on the session; compare the cancelled run further down,
    // which does not.
    EXPECT_EQ(gw.acp_runtime().get_session("s1")->last_error, std::optional<std::string>("boom"));
    // The message differs from the first request, yet the answer is the old failure: the run id
    // alone decides, and the stored error comes back under the code acp_backend_failed.
    auto failed_again =
        co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"x","run_id":"r2"})");
    EXPECT_EQ(failed_again.body, failure("acp_backend_failed", "boom"));

    // Over HTTP the path names the session, whatever the body says.
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    // The body names the session "other", which does not exist here; the run goes to "s1" because
    // the path wins.
    auto r = co_await client.request(platform::http::Method::Post, "/v1/acp/sessions/s1/run",
                                     std::string(R"({"session_id":"other","message":"hi","run_id":"r3"})"),
                                     {{"Authorization", "Bearer " + gw.auth_token()}});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(platform::json::parse(co_await r.text()).at("payload").at("run").at("session_id"), "s1");
    EXPECT_EQ((co_await settled(gw, "r3")).status, "completed");
  });
}

// Only the last RPC case gets as far as looking for a session; the ones before it are stopped at
// the params.
TEST_F(AcpApi, RunRequestRefusals) {
  serve([](Gateway& gw) -> Task<void> {
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000, boost::json::object());
    struct Case {
      const char* params;
      std::string expected;
    };
    // In the decoder's text the part before the comma is the place of the error: empty for the
    // object itself, "/run_id" for a member. The case with {"run_id":5} lacks a message too, but
    // the wrong type is what gets reported.
    const Case cases[] = {
        {"", failure("missing_params", "Missing ACP run params")},
        {R"({"session_id":"s1"})",
         failure("invalid_params", "Invalid ACP run params: JsonDecodeError((, Missing field message))")},
        {R"({"run_id":5})",
         failure("invalid_params",
                 "Invalid ACP run params: JsonDecodeError((/run_id, String::from_json: expected string))")},
        {R"({"session_id":"s9","message":"hi"})", failure("session_not_found", "ACP session not found: s9")},
    };
    for (const auto& c : cases) EXPECT_EQ((co_await rpc(gw, "acp.sessions.run", c.params)).body, c.expected);

    // The body is valid JSON but a string, not an object. Here that is reported as a missing
    // "message" and, unlike the refusals over RPC, with status 400.
    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    auto r =
        co_await client.request(platform::http::Method::Post, "/v1/acp/sessions/s1/run",
                                std::string(R"("text")"), {{"Authorization", "Bearer " + gw.auth_token()}});
    EXPECT_EQ(r.status(), 400);
    // The raw strings need the delimiter x, because the message contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(
        co_await r.text(),
        R"x({"error":{"code":"invalid_params","message":"Invalid ACP run params: JsonDecodeError((, Missing field )x"
        R"x(message))"}})x");
  });
}

// Polls until run `id` has a live backend process (at most a hung run's bound, pace.hpp).
Task<void> until_live(Gateway& gw, std::string id) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
  // Ends on either condition, so the check after the loop is what tells a live process from a
  // timeout. A live process need not have written anything yet; tests that depend on its output
  // use until_output.
  while (!gw.acp_http().active_acp_processes().contains(id) && std::chrono::steady_clock::now() < until)
    co_await platform::sleep_ms(10);
  EXPECT_TRUE(gw.acp_http().active_acp_processes().contains(id)) << id;
}

// Polls until the live standard output of run `id` holds `text` (at most a hung run's bound).
Task<void> until_output(Gateway& gw, std::string id, std::string text) {
  // The captured parameters live in this coroutine's frame, which stays until the awaited polling
  // is over. A run without an entry counts as not having written the text yet.
  auto holds = [&gw, &id, &text] {
    auto it = gw.acp_http().active_acp_outputs().find(id);
    return it != gw.acp_http().active_acp_outputs().end() &&
           it->second.stdout->to_string().find(text) != std::string::npos;
  };
  EXPECT_TRUE(co_await testsupport::loop_wait_until(holds)) << id << " never wrote " << text;
}

// Covers a cancel from the request to the state it leaves behind, then the requests that find
// nothing to cancel.
TEST_F(AcpApi, CancelStopsALocalRunAndRefusesOthers) {
  serve([](Gateway& gw) -> Task<void> {
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000, boost::json::object());
    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"wait","run_id":"r1"})");
    // The run call returns on acceptance, so the test waits for the process to be there before it
    // cancels.
    co_await until_live(gw, "r1");
    EXPECT_EQ(gw.acp_http().active_acp_run_for_session("s1")->id, "r1");
    auto cancel = platform::json::parse((co_await rpc(gw, "acp.runs.cancel", R"({"run_id":"r1"})")).body);
    EXPECT_EQ(cancel.at("ok"), true);
    // The answer does not wait for the process to die: it reports "cancelling", and the final
    // "cancelled" with its own error text comes later.
    EXPECT_EQ(cancel.at("payload").at("status"), "cancelling");
    EXPECT_EQ(cancel.at("payload").at("run").at("error"), "ACP run cancellation requested.");
    auto run = co_await settled(gw, "r1");
    EXPECT_EQ(run.status, "cancelled");
    EXPECT_EQ(run.error, std::optional<std::string>("ACP run cancelled."));
    EXPECT_EQ(gw.acp_runtime().get_session("s1")->status, "attached");
    // A cancel is not counted as a failure of the session, which is free for the next run and
    // carries no error.
    EXPECT_FALSE(gw.acp_runtime().get_session("s1")->last_error);
    // Sending the finished run id again does not start it anew but replays its end, in this case
    // as a refusal.
    EXPECT_EQ(
        (co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"wait","run_id":"r1"})")).body,
        failure("acp_run_cancelled", "ACP run cancelled."));

    struct Case {
      const char* params;
      std::string expected;
    };
    // "r1" exists but has ended, which is run_not_active; an id that names no run is
    // run_not_found. Cancel does not trim: " r1" is another id, and the message shows it with two
    // spaces after the colon.
    const Case cases[] = {
        {R"({"run_id":"r1"})", failure("run_not_active", "ACP run is not active: r1")},
        {"", failure("missing_params", "Missing ACP run cancel params")},
        {"{}", failure("invalid_params",
                       "Invalid ACP run cancel params: JsonDecodeError((, Missing field run_id))")},
        {"null", failure("invalid_params",
                         "Invalid ACP run cancel params: JsonDecodeError((, Expected object to "
                         "deserialize AcpRunCancelParams))")},
        {R"({"run_id":" r1"})", failure("run_not_found", "ACP run not found:  r1")},
    };
    for (const auto& c : cases) EXPECT_EQ((co_await rpc(gw, "acp.runs.cancel", c.params)).body, c.expected);

    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    // The empty piece between the slashes is taken as the id. Unlike the HTTP lookups, which
    // answer 404, this route sends 200 with a failed frame.
    auto r = co_await client.request(platform::http::Method::Post, "/v1/acp/runs//cancel", std::string(),
                                     {{"Authorization", "Bearer " + gw.auth_token()}});
    EXPECT_EQ(r.status(), 200);
    const auto frame = platform::json::parse(co_await r.text());
    EXPECT_EQ(frame.at("error").at("message"), "ACP run not found: ");
  });
}

// A backend that shrugs off the polite signal must still end, or its run would stay in
// "cancelling".
TEST_F(AcpApi, CancelEndsABackendThatIgnoresSigterm) {
  serve([](Gateway& gw) -> Task<void> {
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000, boost::json::object());
    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"stubborn","run_id":"r1"})");
    co_await until_live(gw, "r1");
    // Let the shell set its trap before the signal.
    co_await until_output(gw, "r1", "started");
    auto cancel = platform::json::parse((co_await rpc(gw, "acp.runs.cancel", R"({"run_id":"r1"})")).body);
    EXPECT_EQ(cancel.at("ok"), true);
    auto run = co_await settled(gw, "r1");
    EXPECT_EQ(run.status, "cancelled");
    // 128 plus the signal number is the usual way to express death by a signal: SIGKILL is 9, so
    // 137. It shows that the process was killed and did not leave on SIGTERM.
    EXPECT_EQ(run.result->at("exit_status"), 128 + SIGKILL);
  });
}

// An idle session is changed at once; one with a running backend first has its run cancelled, and
// the answer names the state in between.
TEST_F(AcpApi, ResetAndDetachAtOnceOrDeferredWhileRunning) {
  serve([](Gateway& gw) -> Task<void> {
    auto& runtime = gw.acp_runtime();
    // Each session gets a key of its own, because opening the same target with the same key again
    // would give back the existing session.
    for (const char* id : {"idle", "busy-reset", "busy-detach", "gone"})
      co_await runtime.open_session(id, "fake", std::string("key-") + id, 1000, boost::json::object());
    // The lambda captures the gateway, which is fine while each call is awaited in its own
    // statement and the lambda stays in scope.
    auto post = [&gw](std::string path) -> Task<Answer> {
      platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
      auto r = co_await client.request(platform::http::Method::Post, path, std::string(),
                                       {{"Authorization", "Bearer " + gw.auth_token()}});
      const int status = r.status();
      co_return Answer{status, co_await r.text()};
    };

    // The spaces around "idle" show that reset trims its id, as the RPC lookups do and cancel does
    // not.
    auto reset =
        platform::json::parse((co_await rpc(gw, "acp.sessions.reset", R"({"session_id":" idle "})")).body);
    EXPECT_EQ(reset.at("payload").at("status"), "reset");
    EXPECT_EQ(runtime.get_session("idle")->status, "reset");
    auto detached = co_await post("/v1/acp/sessions/gone/detach");
    EXPECT_EQ(platform::json::parse(detached.body).at("status"), "detached");
    // Detaching removes the record, so a second detach and a later reset both find nothing.
    EXPECT_FALSE(runtime.get_session("gone"));
    EXPECT_EQ((co_await post("/v1/acp/sessions/gone/detach")).status, 404);
    EXPECT_EQ((co_await rpc(gw, "acp.sessions.reset", R"({"session_id":"gone"})")).body,
              failure("session_not_found", "ACP session not found: gone"));

    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"busy-reset","message":"wait","run_id":"r1"})");
    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"busy-detach","message":"wait","run_id":"r2"})");
    // Both processes must be live first; otherwise the two calls below could meet sessions whose
    // backends had not started.
    co_await until_live(gw, "r1");
    co_await until_live(gw, "r2");
    auto resetting = co_await post("/v1/acp/sessions/busy-reset/reset");
    EXPECT_EQ(resetting.status, 200);
    EXPECT_EQ(platform::json::parse(resetting.body).at("status"), "resetting");
    auto detaching = platform::json::parse((co_await post("/v1/acp/sessions/busy-detach/detach")).body);
    EXPECT_EQ(detaching.at("status"), "detaching");
    EXPECT_EQ(detaching.at("session").at("status"), "detaching");
    // The run in this answer was taken while it still ran; its end is awaited below.
    EXPECT_EQ(detaching.at("run").at("status"), "running");

    EXPECT_EQ((co_await settled(gw, "r1")).status, "cancelled");
    EXPECT_EQ((co_await settled(gw, "r2")).status, "cancelled");
    // Checked without another wait: by the time a run reads as settled, the deferred reset or
    // detach of its session has to be done as well.
    EXPECT_EQ(runtime.get_session("busy-reset")->status, "reset");
    EXPECT_FALSE(runtime.get_session("busy-reset")->last_error);
    EXPECT_FALSE(runtime.get_session("busy-detach"));
  });
}

// Target and session key together identify a session; the id in the request matters only when a
// new one is made.
TEST_F(AcpApi, CreateOpensOrReattachesASession) {
  serve([](Gateway& gw) -> Task<void> {
    struct Case {
      const char* params;
      std::string expected;
    };
    // The first four are refused for their params. The last has a good shape and fails only in the
    // runtime, hence session_create_failed with the runtime's own message.
    const Case cases[] = {
        {"", failure("missing_params", "Missing ACP session params")},
        {R"({"session_key":1})", failure("invalid_params",
                                         "Invalid ACP session params: JsonDecodeError((/session_key, "
                                         "String::from_json: expected string))")},
        {R"({"session_key":"k"})",
         failure("invalid_params",
                 "Invalid ACP session params: JsonDecodeError((, Missing field target_id))")},
        {"[]", failure("invalid_params",
                       "Invalid ACP session params: JsonDecodeError((, Expected object to "
                       "deserialize AcpSessionCreateParams))")},
        {R"({"target_id":"nope","session_key":"k"})",
         failure("session_create_failed", "Unknown ACP target: nope")},
    };
    for (const auto& c : cases)
      EXPECT_EQ((co_await rpc(gw, "acp.sessions.create", c.params)).body, c.expected);

    auto created = platform::json::parse(
        (co_await rpc(gw, "acp.sessions.create",
                      R"({"target_id":"b","session_key":"chat-1","session_id":"s1","metadata":{"m":1}})"))
            .body);
    EXPECT_EQ(created.at("payload").at("status"), "attached");
    EXPECT_EQ(created.at("payload").at("session").at("id"), "s1");
    // The request gave no directory, so "/b" has to come from the configured target.
    EXPECT_EQ(created.at("payload").at("session").at("cwd"), "/b");

    platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
    auto r =
        co_await client.request(platform::http::Method::Post, "/v1/acp/sessions",
                                std::string(R"({"target_id":"b","session_key":"chat-1","session_id":"s2"})"),
                                {{"Authorization", "Bearer " + gw.auth_token()}});
    EXPECT_EQ(r.status(), 200);
    const auto again = platform::json::parse(co_await r.text());
    // The request asked for "s2", but "b" with "chat-1" already has a session, so "s1" comes back.
    EXPECT_EQ(again.at("session").at("id"), "s1");
    // The second request had no metadata. The empty object put in its place must not wipe what the
    // session has stored.
    EXPECT_EQ(platform::json::write(again.at("session").at("metadata")), R"({"m":1})");
    auto bad = co_await client.request(platform::http::Method::Post, "/v1/acp/sessions",
                                       std::string(R"({"target_id":"nope","session_key":"k"})"),
                                       {{"Authorization", "Bearer " + gw.auth_token()}});
    // The same refusal as over RPC, this time as an HTTP error without a frame around it.
    EXPECT_EQ(bad.status(), 400);
    EXPECT_EQ(co_await bad.text(),
              R"({"error":{"code":"session_create_failed","message":"Unknown ACP target: nope"}})");
  });
}

// ---- the live ACP UI ----

TEST(AcpLiveUi, PreviewMetadataAndOutputEntry) {
  // Builds the pair of streams that the helpers under test take. No gateway is needed here, and
  // since this is a plain function the ASSERT macros can be used.
  auto stdio = [](std::string out, std::string err) {
    return boost::json::value(boost::json::object{{"stdout", std::move(out)}, {"stderr", std::move(err)}});
  };
  // The preview is the trimmed stdout, or the trimmed stderr when stdout is blank or not a string.
  // With both blank, or a value that is not an object, there is none.
  struct Preview {
    boost::json::value stdio;
    std::optional<std::string> expected;
  } previews[] = {
      {boost::json::value("text"), std::nullopt},
      {stdio(" \t\n", "\r\n"), std::nullopt},
      {stdio("  out \n", "err"), std::string("out")},
      {stdio(" \n", "  err\n"), std::string("err")},
      {boost::json::object{{"stdout", 5}, {"stderr", "e"}}, std::string("e")},
  };
  for (const auto& p : previews) EXPECT_EQ(stdio_content_preview(p.stdio), p.expected) << p.stdio;

  // The live members replace a stored one where it stands and are appended otherwise.
  auto merged = metadata_with_live_stdio(boost::json::object{{"a", 1}, {"stdout_stderr", "old"}, {"z", 2}},
                                         stdio("o", ""));
  // "stdout_stderr" keeps its place between "a" and "z" although its value is new, and "live" goes
  // to the end.
  EXPECT_EQ(platform::json::write(merged),
            R"({"a":1,"stdout_stderr":{"stdout":"o","stderr":""},"z":2,"live":true})");
  // Metadata that is not an object is dropped, and the live members make up a new one.
  EXPECT_EQ(platform::json::write(metadata_with_live_stdio(boost::json::value("x"), stdio("o", ""))),
            R"({"stdout_stderr":{"stdout":"o","stderr":""},"live":true})");

  acp::AcpRun run;
  run.id = "r1";
  run.session_id = "s1";
  run.target_id = "t";
  run.status = "running";
  // Lengths count UTF-16 units of the untrimmed texts ("\U0001F600" is two).
  run.request = boost::json::object{{"message", "m"}, {"metadata", "linked"}};
  // The stdout text counts a space, "a", two units for the emoji and a newline, so 5, and stderr
  // counts 0. That gives the id "run-output:r1:5:0", which changes as output grows. Only the
  // detail is trimmed; the data keeps the raw text.
  auto entry = live_acp_output_timeline_entry(run, stdio(" a\U0001F600\n", ""), 77);
  ASSERT_TRUE(entry);
  EXPECT_EQ(
      platform::json::write(entry->to_json()),
      "{\"id\":\"run-output:r1:5:0\",\"event_type\":\"run.output\",\"title\":\"Run output streaming\","
      "\"detail\":\"a\U0001F600\",\"timestamp\":77,\"target_id\":\"t\",\"session_id\":\"s1\",\"run_id\":"
      "\"r1\",\"status\":\"running\",\"data\":{\"stdout_stderr\":{\"stdout\":\" a\U0001F600\\n\","
      "\"stderr\":\"\"},\"linkage\":\"linked\",\"live\":true}}");
  // Without metadata the linkage is an empty object, not null and not left out.
  run.request = boost::json::object{{"message", "m"}};
  EXPECT_EQ(platform::json::write(live_acp_output_timeline_entry(run, stdio("x", ""), 1)->data.at("linkage")),
            "{}");
  // Whitespace alone makes no entry, so a backend that printed only blank lines adds nothing to
  // the timeline.
  EXPECT_FALSE(live_acp_output_timeline_entry(run, stdio(" ", "\n"), 1));

  acp::AcpUiSnapshot snapshot;
  EXPECT_FALSE(AcpHttp::acp_ui_is_live(snapshot));
  // The status is matched without regard to case and inside longer text: " Running " and "was
  // PENDING" both count.
  for (const char* status : {" Running ", "was PENDING", "cancelling", "resetting", "detaching"}) {
    snapshot.nodes.assign(1, acp::AcpUiNode{});
    snapshot.nodes[0].status = status;
    EXPECT_TRUE(AcpHttp::acp_ui_is_live(snapshot)) << status;
  }
  // "run ning" shows that a word split by a space does not match. The one node left by the loop
  // above is reused.
  for (const char* status : {"completed", "attached", "run ning", ""}) {
    snapshot.nodes[0].status = status;
    EXPECT_FALSE(AcpHttp::acp_ui_is_live(snapshot)) << status;
  }
}

// The event names and ids of a server-sent-event stream's text, in order.
// Follows the event stream at `path` line by line into `body` until it ends; `seen` is set once a line holds
// `needle`, so that a test can act once the stream has sent what it waits for.
Task<void> follow(Gateway& gw, std::string path, std::string needle, std::string& body, bool& seen) {
  platform::http::Client client("http://127.0.0.1:" + std::to_string(gw.port()));
  auto r = co_await client.request(platform::http::Method::Get, path, std::string(),
                                   {{"Authorization", "Bearer " + gw.auth_token()}});
  // Ends when the server closes the stream. The lines come without their newline, so it is added
  // back, and a blank line, which ends an event, stays visible to stream_events.
  while (auto line = co_await r.read_line()) {
    body += *line + "\n";
    // Set and not reset, so a test that polls between two lines cannot miss it. Both references
    // belong to the caller, who has to keep them until the stream has ended.
    if (line->find(needle) != std::string::npos) seen = true;
  }
}

std::vector<std::pair<std::string, std::string>> stream_events(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string event, id;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("event: ")) event = line.substr(7);
    if (line.starts_with("id: ")) id = line.substr(4);
    // A blank line closes an event. "event: connected" followed by a blank line gives the pair
    // "connected" and an empty id. Blocks without an event name are not reported, nor is a last
    // event whose blank line did not arrive.
    if (line.empty() && !event.empty()) {
      out.emplace_back(event, id);
      event.clear();
      id.clear();
    }
  }
  return out;
}

// Runs the stream twice: first with nothing live, where it has to end by itself, then beside a run
// that keeps it open.
TEST_F(AcpApi, LiveUiShowsRunningOutputAndTheStreamEndsOnceNothingIsLive) {
  serve([](Gateway& gw) -> Task<void> {
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000, boost::json::object());
    // Nothing runs: the stored view, and a stream that sends every entry once and completes.
    auto idle = co_await get(gw, "/v1/acp/events/stream");
    auto idle_events = stream_events(idle.body);
    EXPECT_FALSE(idle_events.empty()) << idle.body;
    // front() and back() on an empty vector are undefined, and the failed check above does not
    // stop the body.
    if (idle_events.empty()) co_return;
    EXPECT_EQ(idle_events.front().first, "connected");
    EXPECT_EQ(idle_events.back().first, "acp_ui_complete");
    EXPECT_NE(idle.body.find("data: {\"stream\":\"acp_ui\"}\n"), std::string::npos) << idle.body;
    EXPECT_NE(idle.body.find("data: {\"status\":\"static\"}\n"), std::string::npos) << idle.body;

    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"wait","run_id":"r1"})");
    co_await until_live(gw, "r1");
    // A live process may still be silent; the summaries and the entry id below depend on its first
    // line being there.
    co_await until_output(gw, "r1", "started");

    auto ui = platform::json::parse((co_await rpc(gw, "acp.ui.get", "")).body);
    EXPECT_EQ(ui.at("ok"), true);
    const auto& snapshot = ui.at("payload").at("snapshot");
    // The checks in the loop run only for matching nodes, so without these flags a snapshot that
    // lacked both nodes would pass.
    bool run_node = false, session_node = false;
    for (const auto& node : snapshot.at("nodes").as_array()) {
      if (node.at("id") == "run:r1") {
        run_node = true;
        EXPECT_EQ(node.at("summary"), "started");
        EXPECT_EQ(node.at("metadata").at("live"), true);
        EXPECT_EQ(node.at("metadata").at("stdout_stderr").at("stdout"), "started\n");
      }
      if (node.at("id") == "session:s1") {
        session_node = true;
        // The session's node shows the output of its running run and names that run, next to the
        // run's own node.
        EXPECT_EQ(node.at("summary"), "started");
        EXPECT_EQ(node.at("run_id"), "r1");
      }
    }
    EXPECT_TRUE(run_node && session_node) << snapshot;
    const auto& timeline = snapshot.at("timeline").as_array();
    EXPECT_FALSE(timeline.empty());
    if (timeline.empty()) co_return;
    // "started" and its newline are 8 units and stderr is empty, hence "8:0" at the end of the id.
    EXPECT_EQ(timeline.front().at("id"), "run-output:r1:8:0") << "the live entry is the newest";

    // The query is not part of the route and must not keep it from matching.
    auto events = platform::json::parse((co_await get(gw, "/v1/acp/events?ignored=1")).body);
    EXPECT_EQ(events.at("timeline").as_array().front().at("event_type"), "run.output");
    auto http_ui = co_await get(gw, "/v1/acp/ui");
    EXPECT_EQ(http_ui.status, 200);
    EXPECT_EQ(platform::json::parse(http_ui.body).at("snapshot").at("nodes"), snapshot.at("nodes"));

    // Two streams follow the live run; once both have sent its live entry, a cancel ends it, and then both
    // streams.
    std::string bodies[2];
    bool live_sent[2] = {false, false};
    // Declared after the buffers that its coroutines write to, so it is destroyed before them.
    platform::TaskGroup readers;
    for (int i = 0; i < 2; ++i)
      readers.spawn(follow(gw, "/v1/acp/events/stream", "id: run-output:r1:8:0", bodies[i], live_sent[i]));
    // The cancel must wait for both streams, or one of them could connect after the end and miss
    // the live entry.
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&] { return live_sent[0] && live_sent[1]; }))
        << bodies[0] << bodies[1];
    co_await rpc(gw, "acp.runs.cancel", R"({"run_id":"r1"})");
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                         [&]() -> Task<void> { co_await readers.wait(); });
    for (const std::string& body : bodies) {
      auto list = stream_events(body);
      // At least "connected", one entry and "acp_ui_complete"; shorter lists are skipped, since
      // the loop below assumes both ends.
      EXPECT_GE(list.size(), 3U) << body;
      if (list.size() < 3) continue;
      EXPECT_EQ(list.front().first, "connected");
      EXPECT_EQ(list.back().first, "acp_ui_complete");
      std::set<std::string> ids;
      // Leaves out the first and last event. Writing k + 1 < size() avoids a subtraction on an
      // unsigned size.
      for (std::size_t k = 1; k + 1 < list.size(); ++k) {
        EXPECT_EQ(list[k].first, "acp_ui_event");
        // insert() reports false for an id that is already in the set, which is how a repeated
        // entry is caught. The set is made anew for each stream, as both send the same ids.
        EXPECT_TRUE(ids.insert(list[k].second).second) << "sent twice: " << list[k].second;
      }
      EXPECT_TRUE(ids.contains("run-output:r1:8:0")) << body;
    }
  });
}

// Each byte of a run's output reaches a reader of the live stream once: the run's first output event
// carries what there is, each later one only what was added (from where "append_from" says) and the run's
// entry at its end only the rest, and no event repeats it in its detail or its result. A reader that connects
// after the run has ended gets the output once as well, in the run's entry.
TEST_F(AcpApi, TheLiveStreamSendsEachByteOfTheOutputOnce) {
  serve([this](Gateway& gw) -> Task<void> {
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000, boost::json::object());
    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"grow","run_id":"r1"})");
    co_await until_live(gw, "r1");
    Answer stream;
    bool last_line_sent = false;
    platform::TaskGroup reader;
    // The reader runs beside the test and fills stream.body line by line; the loop below polls
    // that text to know how far the stream has come.
    reader.spawn(follow(gw, "/v1/acp/events/stream", "line-6", stream.body, last_line_sent));
    // The backend writes each line once the stream has sent the one before (a file of the test's is its
    // word), so the output grows while the stream is open, in six parts, whatever the machine's pace.
    for (int i = 1; i <= 6; ++i) {
      const std::string line = "line-" + std::to_string(i);
      // Waits for line i in the stream, and only then does the file go-i let the backend write the
      // next one. The sixth file releases it into its final sleep.
      EXPECT_TRUE(co_await testsupport::loop_wait_until([&] {
        return stream.body.find(line) != std::string::npos;
      })) << stream.body;
      std::ofstream(home_.path() + "/go-" + std::to_string(i)).put('\n');
    }
    // The cancel comes once the stream has sent the last line live.
    EXPECT_TRUE(co_await testsupport::loop_wait_until([&] { return last_line_sent; })) << stream.body;
    co_await rpc(gw, "acp.runs.cancel", R"({"run_id":"r1"})");
    co_await platform::with_timeout_void(testsupport::kLoadedMachineBoundMs,
                                         [&]() -> Task<void> { co_await reader.wait(); });
    // The second reader has to come after the end, so that it gets the output from the run's
    // stored entry and not from live events.
    co_await settled(gw, "r1");
    const Answer after = co_await get(gw, "/v1/acp/events/stream");

    const std::string expected = "line-1\nline-2\nline-3\nline-4\nline-5\nline-6\n";
    // as_const makes both pointers of type pointer to const, which the braced list needs in order
    // to have a single element type.
    for (const std::string* body : {&std::as_const(stream.body), &after.body}) {
      std::string assembled;
      int outputs = 0;
      std::istringstream in(*body);
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("data: ")) continue;
        auto data = platform::json::parse(line.substr(6));
        const auto* o = data.if_object();
        // Skips data that is not an object and events about anything but this run, such as those
        // of the session.
        if (!o || !o->contains("run_id") || o->at("run_id") != "r1") continue;
        const auto& d = o->at("data").as_object();
        const auto* stdio = d.if_contains("stdout_stderr");
        if (!stdio || !stdio->as_object().contains("stdout")) continue;
        if (o->at("event_type") == "run.output") ++outputs;
        const std::string part(stdio->at("stdout").as_string());
        if (const auto* from = d.if_contains("append_from")) {
          // An added part has to start where the text so far ends: after "line-1" and its newline,
          // that is 7. A gap or an overlap would make the two differ. The output is plain ASCII,
          // so characters and bytes count alike.
          EXPECT_EQ(from->at("stdout").as_int64(), static_cast<std::int64_t>(assembled.size())) << line;
          assembled += part;
        } else {
          // An event without "append_from" carries the text from its start, which is right only
          // while nothing has been collected.
          EXPECT_TRUE(assembled.empty()) << "only the first output event is whole: " << line;
          assembled = part;
        }
      }
      // Only the live reader sees the output in parts. The late one gets it in one piece, so the
      // number of output events is not checked for it.
      if (body == &stream.body) EXPECT_GE(outputs, 3) << *body;
      EXPECT_EQ(assembled, expected) << *body;
      for (int i = 1; i <= 6; ++i) {
        const std::string needle = "line-" + std::to_string(i);
        std::size_t n = 0;
        // Searches the raw text of the stream and not just the parsed parts, so a second copy in a
        // detail or a result is counted too.
        for (auto at = body->find(needle); at != std::string::npos; at = body->find(needle, at + 1)) ++n;
        EXPECT_EQ(n, 1U) << needle << " in " << *body;
      }
    }
  });
}

// A cancel signals the backend's whole group: what it started in the background goes too.
TEST_F(AcpApi, CancelEndsWhatTheBackendStarted) {
  serve([this](Gateway& gw) -> Task<void> {
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000, boost::json::object());
    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"family","run_id":"r1"})");
    co_await until_live(gw, "r1");
    // The script writes the pid file before it prints "started", so the file is complete once that
    // word is seen.
    co_await until_output(gw, "r1", "started");
    const int grandchild = std::stoi(testing_read(home_.path() + "/grandchild.pid"));
    // Signal 0 delivers nothing and only asks whether the process exists. This check makes sure
    // that the child was there before the cancel.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    co_await rpc(gw, "acp.runs.cancel", R"({"run_id":"r1"})");
    EXPECT_EQ((co_await settled(gw, "r1")).status, "cancelled");
    // Polled, because the child goes on its own time after the signal and its pid stays known
    // until it has been reaped. Its sleep of 180 seconds is longer than this wait, so it cannot
    // pass by ending on its own.
    EXPECT_TRUE(co_await testsupport::loop_wait_until([grandchild] { return ::kill(grandchild, 0) != 0; }))
        << "the backend's background child outlived the cancel";
  });
}

// Captured output keeps head and tail within the cap, live, in the result and in the stored session file.
TEST_F(AcpApi, CapturedOutputIsCappedPerStream) {
  // Has to be set before serve(), which copies it into the gateway's options.
  output_cap_ = 64;
  serve([this](Gateway& gw) -> Task<void> {
    co_await gw.acp_runtime().open_session("s1", "fake", "k1", 1000, boost::json::object());
    co_await rpc(gw, "acp.sessions.run", R"({"session_id":"s1","message":"loud","run_id":"r1"})");
    auto run = co_await settled(gw, "r1");
    EXPECT_TRUE(run.result);
    if (!run.result) co_return;
    const std::string out(run.result->at("stdout").as_string());
    // The 5011 bytes are cut to the first 32 and the last 32, which leaves out 4947. The tail is
    // 21 times x, the newline after them and the 10 bytes of "tail-line" with its newline. The
    // note between the halves comes on top of the 64.
    EXPECT_EQ(out, std::string(32, 'x') + "\n[... 4947 bytes of output left out ...]\n" +
                       std::string(21, 'x') + "\ntail-line\n");
    const std::string stored = testing_read(home_.path() + "/.ostrane/products/tarnwick/acp_sessions.json");
    // The longest stretch of x in the capped text is 32, so 100 in a row could only come from the
    // full output.
    EXPECT_EQ(stored.find(std::string(100, 'x')), std::string::npos)
        << "the stored run holds the capped text";
  });
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
