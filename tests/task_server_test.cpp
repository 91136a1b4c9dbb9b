// The server command end to end: the built binary in a temporary HOME with a loopback fake
// OpenAI-compatible provider (and a fake daemon for registration), driven with curl.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/http_answer.hpp"
#include "support/run.hpp"

// Coroutines here take references and lambda coroutines capture only where the call is awaited in the same
// statement (platform::block_on, `until`) (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using testsupport::text_reply;
using Env = std::map<std::string, std::optional<std::string>>;

using Answer = testsupport::HttpAnswer;
using testsupport::Child;
using testsupport::parse_answer;
using testsupport::sse_events;

// Meant for events named "tarnwick", whose data is an object with a desc. The synchronized events
// carry an array such as [], which has no "desc" to look up, so callers check the event name
// first.
std::string desc_msg(const std::string& data) {
  return std::string(json::parse(data).at("desc").at("msg").as_string());
}

// Googletest builds a fresh fixture object for each test, so the directories, the provider
// settings and the file counter start anew and no test sees another's state.
class TaskServerTest : public ::testing::Test {
 protected:
  // home becomes HOME, work is the server's working directory and so also the place it serves
  // pages from, and scratch takes the children's output files, which therefore never appear among
  // the served files.
  testsupport::TempDir home, work, scratch;

  // Has to run before launch: with no provider configured the server ends at the model lookup
  // instead of listening. The base includes the /v1 part, so tests pass the fake's url() + "/v1".
  void configure(const std::string& provider_base) const {
    testsupport::write_fake_providers(home.path(), provider_base);
  }

  // The base environment of the server processes. The token entry is emptied so that a value in
  // the shell running the tests cannot turn the curl calls without an Authorization header into
  // 401 answers.
  Env env(bool ci = false) const {
    Env e;
    e["HOME"] = home.path();
    e["GIT_CONFIG_NOSYSTEM"] = "1";
    e["CI"] = ci ? std::optional<std::string>("true") : std::nullopt;
    testsupport::clear_provider_keys(e);
    e["TARNWICK_SERVER_TOKEN"] = std::nullopt;
    return e;
  }

  // Blocks until the command ends or the time bound passes, so it suits commands that end by
  // themselves. It must not be used where the command needs an in-process fake: the blocked thread
  // could not run the loop that answers it.
  testsupport::RunResult run_blocking_tarnwick(const std::vector<std::string>& args) const {
    testsupport::RunOptions o;
    o.env = env();
    o.cwd = work.path();
    o.timeout_ms = testsupport::kLoadedMachineBoundMs;
    return testsupport::run_tarnwick(args, o);
  }

  // Puts the binary and "server" in front of the arguments: {"--name", "x"} runs as binary,
  // server, --name, x. It returns at once, so a test awaits port_of before it sends a request.
  std::unique_ptr<Child> launch(std::vector<std::string> args, const Env& extra = {}) {
    args.insert(args.begin(), {testsupport::tarnwick_bin(), "server"});
    Env e = env();
    // Applied after the base environment, so an extra entry replaces the one from env(). The
    // access token test relies on this to give TARNWICK_SERVER_TOKEN a value.
    for (const auto& [k, v] : extra) e[k] = v;
    // The counter is raised first and shared with stream(): a server followed by two streams
    // writes to server1, stream2 and stream3. Two children of one test thus never write to the
    // same file.
    return std::make_unique<Child>(args, e, work.path(), scratch.file("server" + std::to_string(++count_)));
  }

  // Waits for the "Listening on port" line and returns the port (0 when the child ended or time ran out).
  static Task<int> port_of(Child& child) {
    static const std::regex re("Listening on port ([0-9]+)");
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 50) {
      std::smatch m;
      // The match refers into this string rather than copying from it, so the output is kept in a
      // named local until the digits have been converted.
      std::string out = child.output();
      if (std::regex_search(out, m, re)) co_return std::stoi(m[1]);
      // Suspends instead of blocking the thread, so the fakes on this loop can answer while the
      // server starts, for instance its registration request.
      co_await platform::sleep_ms(50);
    }
    co_return 0;
  }

  // curl off the event loop, so the in-process fakes keep answering.
  static Task<Answer> curl(int port, std::string method, std::string path,
                           std::optional<std::string> body = {}, std::vector<std::string> headers = {}) {
    // The -i flag puts the status line and headers in front of the body, which is where
    // parse_answer gets the status and head from. The time limit keeps a request that is never
    // answered from holding up the test.
    std::vector<std::string> flags{"-s", "-i", "--max-time", "30", "-X", method};
    // With -X HEAD curl would still expect the body announced by the headers and wait for it; -I
    // makes it a real HEAD request that ends after the headers.
    if (method == "HEAD") flags = {"-s", "-I", "--max-time", "30"};
    auto argv =
        testsupport::curl_request("http://127.0.0.1:" + std::to_string(port) + path, flags, headers, body);
    // The closure has its own copy of the argument list. Running curl directly here would block
    // the loop, and a server waiting for the fake provider would then keep curl waiting in turn.
    auto r = co_await platform::run_blocking([argv] { return testsupport::run(argv); });
    co_return parse_answer(r.out);
  }

  // The event stream stays open, so there is no time limit, and -N stops curl from buffering its
  // output: each event can be seen in output() soon after it arrives.
  std::unique_ptr<Child> stream(int port) {
    return std::make_unique<Child>(
        std::vector<std::string>{"curl", "-s", "-N",
                                 "http://127.0.0.1:" + std::to_string(port) + "/v1/events"},
        Env{}, work.path(), scratch.file("stream" + std::to_string(++count_)));
  }

  // Returns quietly when the time runs out, so a caller that depends on the condition checks it
  // again afterwards. The condition is tested before the first sleep. The reference is bound to a
  // temporary made from the caller's lambda, which lives just until the end of the co_await
  // statement.
  static Task<void> until(const std::function<bool()>& done, int ms = testsupport::kLoadedMachineBoundMs) {
    for (int waited = 0; waited < ms && !done(); waited += 50) co_await platform::sleep_ms(50);
  }

  // Polls the status route without an Authorization header, so it does not work on a server with
  // an access token. It also returns quietly on a time-out. One idle answer describes that moment
  // alone: a queued message may still start another turn.
  static Task<void> wait_idle(int port) {
    // Counts the sleeps and not the time spent in curl, so on a slow machine the real wait can be
    // longer than the bound.
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs; waited += 50) {
      auto a = co_await curl(port, "GET", "/v1/status");
      if (a.body.find("\"idle\"") != std::string::npos) co_return;
      co_await platform::sleep_ms(50);
    }
  }

  int count_ = 0;
};

// Gives {"message":{"role":"user","content":"hi"}} for "hi". The writer escapes the text, so
// quotes in it are fine. No web_search is sent; the cancel test shows that such a message is
// recorded with false.
std::string user_message(const std::string& text) {
  return json::write(json::object{{"message", json::object{{"role", "user"}, {"content", text}}}});
}

// No provider is configured here on purpose: even arguments that are read without error end at the
// model lookup, so each process stops by itself and the blocking helper can be used.
TEST_F(TaskServerTest, OptionErrorsEndStartUpWithTheirText) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The value -x begins with a dash and is therefore refused as a value. The two registration
  // cases each leave out one of the three options. In the last two cases the text None or
  // Some("nope") shows whether a model name reached the lookup.
  const Case cases[] = {
      {{"-m", "-x"}, "Expected model name after -m"},
      {{"--model", "-x"}, "Expected model name after --model"},
      {{"--name", "-x"}, "Expected name after --name"},
      {{"--serve", "-x"}, "Expected serve path after --serve"},
      {{"--register-host", "-x"}, "Expected daemon host after --register-host"},
      {{"--register-id", "-x"}, "Expected register id after --register-id"},
      {{"--register-host", "127.0.0.1", "--register-port", "8090"},
       "--register-host, --register-port, and --register-id must be provided together"},
      {{"--register-id", "r", "--register-port", "8090"},
       "--register-host, --register-port, and --register-id must be provided together"},
      // No provider is configured: the option reading passed, the model lookup fails.
      {{"--web-search"}, "Failed to load model 'None' from cwd 'None'"},
      {{"--name", "n", "--web-search", "-m", "nope"},
       "Failed to load model 'Some(\"nope\")' from cwd 'None'"},
  };
  for (const auto& c : cases) {
    auto r = run_blocking_tarnwick([&] {
      std::vector<std::string> a{"server"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(r.status, 1) << c.line;
    // The added line break pins the end of the message, so text that goes on after the expected
    // words does not match. What stands before the message on its line is left open.
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
  }
  // Number and id parse errors are failures too, before any model lookup.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"server", "--port", "80x"},
                                               {"server", "-p", "99999999999"},
                                               {"server", "--register-port", "x"},
                                               {"server", "--resume", "not-a-uuid"}}) {
    auto r = run_blocking_tarnwick(args);
    EXPECT_EQ(r.status, 1) << args[1];
    // Status 1 alone would prove little, since a failed model lookup ends with 1 as well. The
    // absence of its text shows that the process stopped while reading the options: 80x has a
    // trailing letter, and 99999999999 is far above the highest port, 65535.
    EXPECT_EQ(r.out.find("Failed to load model"), std::string::npos) << r.out;
  }
}

TEST_F(TaskServerTest, UnknownArgumentsAreRefusedBeforeAnythingStarts) {
  // An unknown option, or an option without its value as the last argument, is refused by name with status
  // 1: no server starts. --web-search as last argument is a flag.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"server", "--foo", "--port", "9"}, "Unknown option --foo for tarnwick server"},
      {{"server", "--prot", "9"}, "Unknown option --prot for tarnwick server"},
      {{"server", "--web-search", "--name"}, "Option --name of tarnwick server needs a value"},
      {{"server", "extra"}, "Unexpected argument extra for tarnwick server"},
  };
  for (const auto& [args, line] : refused) {
    auto r = run_blocking_tarnwick(args);
    EXPECT_EQ(r.status, 1) << line;
    // Searching backwards from position 0 can match at the very start alone, so the refusal has to
    // be the first thing printed. The option error test above accepts its text anywhere in the
    // output.
    EXPECT_EQ(r.out.rfind(line, 0), 0U) << r.out;
    EXPECT_EQ(r.out.find("Listening on port"), std::string::npos) << r.out;
  }
  // The accepted counterpart: --web-search in last place takes no value, so here the server has to
  // start, which needs a provider and a running loop.
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    configure(provider.url() + "/v1");
    {
      auto child = launch({"--name", "x", "--web-search"});
      int port = co_await port_of(*child);
      auto status = co_await curl(port, "GET", "/v1/status");
      // The whole body is compared, so this also shows that the flag took effect: a server started
      // without it answers false.
      EXPECT_EQ(status.body, R"({"status":"idle","web_search":true})");
    }
    co_await provider.stop();
  }());
}

// One fake plays both parts, told apart by path: the reply for /v1/task/register is reserved for
// that route, and the provider base is /v1 on the same port.
TEST_F(TaskServerTest, RegistrationPostsTheBoundPortAndConversation) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer fake;  // the provider and the daemon
    configure(fake.url() + "/v1");
    fake.push_for("/v1/task/register", FakeReply::json(200, json::object()));
    // The port given here is the daemon's. The server's own port is not given, so the test reads
    // it from the output and later compares it with the port in the registration body.
    auto child = launch({"--register-host", "127.0.0.1", "--register-port", std::to_string(fake.port()),
                         "--register-id", "reg-1"});
    int port = co_await port_of(*child);
    EXPECT_NE(port, 0);
    auto request = co_await fake.wait_for_requests(1);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/task/register");
    auto body = json::parse(request.body).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : body) keys.emplace_back(kv.key());
    // Compared as ordered lists, so a missing, additional or reordered field fails the test.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "port", "new_id", "cwd", "web_search", "model"}));
    EXPECT_EQ(body.at("id"), "reg-1");
    EXPECT_EQ(body.at("port").to_number<int>(), port);
    // The third group must begin with 4, the version digit of a random UUID. The variant digit at
    // the start of the fourth group is not checked.
    EXPECT_TRUE(
        std::regex_match(std::string(body.at("new_id").as_string()),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    // Both paths are resolved first, since the temporary directory may be reached through a
    // symbolic link and the same place would then have two spellings.
    EXPECT_EQ(std::filesystem::canonical(std::string(body.at("cwd").as_string())),
              std::filesystem::canonical(work.path()));
    EXPECT_EQ(body.at("web_search"), false);
    EXPECT_EQ(body.at("model"), "fake/m");
    std::string out = child->output();
    EXPECT_EQ(out.find("skipping registration"), std::string::npos);
    EXPECT_NE(out.find(R"("server":"reg-1")"), std::string::npos) << out;
    auto status = co_await curl(port, "GET", "/v1/status");
    EXPECT_EQ(status.status, 200);
    co_await fake.stop();
  }());
}

TEST_F(TaskServerTest, AFailedRegistrationEndsTheProcess) {
  struct Case {
    FakeReply reply;
    std::string text;
  };
  std::vector<Case> cases;
  {
    // The reason is set by hand because the expected text repeats it as the error's message,
    // beside the code 409 and the body.
    FakeReply busy = FakeReply::text(409, "busy");
    busy.reason = "Conflict";
    // The backslashes are part of the expected text: the error is JSON placed inside another
    // quoted string, so its quotes are printed escaped.
    cases.push_back(
        {busy, R"({\"error\":{\"code\":409,\"message\":\"Conflict\",\"metadata\":{\"body\":\"busy\"}}})"});
  }
  // Here the status is a success but the body is an array instead of an object, so the failure has
  // to come from reading the response and not from the status.
  cases.push_back({FakeReply::text(200, "[]"), "Failed to parse registration response: "});
  // Each case gets its own loop, fake and server process. configure runs again for each, since a
  // new fake has a new port.
  for (auto& c : cases) {
    platform::block_on([&]() -> Task<void> {
      FakeHttpServer fake;
      configure(fake.url() + "/v1");
      fake.push_for("/v1/task/register", c.reply);
      auto child = launch({"--register-host", "127.0.0.1", "--register-port", std::to_string(fake.port()),
                           "--register-id", "r"});
      // Waiting for the process blocks, so it is done off the loop. On the loop the fake could not
      // answer the registration, and the server would not reach the failure that ends it.
      auto status = co_await platform::run_blocking(
          [&child] { return child->wait(testsupport::kLoadedMachineBoundMs); });
      EXPECT_EQ(status, std::optional<int>(1));
      std::string out = child->output();
      EXPECT_NE(out.find("HttpError { code: 500, reason: \"InternalServerError\""), std::string::npos) << out;
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
      co_await fake.stop();
    }());
  }
}

TEST_F(TaskServerTest, RoutesOfAnIdleServer) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    configure(provider.url() + "/v1");
    // Written to the working directory before the server starts; the /page.css cases read it back.
    testsupport::write_file(work.file("page.css"), "p{}");
    auto child = launch({});
    int port = co_await port_of(*child);
    struct Case {
      std::string method, path;
      std::optional<std::string> body;
      int status;
      std::string answer;  // the whole body; empty: not compared
    };
    // The cases run in order against one server and must leave it idle: the last one expects the
    // idle status after all the external events. The case for / relies on there being no
    // index.html yet. Event types are case-sensitive, as Cancelled and cancelled show, and the
    // user-message route takes the message whatever type is sent with it.
    const Case cases[] = {
        {"GET", "/v1/status", {}, 200, R"({"status":"idle","web_search":false})"},
        {"GET", "/v1/queued-messages", {}, 200, "[]"},
        {"POST", "/v1/cancel", "anything", 404,
         R"({"error":{"code":-1,"message":"No running task to cancel."}})"},
        {"POST", "/v1/external-event/cancel", {}, 200, R"({"success":true})"},
        {"POST", "/v1/external-event", R"({"type":"Cancelled"})", 200, R"({"success":true})"},
        {"POST", "/v1/external-event", R"({"type":"UserMessage","message":"hi"})", 200,
         R"({"success":true})"},
        {"POST", "/v1/external-event", R"({"type":"UserMessage","message":5})", 400,
         R"({"error":"Missing 'message' field for UserMessage event"})"},
        {"POST", "/v1/external-event", R"({"type":"cancelled"})", 400,
         R"({"error":"Unknown event type: cancelled. Expected 'UserMessage', 'Cancelled', or 'Diagnostics'"})"},
        {"POST", "/v1/external-event", "[]", 400, R"({"error":"Missing 'type' field in request body"})"},
        {"POST", "/v1/external-event", R"({"type":5})", 400,
         R"({"error":"Missing 'type' field in request body"})"},
        {"POST", "/v1/external-event/user-message", R"({"message":"hi","type":"Cancelled"})", 200,
         R"({"success":true})"},
        {"POST", "/v1/external-event/user-message", "{}", 400,
         R"({"error":"Missing 'message' field in request body"})"},
        {"POST", "/v1/message", "{", 400, ""},
        {"POST", "/v1/message", "{}", 400,
         R"x({"error":{"code":-1,"message":"Invalid 'message' field: Missing 'message' field in request body at /message","data":{"error":["JsonDecodeError",["/message","Missing 'message' field in request body"]],"body":{}}}})x"},
        {"POST", "/v1/system-prompt", "5", 400,
         R"x({"error":{"code":-1,"message":"Invalid request body: expected a string","data":{"error":["JsonDecodeError",["","String::from_json: expected string"]],"body":5}}})x"},
        {"POST", "/v1/enabled-tools", R"(["read_file","read_file"])", 400,
         R"({"error":{"code":-1,"message":"Duplicate tool name in request: read_file"}})"},
        {"POST", "/v1/external-event/diagnostics", "{}", 501,
         R"({"error":{"code":-1,"message":"Not implemented: /v1/external-event/diagnostics"}})"},
        {"POST", "/v1/status", {}, 404, R"({"error":{"code":-1,"message":"Unknown endpoint: /v1/status"}})"},
        {"PUT", "/v1/status", {}, 404, R"({"error":{"code":-1,"message":"Unknown endpoint: /v1/status"}})"},
        {"GET", "/", {}, 404, "<h1>404 Not Found</h1>"},
        {"GET", "/v1/status/", {}, 404, ""},
        {"GET", "/page.css", {}, 200, "p{}"},
        // A file is named by the path: a query (a cache-busting version, say) does not change it.
        {"GET", "/page.css?v=3", {}, 200, "p{}"},
        {"GET", "/page.css?", {}, 200, "p{}"},
        {"HEAD", "/page.css?x=1&y", {}, 200, ""},
        {"GET", "/page.css?/../../x", {}, 200, "p{}"},
        {"GET", "/missing.css?v=3", {}, 404, ""},
        {"GET", "/v1/status?x=1", {}, 200, R"({"status":"idle","web_search":false})"},
    };
    for (const auto& c : cases) {
      auto a = co_await curl(port, c.method, c.path, c.body);
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("");
      // An empty text means that the body is not compared, so it cannot be used to demand an empty
      // body.
      if (!c.answer.empty()) EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
    }
    // Refusals raised by handlers carry the one-word reason phrase and no content type.
    auto bad = co_await curl(port, "POST", "/v1/message", "{");
    EXPECT_TRUE(bad.head.starts_with("HTTP/1.1 400 BadRequest")) << bad.head;
    EXPECT_TRUE(bad.body.starts_with(R"({"error":{"code":-1,"message":"Invalid JSON in request body: )"))
        << bad.body;
    auto head = co_await curl(port, "HEAD", "/");
    EXPECT_EQ(head.status, 404);
    auto index_missing = co_await curl(port, "GET", "/");
    EXPECT_TRUE(index_missing.head.starts_with("HTTP/1.1 404 NotFound")) << index_missing.head;
    // The missing index is a page, typed as one, so that a browser shows it rather than its markup.
    EXPECT_NE(index_missing.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
        << index_missing.head;
    // Added while the server is running: the same path that gave 404 a moment ago now gives the
    // page, so the missing file was not remembered.
    testsupport::write_file(work.file("index.html"), "<p>hi</p>");
    auto index = co_await curl(port, "GET", "/");
    EXPECT_EQ(index.body, "<p>hi</p>");
    EXPECT_NE(index.head.find("Content-Type: text/html"), std::string::npos);

    // Tools: every registered tool enabled at first; the posted list enables exactly its names.
    auto tools = (co_await curl(port, "GET", "/v1/tools")).json().as_object();
    EXPECT_TRUE(tools.contains("read_file"));
    for (const auto& kv : tools) EXPECT_EQ(kv.value(), (json::object{{"enabled", true}}));
    // A name that matches no tool is accepted without an error, unlike a name given twice, which
    // the table above expects to be refused with 400.
    auto set = co_await curl(port, "POST", "/v1/enabled-tools", R"(["read_file","no_such_tool"])");
    EXPECT_EQ(set.body, "{}");
    tools = (co_await curl(port, "GET", "/v1/tools")).json().as_object();
    // The expected value is worked out per tool: true for read_file and false for the others, so
    // the posted list replaces the earlier setting instead of adding to it.
    for (const auto& kv : tools)
      EXPECT_EQ(kv.value(), (json::object{{"enabled", kv.key() == "read_file"}})) << kv.key();

    // System prompt: the built-in one, then a set text, then null.
    EXPECT_TRUE((co_await curl(port, "GET", "/v1/system-prompt")).json().is_string());
    // The quotes inside the raw string belong to the body: it is a JSON string, as the route
    // wants. The bare number 5 was refused above.
    EXPECT_EQ((co_await curl(port, "POST", "/v1/system-prompt", R"("be brief")")).body, "{}");
    EXPECT_EQ((co_await curl(port, "GET", "/v1/system-prompt")).body, R"("be brief")");
    EXPECT_EQ((co_await curl(port, "POST", "/v1/system-prompt", "null")).body, "{}");
    EXPECT_EQ((co_await curl(port, "GET", "/v1/system-prompt")).body, "null");

    // Cross-site access: the server's own origin only (a page of another local server is foreign).
    const std::string own = "http://localhost:" + std::to_string(port);
    auto options = co_await curl(port, "OPTIONS", "/v1/message", {}, {"Origin: " + own});
    EXPECT_EQ(options.status, 204);
    EXPECT_NE(options.head.find("Access-Control-Allow-Origin: " + own), std::string::npos);
    // The second origin has the same scheme and host as the server's own and differs in the port,
    // which is enough to make it foreign.
    for (const std::string origin : {"https://example.com", "http://localhost:5173"}) {
      auto foreign = co_await curl(port, "POST", "/v1/message", user_message("hi"), {"Origin: " + origin});
      EXPECT_EQ(foreign.status, 403) << origin;
    }
    // No Origin is sent here, so the Host header alone leads to the refusal, even though the
    // connection goes to the loopback address.
    auto foreign_host = co_await curl(port, "GET", "/v1/status", {}, {"Host: example.com"});
    EXPECT_EQ(foreign_host.status, 403);
    // OPTIONS is answered before the router and not logged.
    EXPECT_EQ(child->output().find("Received request: OPTIONS"), std::string::npos);
    // Shows that requests are logged at all; without this, the check for the absent OPTIONS line
    // would also pass on an empty log.
    EXPECT_NE(child->output().find("Received request: GET /v1/status"), std::string::npos);
    co_await provider.stop();
  }());
}

TEST_F(TaskServerTest, MessagesTurnsAndTheEventStream) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    configure(provider.url() + "/v1");
    // The first answer is held until the second message has been queued behind its turn.
    bool answer_first = false;
    auto first_reply = text_reply("first answer");
    // The closure holds a reference, so setting answer_first later releases the reply. Until then
    // the first turn stays open and the second message has to queue.
    first_reply.hold_until = [&answer_first] { return answer_first; };
    provider.push(first_reply);
    provider.set_default(text_reply("later answer"));
    auto child = launch({});
    int port = co_await port_of(*child);
    auto a = stream(port);
    auto b = stream(port);
    // Both streams must have received their first event before anything is posted. A stream that
    // connected later could miss events, and the two outputs would never become equal.
    co_await until([&] { return !a->output().empty() && !b->output().empty(); });

    auto first_answer = co_await curl(port, "POST", "/v1/message", user_message("one"));
    auto first = first_answer.json();
    EXPECT_EQ(first.at("queued"), false);
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(first.at("id").as_string().size(), 36u);
    auto second_answer = co_await curl(port, "POST", "/v1/message", user_message("two"));
    auto second = second_answer.json();
    EXPECT_EQ(second.at("queued"), true);
    EXPECT_EQ((co_await curl(port, "GET", "/v1/status")).body,
              R"({"status":"generating","web_search":false})");
    // Released after the status check, which needs the first turn to be still running to see
    // "generating".
    answer_first = true;
    co_await wait_idle(port);
    // The message queued during the first turn got its own model call.
    co_await until([&] { return provider.requests().size() >= 2; });
    // The first wait may have seen the idle moment between the two turns. Once the second request
    // has arrived, this wait covers the second turn, and the count below can then show that no
    // third call followed.
    co_await wait_idle(port);
    EXPECT_EQ(provider.requests().size(), 2u);
    EXPECT_EQ((co_await curl(port, "GET", "/v1/queued-messages")).body, "[]");
    // The quote after the words asks for the text at the end of a JSON string. The output of curl
    // can lag behind the status route, so idle alone does not mean that the streams have caught
    // up.
    co_await until([&] { return a->output().find("later answer\"") != std::string::npos; });
    co_await until([&] { return a->output() == b->output(); });

    auto events = sse_events(a->output());
    EXPECT_EQ(events, sse_events(b->output()));
    EXPECT_GE(events.size(), 2u);
    // The ASSERT macros of googletest leave with a plain return, which a coroutine does not allow,
    // so the size is expected above and the coroutine is left here before events[0] is read.
    if (events.empty()) co_return;
    EXPECT_EQ(events[0],
              (std::pair<std::string, std::string>{"tarnwick.queued_messages.synchronized", "[]"}));
    std::vector<std::string> queued_ids;
    for (std::size_t i = 1; i < events.size(); ++i) {
      EXPECT_TRUE(events[i].first == "tarnwick" ||
                  events[i].first == "tarnwick.queued_messages.synchronized");
      if (events[i].first != "tarnwick") continue;
      auto msg = desc_msg(events[i].second);
      EXPECT_NE(msg, "TokenCounted");
      if (msg == "MessageQueued" || msg == "MessageUnqueued") {
        // Each change of the queue must be followed directly by a new snapshot of it, so such an
        // event can never be the last one. The second check guards the access to the next element.
        EXPECT_LT(i + 1, events.size());
        if (i + 1 < events.size())
          EXPECT_EQ(events[i + 1].first, "tarnwick.queued_messages.synchronized") << msg;
      }
      if (msg == "MessageQueued")
        queued_ids.emplace_back(json::parse(events[i].second).at("desc").at("message").at("id").as_string());
    }
    // Both ids appear, in posting order. The first message is announced as queued too, although
    // its answer said "queued": false because its turn could start at once.
    EXPECT_EQ(queued_ids, (std::vector<std::string>{std::string(first.at("id").as_string()),
                                                    std::string(second.at("id").as_string())}));
    co_await provider.stop();
  }());
}

TEST_F(TaskServerTest, CancelDropsTheQueueAndAFailedTurnIsRecorded) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    configure(provider.url() + "/v1");
    // Replies are used in order: the hanging one for "one", the 400 for "four" and the default for
    // "five". If the dropped messages "two" or "three" reached the provider, they would take the
    // 400 and the later checks would fail.
    provider.push(FakeReply::hang());
    provider.push(FakeReply::text(400, "boom"));
    provider.set_default(text_reply("fine"));
    auto child = launch({});
    int port = co_await port_of(*child);
    auto events = stream(port);
    EXPECT_EQ((co_await curl(port, "POST", "/v1/message", user_message("one"))).json().at("queued"), false);
    auto two = (co_await curl(port, "POST", "/v1/message", user_message("two"), {})).json();
    auto three = (co_await curl(port, "POST", "/v1/message",
                                R"({"message":{"role":"user","content":"three"},"web_search":true})"))
                     .json();
    auto queued = (co_await curl(port, "GET", "/v1/queued-messages")).json().as_array();
    EXPECT_EQ(queued.size(), 2u);
    // The cancel comes once the first turn's model call holds the hanging reply: before it, the turn would
    // be cancelled before its call and the hanging reply would wait for the next turn's.
    co_await provider.wait_for_requests(1);
    auto cancel = co_await curl(port, "POST", "/v1/cancel");
    EXPECT_EQ(cancel.status, 200);
    auto pending = cancel.json().at("pending_messages").as_array();
    EXPECT_EQ(pending.size(), 2u);
    // Guards the indexing below, since a failed EXPECT does not stop the test. The entries keep
    // the posting order, and each has its own web_search value: false where none was sent, true
    // where the message asked for it.
    if (pending.size() == 2) {
      EXPECT_EQ(pending[0].at("id"), two.at("id"));
      EXPECT_EQ(pending[0].at("web_search"), false);
      EXPECT_EQ(pending[1].at("id"), three.at("id"));
      EXPECT_EQ(pending[1].at("web_search"), true);
      EXPECT_EQ(pending[1].at("message").at("content"), "three");
    }
    // The next message must find no running turn, otherwise it would be answered with "queued":
    // true.
    co_await wait_idle(port);
    EXPECT_EQ((co_await curl(port, "GET", "/v1/queued-messages")).body, "[]");
    co_await until([&] { return events->output().find(R"("msg":"Cancelled")") != std::string::npos; });
    EXPECT_NE(events->output().find(R"("msg":"Cancelled")"), std::string::npos);

    // The next turn fails at the provider: Failed in the stream, an Error line, and the server goes on.
    EXPECT_EQ((co_await curl(port, "POST", "/v1/message", user_message("four"))).json().at("queued"), false);
    co_await wait_idle(port);
    // The failure is awaited and then expected again below, because until gives no sign when its
    // time runs out.
    co_await until([&] { return events->output().find(R"("msg":"Failed")") != std::string::npos; });
    EXPECT_NE(events->output().find(R"("msg":"Failed")"), std::string::npos);
    EXPECT_NE(child->output().find("\"msg\":\"tarnwick task failed: "), std::string::npos);
    EXPECT_EQ((co_await curl(port, "POST", "/v1/message", user_message("five"))).json().at("queued"), false);
    co_await wait_idle(port);
    // Looks at the newest request alone: after the failed turn the server still takes a message
    // and passes it on to the provider.
    EXPECT_NE(provider.requests().back().body.find("\"five\""), std::string::npos);
    co_await provider.stop();
  }());
}

TEST_F(TaskServerTest, AnAccessTokenGuardsEveryRouteButOptions) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    configure(provider.url() + "/v1");
    // The first turn runs a shell command that prints the variable as the agent's tools see it.
    provider.push(testsupport::tool_call_reply(
        "execute_command", json::object{{"command", "echo token=${TARNWICK_SERVER_TOKEN:-unset}"}}));
    // Answers the second request, the one that carries the command's output back to the model, and
    // ends the turn with plain text.
    provider.set_default(text_reply("done"));
    auto child = launch({}, {{"TARNWICK_SERVER_TOKEN", "s3cret"}});
    int port = co_await port_of(*child);
    // One request without the header and one with a wrong token: both must get the same 401 body,
    // so the answer does not tell which of the two was the case.
    for (const auto& headers :
         {std::vector<std::string>{}, std::vector<std::string>{"Authorization: Bearer wrong"}}) {
      auto a = co_await curl(port, "GET", "/v1/status", {}, headers);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, R"({"error":{"code":-1,"message":"Unauthorized"}})");
    }
    auto ok = co_await curl(port, "GET", "/v1/status", {}, {"Authorization: Bearer s3cret"});
    EXPECT_EQ(ok.body, R"({"status":"idle","web_search":false})");
    // Sent without a token, yet answered with 204.
    auto options = co_await curl(port, "OPTIONS", "/v1/status");
    EXPECT_EQ(options.status, 204);
    auto posted =
        co_await curl(port, "POST", "/v1/message", user_message("run it"), {"Authorization: Bearer s3cret"});
    EXPECT_EQ(posted.status, 200);
    co_await until([&] { return provider.requests().size() >= 2; });
    EXPECT_GE(provider.requests().size(), 2u);
    if (provider.requests().size() >= 2) {
      // The shell prints "unset" when the variable is missing or empty, so this text shows that
      // the command ran without the token. The next check extends that to the whole request.
      EXPECT_NE(provider.requests()[1].body.find("token=unset"), std::string::npos);
      EXPECT_EQ(provider.requests()[1].body.find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(child->output().find("s3cret"), std::string::npos);
    co_await provider.stop();
  }());
}

// A shell call of the task server's agent holds only its standard streams and the directory `ls` reads:
// none of the server's sockets (its listener, the client's connection) and none of its files.
TEST_F(TaskServerTest, ToolChildrenInheritNoDescriptor) {
  platform::block_on([this]() -> Task<void> {
    FakeHttpServer provider;
    configure(provider.url() + "/v1");
    provider.push(
        testsupport::tool_call_reply("execute_command", json::object{{"command", "ls -l /proc/self/fd"}}));
    provider.set_default(text_reply("done"));
    // Taken before the launch: descriptors that the test process itself hands down also reach the
    // server and its children, and held_descriptors is given them so that they are not held
    // against the server.
    const auto passed_down = testsupport::inherited_descriptor_targets();
    auto child = launch({}, {});
    int port = co_await port_of(*child);
    auto posted = co_await curl(port, "POST", "/v1/message", user_message("list them"));
    EXPECT_EQ(posted.status, 200);
    co_await until([&] { return provider.requests().size() >= 2; });
    EXPECT_GE(provider.requests().size(), 2u);
    if (provider.requests().size() >= 2) {
      const auto& body = provider.requests()[1].body;
      // Reads the ls lines as they stand inside the JSON body, where a line break is written as a
      // backslash and n. The target therefore ends at a backslash, quote or space: " 1 ->
      // /dev/null\n" gives the pair 1 and /dev/null.
      static const std::regex entry(R"re( ([0-9]+) -> ([^\\" ]+))re");
      std::vector<std::pair<std::string, std::string>> listed;
      for (std::sregex_iterator it(body.begin(), body.end(), entry), end; it != end; ++it)
        listed.emplace_back((*it)[1].str(), (*it)[2].str());
      const auto held = testsupport::held_descriptors(listed, passed_down);
      // Descriptors 0, 1 and 2. Fewer would mean that the listing was not found or not read, in
      // which case the empty extra list would prove nothing.
      EXPECT_EQ(held.standard, 3) << body;
      EXPECT_TRUE(held.extra.empty()) << body;
    }
    co_await provider.stop();
  }());
}

// SIGINT, SIGTERM or SIGHUP ends the server with an end line, as the other servers log theirs, and 128 + the
// signal.
TEST_F(TaskServerTest, ASignalEndsTheServerWithAnEndLine) {
  // Each signal needs a new server, since the process is gone afterwards. The provider gets no
  // request in this test but has to be configured for the server to start.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    platform::block_on([&]() -> Task<void> {
      FakeHttpServer provider;
      configure(provider.url() + "/v1");
      auto child = launch({});
      // The signal may be sent only after the port line: during start-up it could hit a process
      // that is not yet ready to log its end.
      EXPECT_NE(co_await port_of(*child), 0) << child->output();
      EXPECT_EQ(::kill(child->pid(), signal), 0);
      // Expects 143 for SIGTERM (15), 130 for SIGINT (2) and 129 for SIGHUP (1). The wait runs off
      // the loop because it blocks.
      EXPECT_EQ(
          co_await platform::run_blocking([&] { return child->wait(testsupport::kLoadedMachineBoundMs); }),
          128 + signal)
          << child->output();
      EXPECT_NE(
          child->output().find("\"msg\":\"Received signal " + std::to_string(signal) + ", shutting down.\""),
          std::string::npos)
          << child->output();
    }());
  }
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
