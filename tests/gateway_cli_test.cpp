// The client subcommands of `tarnwick gateway` as the built executable: against a gateway started on port 0
// under a temporary HOME, and against a loopback fake gateway that records each request frame and answers
// with scripted response frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "platform/process/process.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

extern char** environ;

// Lambda coroutines capture only where platform::block_on awaits them in the same statement, and take by
// reference only what that statement keeps alive (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using testsupport::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The "msg" of a log record line, or the line itself when it is not one.
std::string message_of(const std::string& line) {
  try {
    auto v = json::parse(line);
    if (v.is_object())
      if (const auto* m = v.get_object().if_contains("msg"); m != nullptr && m->is_string())
        return std::string(m->get_string());
  } catch (const std::exception&) {
    return line;  // not a record: the line itself
  }
  return line;
}

// The "error" of standard output when it is exactly one line holding the object {"error": <text>}; else
// a text that says what it held instead.
std::string json_failure_of(const std::string& out) {
  if (out.empty() || out.find('\n') != out.size() - 1) return "(not one line: " + out + ")";
  try {
    auto v = json::parse(out);
    if (v.is_object() && v.get_object().size() == 1)
      if (const auto* e = v.get_object().if_contains("error"); e != nullptr && e->is_string())
        return std::string(e->get_string());
  } catch (const std::exception&) {
    return "(not JSON: " + out + ")";
  }
  return "(not an error object: " + out + ")";
}

std::string level_of(const std::string& line) {
  try {
    auto v = json::parse(line);
    if (const auto* l = v.get_object().if_contains("level"); l != nullptr) return json::write(*l);
  } catch (const std::exception&) {
    return {};  // not a record
  }
  return {};
}

testsupport::RunResult gateway_cli(const std::string& home, std::vector<std::string> args,
                                   std::optional<std::string> env_token = std::nullopt) {
  args.insert(args.begin(), "gateway");
  RunOptions o;
  o.env["HOME"] = home;
  o.env["TARNWICK_GATEWAY_TOKEN"] = std::move(env_token);
  o.cwd = home;
  return testsupport::run_tarnwick(args, o);
}

TEST(GatewayCli, ConnectAndHealthAgainstAGatewayProcess) {
  TempDir home;
  GatewayProcess gw(home.path(), home.path());
  ASSERT_NE(gw.port(), 0);
  ASSERT_FALSE(gw.token().empty());

  auto health = gateway_cli(home.path(), {"health", "--url", gw.url(), "--token", gw.token()});
  EXPECT_EQ(health.status, 0) << health.out;
  auto lines = lines_of(health.out);
  ASSERT_EQ(lines.size(), 4u) << health.out;
  EXPECT_EQ(lines[0], "Status: ok");
  EXPECT_TRUE(lines[1].starts_with("Uptime: ") && lines[1].ends_with("ms")) << lines[1];
  EXPECT_EQ(lines[2], "Active sessions: 0");
  EXPECT_EQ(lines[3], "Pending requests: 0");

  // The token from the environment, so that it stays out of the process list.
  auto connect = gateway_cli(home.path(), {"connect", "--url", gw.url()}, gw.token());
  EXPECT_EQ(connect.status, 0) << connect.out;
  lines = lines_of(connect.out);
  ASSERT_EQ(lines.size(), 3u) << connect.out;
  auto version = testsupport::run_tarnwick({"version"}).out;
  EXPECT_EQ(message_of(lines[0]) + "\n", "Connected to gateway v" + version);
  EXPECT_EQ(message_of(lines[1]), "Protocol version: 1");
  EXPECT_TRUE(message_of(lines[2]).starts_with("Available methods: connect, ")) << lines[2];
  EXPECT_NE(message_of(lines[2]).find(", health"), std::string::npos);

  // `--token` comes before the environment; a refused token is one Error record and status 1.
  auto refused = gateway_cli(home.path(), {"connect", "--url", gw.url(), "--token", "wrong"}, gw.token());
  EXPECT_EQ(refused.status, 1);
  lines = lines_of(refused.out);
  ASSERT_EQ(lines.size(), 1u) << refused.out;
  EXPECT_EQ(message_of(lines[0]), "Connection failed: Invalid auth token");
  EXPECT_EQ(level_of(lines[0]), R"("Error")");

  // The configured token is the last resort, the configured port the default URL.
  testsupport::write_file(home.file(".ostrane/products/tarnwick/tarnwick.json"),
                          R"({"gateway":{"port":)" + std::to_string(gw.port()) + R"(,"auth":{"token":" )" +
                              gw.token() + R"( "}}})");
  auto configured = gateway_cli(home.path(), {"health"});
  EXPECT_EQ(configured.status, 0) << configured.out;
  EXPECT_EQ(lines_of(configured.out).size(), 4u) << configured.out;

  // The job definitions of the gateway's job store (none here).
  auto jobs = gateway_cli(home.path(), {"jobs"});
  EXPECT_EQ(jobs.status, 0) << jobs.out;
  EXPECT_EQ(message_of(jobs.out.substr(0, jobs.out.find('\n'))), R"({"jobs":[]})");
}

// With a tarnwick.json written by hand that names the port and no token, the gateway keeps the token it made
// in its token file, and its own client commands find it there.
TEST(GatewayCli, AHandWrittenConfigurationWithoutATokenUsesTheGatewaysTokenFile) {
  TempDir home;
  GatewayProcess gw(home.path(), home.path());
  ASSERT_NE(gw.port(), 0);
  ASSERT_FALSE(gw.token().empty());
  testsupport::write_file(home.file(".ostrane/products/tarnwick/tarnwick.json"),
                          R"({"gateway":{"port":)" + std::to_string(gw.port()) + "}}");
  auto health = gateway_cli(home.path(), {"health"});
  EXPECT_EQ(health.status, 0) << health.out << health.err;
  EXPECT_EQ(lines_of(health.out).size(), 4u) << health.out;
  EXPECT_EQ(health.out.find("Auth token required"), std::string::npos) << health.out;
}

// What a gateway refuses is told as the one JSON object {"error": <line>} on standard output, exit 1, with
// no Error record on the terminal; --json is taken and changes nothing.
TEST(GatewayCli, FailuresOfARealGatewayAreOneJsonObject) {
  TempDir home;
  GatewayProcess gw(home.path(), home.path());
  ASSERT_NE(gw.port(), 0);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"job", "--id", "nope"}, "Job lookup failed: Job not found: nope"},
      {{"job-run", "--id", "nope"}, "Job run failed: Unknown job definition: nope"},
      {{"job-run-status", "--run-id", "nope"}, "Job run lookup failed: Job run not found: nope"},
      {{"job-create", "--definition-json", "{}"}, "Invalid job definition JSON: missing member updated_at"},
      {{"agent", "--message", "hi", "--model", "nosuch/x", "--wait"},
       "Wait failed: Model not found: nosuch/x"},
  };
  for (const auto& c : cases)
    for (bool json_flag : {false, true}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--url", gw.url()});
      if (json_flag) args.emplace_back("--json");
      auto r = gateway_cli(home.path(), args, gw.token());
      SCOPED_TRACE(c.args[0] + (json_flag ? " --json" : ""));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(json_failure_of(r.out), c.error);
      for (const auto& line : lines_of(r.err)) EXPECT_NE(level_of(line), R"("Error")") << line;
    }
  // A success under --json is the same one line.
  auto plain = gateway_cli(home.path(), {"jobs", "--url", gw.url()}, gw.token());
  auto as_json = gateway_cli(home.path(), {"jobs", "--url", gw.url(), "--json"}, gw.token());
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(as_json.status, 0) << as_json.out;
  EXPECT_EQ(as_json.out, plain.out);
  EXPECT_EQ(plain.out, "{\"jobs\":[]}\n");
}

// With nothing listening at the gateway's address, every client word says so in one line on standard error,
// naming the address, and exits 1; standard output is empty for the words that print lines, and holds the
// JSON object where the failure is JSON.
TEST(GatewayCli, NoGatewayListening) {
  TempDir home;
  // A port that was free a moment ago: nothing listens there.
  int port = 0;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer fake;
    port = fake.port();
    co_await fake.stop();
  }());
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const std::string line = "nothing answers at the gateway's address " + url + " (connection refused)";
  const std::string object = json::write(json::object{{"error", line}}) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"health"}, ""},   {{"connect"}, ""}, {{"health", "--json"}, object}, {{"connect", "--json"}, object},
      {{"jobs"}, object},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--url", url});
    auto r = gateway_cli(home.path(), args);
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "tarnwick: " + line + "\n");
  }
}

struct Exchange {
  int status = -1;
  std::string out;
  std::string err;  // the log records: a command that answers in JSON keeps them off standard output
  std::vector<testsupport::CapturedRequest> requests;
};

// Runs `tarnwick gateway <args> --url <fake>` while the fake answers with `replies` in order.
Exchange against_fake_replies(const std::string& home, std::vector<std::string> args,
                              std::vector<FakeReply> replies,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  Exchange out;
  platform::block_on([&]() -> Task<void> {
    FakeHttpServer fake;
    for (auto& reply : replies) fake.push_for("/v1/rpc", std::move(reply));
    fake.set_default(FakeReply::text(500, R"({"ok":false})"));
    platform::process::Options o;
    o.program = testsupport::tarnwick_bin();
    // The connection options right after the word, so that an option of the case may stand last.
    o.argv = {o.program, "gateway", args.at(0), "--url", fake.url(), "--home", home, "--cwd", home};
    o.argv.insert(o.argv.end(), args.begin() + 1, args.end());
    o.env = {{"HOME", home}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.unset_env = {"CI", "TARNWICK_GATEWAY_TOKEN"};
    o.in = platform::process::Stdio::Null;
    o.out = platform::process::Stdio::Pipe;
    o.err = platform::process::Stdio::Pipe;
    auto child = co_await platform::process::Child::start(std::move(o));
    co_await child->read_stdout([&](std::string_view piece) { out.out += piece; });
    co_await child->read_stderr([&](std::string_view piece) { out.err += piece; });
    out.status = co_await child->wait();
    out.requests = fake.requests();
    co_await fake.stop();
  }());
  return out;
}

// The same with each reply a 200 of that body.
Exchange against_fake(const std::string& home, std::vector<std::string> args,
                      std::vector<std::string> replies,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<FakeReply> answers;
  for (auto& body : replies) answers.push_back(FakeReply::text(200, std::move(body)));
  return against_fake_replies(home, std::move(args), std::move(answers), std::move(env));
}

// The params member of a captured request frame, as compact JSON.
std::string params_of(const testsupport::CapturedRequest& request) {
  auto frame = json::parse(request.body).get_object();
  EXPECT_EQ(frame.at("type"), "req");
  EXPECT_EQ(frame.at("id").get_string().size(), 36u);
  return json::write(frame.at("method")) + " " + json::write(frame.at("params"));
}

std::string ok(std::string_view payload) {
  return R"({"type":"res","id":"x","ok":true,"payload":)" + std::string(payload) + "}";
}
std::string refused(std::string_view message) {
  return R"({"type":"res","id":"x","ok":false,"error":{"code":"bad","message":")" + std::string(message) +
         R"("}})";
}

constexpr std::string_view kJob =
    R"({"id":"j1","kind":"k","enabled":true,"config":null,"created_at":1,"updated_at":2,"tags":[]})";
constexpr std::string_view kRun =
    R"({"id":"r1","job_id":"j1","trigger":"Manual","depth":0,"status":"Pending","attempt":1})";
const std::string kDock =
    R"({"id":"weixin","meta":{"id":"weixin","label":"Weixin","selection_label":"Weixin","docs_path":"/d","blurb":"b","aliases":[]},)"
    R"("capabilities":{"chat_types":["Direct"],"polls":false,"reactions":false,"edit":false,"unsend":false,"reply":false,"effects":false,"group_management":false,"threads":false,"media":false,"native_commands":false,"block_streaming":false},)"
    R"("is_configured":false,"is_running":false,"account_ids":[]})";

TEST(GatewayCli, EachSubcommandSendsItsFrameAndPrintsOneLine) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    std::string request;  // method and params as sent
    std::string printed;  // the one line printed
  };
  const std::string job(kJob), run(kRun);
  const Case cases[] = {
      {{"jobs"},
       ok(R"({"jobs":[)" + job + R"(],"more":1})"),
       R"("jobs.list" null)",
       R"({"jobs":[)" + job + "]}"},
      {{"job", "--id", "j1"},
       ok(R"({"job":)" + job + "}"),
       R"("jobs.get" {"job_id":"j1"})",
       R"({"job":)" + job + "}"},
      {{"job-create", "--definition-json", R"({"extra":true,)" + job.substr(1)},
       ok(R"({"status":"created","job":)" + job + "}"),
       R"("jobs.create" )" + job,
       R"({"status":"created","job":)" + job + "}"},
      {{"job-update", "--id", "ignored", "--definition-json", job},
       ok(R"({"status":"updated"})"),
       R"("jobs.update" )" + job,
       R"({"status":"updated"})"},
      {{"job-run", "--id", "j1"},
       ok(R"({"status":"started","run":)" + run + "}"),
       R"("jobs.run" {"job_id":"j1"})",
       R"({"status":"started","run":)" + run + "}"},
      {{"job-cancel", "--id", ""},
       ok(R"({"status":"cancelled"})"),
       R"("jobs.cancel" {"job_id":""})",
       R"({"status":"cancelled"})"},
      {{"job-force-cancel", "--id", "j1"},
       ok(R"({"status":"cancelled"})"),
       R"("jobs.force_cancel" {"job_id":"j1"})",
       R"({"status":"cancelled"})"},
      {{"job-runs"}, ok(R"({"runs":[]})"), R"("jobs.runs.list" null)", R"({"runs":[]})"},
      {{"job-run-status", "--id", "b", "--run-id", "a"},
       ok(R"({"run":)" + run + R"(,"steps":[],"artifacts":[]})"),
       R"("jobs.runs.get" {"run_id":"a"})",
       R"({"run":)" + run + R"(,"steps":[],"artifacts":[]})"},
      {{"runs"},
       ok(R"({"runs":[{"run_id":"a","session_key":"s","status":"done","created_at":7,"result":null}]})"),
       R"("runs.list" null)",
       R"({"runs":[{"run_id":"a","session_key":"s","status":"done","created_at":7,"result":null}]})"},
      {{"run", "--id", "a"},
       ok(R"({"status":"done","run_id":"a","session_key":"s","created_at":7})"),
       R"("runs.get" {"run_id":"a"})",
       R"({"run_id":"a","session_key":"s","status":"done","created_at":7})"},
      {{"job-ask", "--question", "q"},
       ok(R"({"question":"q","answer":"a","citations":[],"hits":[],"memory_hits":[]})"),
       R"("jobs.ask" {"question":"q","max_hits":5})",
       ""},
      {{"channels"},
       ok(R"({"channels":[)" + kDock + "]}"),
       R"("channels.list" null)",
       R"({"channels":[)" + kDock + "]}"},
      {{"channel", "--id", "weixin"}, ok(kDock), R"("channels.get" {"channel_id":"weixin"})", kDock},
      {{"channel-configure", "--id", "weixin", "--account", "x", "--config-json",
        R"({"name":"n","enabled":true,"accounts":{"a":{}},"global_settings":null})"},
       ok(R"({"status":"configured","channel_id":"weixin"})"),
       R"("channels.configure" {"channel_id":"weixin","config":{"enabled":true,"accounts":{"a":{}},"global_settings":null}})",
       R"({"status":"configured","channel_id":"weixin"})"},
      {{"channel-start", "--id", "weixin", "--account", "a", "--config-json", "5"},
       ok(R"({"status":"started","channel_id":"weixin","account_id":"a"})"),
       R"("channels.start" {"channel_id":"weixin","account_id":"a","config":5})",
       R"({"status":"started","channel_id":"weixin","account_id":"a"})"},
      {{"channel-stop", "--id", "weixin", "--account", "", "--config-json", "{"},
       ok(R"({"status":"stopped","channel_id":"weixin","account_id":""})"),
       R"("channels.stop" {"channel_id":"weixin","account_id":""})",
       R"({"status":"stopped","channel_id":"weixin","account_id":""})"},
  };
  for (const auto& c : cases) {
    auto ex = against_fake(home.path(), c.args, {c.reply}, {{"TARNWICK_GATEWAY_TOKEN", "env-token"}});
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(ex.status, 0) << ex.out;
    ASSERT_EQ(ex.requests.size(), 1u) << ex.out;
    EXPECT_EQ(ex.requests[0].method, "POST");
    EXPECT_EQ(ex.requests[0].target, "/v1/rpc");
    EXPECT_EQ(ex.requests[0].header("Authorization").value_or(""), "Bearer env-token");
    if (!c.request.empty()) EXPECT_EQ(params_of(ex.requests[0]), c.request);
    auto lines = lines_of(ex.out);
    ASSERT_EQ(lines.size(), 1u) << ex.out;
    if (!c.printed.empty()) EXPECT_EQ(lines[0], c.printed);
  }
}

// `job-create --help` names the members a definition needs: its example is sent as it stands, and without
// any one member it lists as required the definition is refused for that member, before anything is sent.
TEST(GatewayCli, JobCreateHelpNamesTheMembersADefinitionNeeds) {
  TempDir home;
  auto help = gateway_cli(home.path(), {"job-create", "--help"});
  ASSERT_EQ(help.status, 0) << help.out;
  std::vector<std::string> required;
  for (const auto& line : lines_of(help.out))
    if (line.starts_with("  ") && line.ends_with(" (required)") && !line.starts_with("  --"))
      required.push_back(line.substr(2, line.find(' ', 2) - 2));
  EXPECT_EQ(required,
            (std::vector<std::string>{"id", "kind", "enabled", "config", "created_at", "updated_at", "tags"}))
      << help.out;
  auto start = help.out.find("--definition-json '");
  ASSERT_NE(start, std::string::npos) << help.out;
  start += 19;
  std::string example = help.out.substr(start, help.out.find('\'', start) - start);
  auto definition = json::parse(example).get_object();

  auto sent = against_fake(home.path(), {"job-create", "--definition-json", example},
                           {ok(R"({"status":"created"})")});
  EXPECT_EQ(sent.status, 0) << sent.out;
  ASSERT_EQ(sent.requests.size(), 1u) << sent.out;
  EXPECT_EQ(json::parse(sent.requests[0].body).at("params"), json::value(definition));
  for (const auto& member : required) {
    auto without = definition;
    without.erase(member);
    auto ex = against_fake(home.path(), {"job-create", "--definition-json", json::write(without)}, {});
    EXPECT_EQ(json_failure_of(ex.out), "Invalid job definition JSON: missing member " + member);
    EXPECT_TRUE(ex.requests.empty()) << member;
  }
}

TEST(GatewayCli, JobAskBuildsItsQuery) {
  TempDir home;
  auto ex = against_fake(home.path(),
                         {"job-ask", "--question", "q", "--binding", "b", "--max-hits", "99999999999",
                          "--query-json", R"([{"run_id":"r1"}])"},
                         {ok(R"({"question":"q","answer":"a","citations":[],"hits":[],"memory_hits":[]})")});
  ASSERT_EQ(ex.requests.size(), 1u) << ex.out;
  auto params = json::parse(ex.requests[0].body).at("params");
  EXPECT_EQ(params.at("question"), "q");
  EXPECT_EQ(params.at("binding_id"), "b");
  EXPECT_EQ(params.at("max_hits"), 5);
  EXPECT_EQ(params.at("artifact_query").at("run_id"), "r1");
  EXPECT_FALSE(ex.requests[0].header("Authorization"));
}

TEST(GatewayCli, ArgumentErrorsSendNothing) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"job"}, "--id is required"},
      {{"job-run", "--id"},
       "Option --id of tarnwick gateway job-run needs a value (see `tarnwick gateway job-run --help`)"},
      {{"jobs", "--bogus"},
       "Unknown option --bogus for tarnwick gateway jobs (see `tarnwick gateway jobs --help`)"},
      {{"job-cancel"}, "--id is required"},
      {{"job-force-cancel"}, "--id is required"},
      {{"run"}, "--id is required"},
      {{"job-run-status", "--run-id"},
       "Option --run-id of tarnwick gateway job-run-status needs a value (see `tarnwick gateway "
       "job-run-status "
       "--help`)"},
      {{"job-create"}, "--definition-json is required"},
      {{"job-create", "--definition-json", "[1]"}, "Invalid job definition JSON: expected a JSON object"},
      {{"job-update", "--definition-json", "{"},
       "Invalid JSON for --definition-json: Unexpected end of input"},
      {{"job-ask", "--query-json", "nope"}, "--question is required"},
      {{"job-ask", "--question", "q", "--query-json", R"({"run_id":"r1"})"},
       "Invalid artifact query JSON: expected a list or null"},
      {{"job-ask", "--question", "q", "--query-json", R"([{"run_id":1}])"},
       "Invalid artifact query JSON: expected a string at /0/run_id"},
      {{"channel", "--id"},
       "Option --id of tarnwick gateway channel needs a value (see `tarnwick gateway channel --help`)"},
      {{"channel-configure", "--id", "w"}, "--config-json is required"},
      {{"channel-configure", "--id", "w", "--config-json",
        R"({"enabled":"yes","accounts":{},"global_settings":1})"},
       "Invalid channel config JSON: expected true or false at /enabled"},
      {{"channel-configure", "--id", "w", "--config-json", R"({"enabled":true})"},
       "Invalid channel config JSON: missing member accounts"},
      {{"channel-start", "--id", "w"}, "--account is required"},
      {{"channel-start", "--id", "w", "--account", "a", "--config-json", "{x"},
       "Invalid JSON for --config-json: Invalid character 'x' at line 1, column 2"},
      {{"channel-stop", "--id", "w"}, "--account is required"},
      {{"agent"}, "--message is required"},
  };
  for (const auto& c : cases) {
    auto ex = against_fake(home.path(), c.args, {});
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(ex.status, 1);
    EXPECT_TRUE(ex.requests.empty());
    // The one JSON object on standard output, and no log record on the terminal.
    EXPECT_EQ(json_failure_of(ex.out), c.message);
    EXPECT_EQ(ex.err, "");
  }
}

TEST(GatewayCli, FailureTexts) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string reply, message;
  };
  const Case cases[] = {
      {{"jobs"}, refused("Jobs are off"), "Jobs list failed: Jobs are off"},
      {{"job", "--id", "x"}, refused("Job not found: x"), "Job lookup failed: Job not found: x"},
      {{"job-run", "--id", "x"}, ok("null"), "Job run failed: Missing job run payload"},
      {{"job-run-status", "--id", "x"},
       R"({"ok":false})",
       "Job run lookup failed: Job run lookup failed with unknown error"},
      {{"job-force-cancel", "--id", "x"}, refused("busy"), "Job force-cancel failed: busy"},
      {{"job-cancel", "--id", "x"}, refused("busy"), "Job cancel failed: busy"},
      {{"channels"}, "[]", "Channels list failed: Response is not a JSON object"},
      {{"channel", "--id", "w"},
       ok(kDock.substr(0, 1) + kDock.substr(kDock.find("\"meta\""))),
       "Channel lookup failed: Failed to parse channel response: missing member id"},
      {{"job-ask", "--question", "q"},
       ok(R"({"question":"q"})"),
       "Job ask failed: Failed to parse job ask response: missing member answer"},
      {{"runs"},
       "not json",
       "Runs list failed: Failed to parse response: Invalid character 'o' at line 1, column 2"},
      {{"health"}, refused("down"), "Health check failed: down"},
      // Control characters from the gateway reach the terminal only as JSON escapes.
      {{"run", "--id", "r"}, refused("bad\\u001b[2Jrun"), "Run lookup failed: bad\x1b[2Jrun"},
  };
  for (const auto& c : cases) {
    auto ex = against_fake(home.path(), c.args, {c.reply});
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(ex.status, 1);
    EXPECT_EQ(ex.requests.size(), 1u);
    EXPECT_EQ(ex.out.find('\x1b'), std::string::npos);
    if (c.args[0] == "health") {
      // health answers in plain lines: its failure is an Error record among them.
      auto lines = lines_of(ex.out);
      ASSERT_EQ(lines.size(), 1u) << ex.out;
      EXPECT_EQ(message_of(lines[0]), c.message);
      EXPECT_EQ(level_of(lines[0]), R"("Error")");
    } else {
      // The JSON commands: the one JSON object, and no log record on the terminal.
      EXPECT_EQ(json_failure_of(ex.out), c.message);
      EXPECT_EQ(ex.err, "");
    }
  }
}

// Behind a proxy whose upstream is down, the proxy's own answer is said with its status and a short
// excerpt of its page as text (markup left out, control bytes escaped), not as a reply that does not
// parse; an answer of the gateway's own that is not 2xx (its HTTP layer's JSON error) is still read for what
// it says.
TEST(GatewayCli, AProxysErrorPageIsToldByItsStatus) {
  TempDir home;
  const std::string nginx =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
      "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  auto page = [](int status, std::string content_type, std::string body) {
    FakeReply reply = FakeReply::text(status, std::move(body));
    reply.headers = {{"Content-Type", std::move(content_type)}};
    return reply;
  };
  // A page whose stylesheet and script come before its words, longer together than the excerpt.
  const std::string styled =
      "<!DOCTYPE html><html><head><STYLE type=\"text/css\">\nbody { font-family: sans-serif; margin: 0 }\n" +
      std::string(200, ' ') + "h1 > a { color: #333 }\n</Style >\n<script>if (a < b) { document.title = \"" +
      std::string(200, 'j') + "\"; }</script><title>503</title></head><body><p>The site is down for upkeep." +
      "</p><script src=\"x.js\"/></body></html>";
  struct Case {
    std::string name;
    FakeReply reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an HTML page", page(502, "text/html", nginx),
       "Gateway answered HTTP 502 Bad Gateway: 502 Bad Gateway 502 Bad Gateway nginx"},
      {"an HTML page with its style and script first", page(503, "text/html; charset=utf-8", styled),
       "Gateway answered HTTP 503 Service Unavailable: 503 The site is down for upkeep."},
      {"plain text with a control byte", page(503, "text/plain", "upstream\x1b[2J down\n"),
       "Gateway answered HTTP 503 Service Unavailable: upstream\\x1B[2J down"},
      {"no body", page(504, "text/plain", ""), "Gateway answered HTTP 504 Gateway Timeout"},
      {"a long page, cut", page(502, "text/plain", std::string(400, 'x')),
       "Gateway answered HTTP 502 Bad Gateway: " + std::string(160, 'x') + "..."},
      {"the gateway's own refusal",
       page(401, "application/json",
            R"({"error":{"code":"unauthorized",)"
            R"("message":"Invalid auth token"}})"),
       "Invalid auth token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = against_fake_replies(home.path(), {"jobs"}, {c.reply});
    EXPECT_EQ(ex.status, 1) << ex.out << ex.err;
    EXPECT_EQ(ex.requests.size(), 1u);
    EXPECT_EQ(json_failure_of(ex.out), "Jobs list failed: " + c.message) << ex.out;
    EXPECT_EQ(ex.out.find('\x1b'), std::string::npos) << ex.out;
  }
}

const std::string kHello =
    R"({"protocol":1,"server":{"version":"9.9.9","conn_id":"c"},"features":{"methods":[],"events":[]},)"
    R"("snapshot":{"presence":[],"health":{},"state_version":{"presence":0,"health":0},"uptime_ms":1},)"
    R"("policy":{"max_payload":1,"max_buffered_bytes":1,"tick_interval_ms":1}})";

TEST(GatewayCli, AgentConnectsSendsAndWaits) {
  TempDir home;
  const std::string& hello = kHello;
  fs::create_directories(home.file(".ostrane/products/tarnwick"));
  testsupport::write_file(home.file(".ostrane/products/tarnwick/tarnwick.json"),
                          R"({"agents":{"defaults":{"model":{"primary":" m1 "},"cwd":"/w"}}})");
  auto ex =
      against_fake(home.path(), {"agent", "--message", "hi", "--wait", "--timeout", "abc", "--session", "s"},
                   {ok(hello), ok(R"({"run_id":"run-1","status":"accepted","accepted_at":3})"),
                    ok(R"({"status":"done","result":{"text":"ok"}})")},
                   {{"TARNWICK_GATEWAY_TOKEN", "t"}});
  EXPECT_EQ(ex.status, 0) << ex.out;
  ASSERT_EQ(ex.requests.size(), 3u) << ex.out;
  auto connect = json::parse(ex.requests[0].body).at("params");
  EXPECT_EQ(json::parse(ex.requests[0].body).at("method"), "connect");
  EXPECT_EQ(json::write(connect.at("auth")), R"({"token":"t"})");
  EXPECT_EQ(connect.at("client").at("display_name"), "tarnwick-client");
  // Every frame has its own id; the connect client id is drawn apart from the request's.
  std::set<std::string> ids = {std::string(connect.at("client").at("id").get_string())};
  for (const auto& r : ex.requests) ids.insert(std::string(json::parse(r.body).at("id").get_string()));
  EXPECT_EQ(ids.size(), 4u);
  // --cwd names the configuration's directory here, so it is also the agent's directory.
  EXPECT_EQ(params_of(ex.requests[1]),
            R"("agent" {"message":"hi","session_key":"s","cwd":")" + home.path() + R"(","model":"m1"})");
  EXPECT_EQ(params_of(ex.requests[2]), R"("agent.wait" {"run_id":"run-1","timeout_ms":60000})");
  // Standard output holds the answer alone; the records went to standard error.
  EXPECT_EQ(ex.out, "{\"status\":\"done\",\"result\":{\"text\":\"ok\"}}\n");
  auto lines = lines_of(ex.err);
  ASSERT_EQ(lines.size(), 3u) << ex.err;
  EXPECT_EQ(message_of(lines[0]), "Agent request accepted: run-1");
  EXPECT_EQ(message_of(lines[1]), "Waiting for completion...");
  EXPECT_EQ(message_of(lines[2]), "Agent completed");

  // Without --wait: one record, no wait request; a refused handshake ends before the agent request.
  ex = against_fake(home.path(), {"agent", "--message", "hi", "--timeout", "5"},
                    {ok(hello), ok(R"({"run_id":"run-2","status":"accepted","accepted_at":3})")});
  EXPECT_EQ(ex.requests.size(), 2u);
  // Without a token: no Authorization header, and the handshake's auth is empty.
  EXPECT_FALSE(ex.requests.at(0).header("Authorization"));
  EXPECT_EQ(json::write(json::parse(ex.requests.at(0).body).at("params").at("auth")), "{}");
  EXPECT_EQ(ex.out, "");
  EXPECT_EQ(lines_of(ex.err), std::vector<std::string>{lines_of(ex.err).front()});
  EXPECT_EQ(message_of(ex.err.substr(0, ex.err.find('\n'))), "Agent request accepted: run-2");
  ex = against_fake(home.path(), {"agent", "--message", "hi"}, {refused("Invalid auth token")});
  EXPECT_EQ(ex.status, 1);
  EXPECT_EQ(ex.requests.size(), 1u);
  EXPECT_EQ(json_failure_of(ex.out), "Connection failed: Invalid auth token");
  EXPECT_EQ(ex.err, "");
  // A failed wait: the progress records, then the failure as the one JSON object.
  ex = against_fake(home.path(), {"agent", "--message", "hi", "--wait"},
                    {ok(hello), ok(R"({"run_id":"r","status":"accepted","accepted_at":3})"),
                     refused("Timeout waiting for agent run")});
  EXPECT_EQ(ex.status, 1);
  EXPECT_EQ(json_failure_of(ex.out), "Wait failed: Timeout waiting for agent run");
  EXPECT_EQ(message_of(lines_of(ex.err).back()), "Waiting for completion...");
}

// ---- a gateway that never answers ----

// A loopback listener that takes every connection and holds it open without reading or answering, as a
// program does that holds the gateway's port but is stuck.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd_ < 0 || ::bind(fd_, generic, length) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, generic, &length) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { hold_connections(); });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int held : held_) ::close(held);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void hold_connections() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      if (int held = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); held >= 0) held_.push_back(held);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Past a command's stated bound: only a command that waits on past it (one that hangs) reaches this, however
// slowly a loaded machine starts and ends the process.
constexpr auto kHungRunMargin = std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);

struct Waited {
  testsupport::RunResult result;
  std::chrono::steady_clock::duration took;
};

Waited timed_gateway_cli(const std::string& home, std::vector<std::string> args) {
  const auto started = std::chrono::steady_clock::now();
  args.insert(args.begin(), "gateway");
  RunOptions o;
  o.env["HOME"] = home;
  o.env["TARNWICK_GATEWAY_TOKEN"] = std::nullopt;
  o.cwd = home;
  // Far past any bound and its margin, so a command that waits on is seen as such rather than cut short.
  o.timeout_ms = 180000;
  auto result = testsupport::run_tarnwick(args, o);
  return {std::move(result), std::chrono::steady_clock::now() - started};
}

// Each client command against a listener that never answers ends within its bound: one line on standard
// error naming the address and the wait, status 1, and where the command's failures are JSON (its answer
// is, or --json asked for it) the one JSON object on standard output. The commands run at once, so the
// test takes about the longest bound.
TEST(GatewayCli, AGatewayThatNeverAnswersIsGivenUpOnWithinTheCommandsBound) {
  TempDir home;
  SilentListener silent;
  struct Case {
    std::vector<std::string> args;
    int bound_s;
    bool json_failure;
  };
  const std::string definition(kJob);
  const Case cases[] = {
      {{"health"}, 5, false},
      {{"health", "--json"}, 5, true},
      {{"connect"}, 5, false},
      {{"connect", "--json"}, 5, true},
      // The handshake comes first.
      {{"agent", "--message", "hi", "--wait"}, 5, true},
      {{"jobs"}, 10, true},
      {{"job", "--id", "j1"}, 10, true},
      {{"job-runs"}, 10, true},
      {{"job-run-status", "--run-id", "r1"}, 10, true},
      {{"runs"}, 10, true},
      {{"run", "--id", "r1"}, 10, true},
      {{"channels", "--json"}, 10, true},
      {{"channel", "--id", "weixin"}, 10, true},
      {{"job-create", "--definition-json", definition}, 30, true},
      {{"job-update", "--definition-json", definition}, 30, true},
      {{"job-run", "--id", "j1"}, 30, true},
      {{"job-cancel", "--id", "j1"}, 30, true},
      {{"job-force-cancel", "--id", "j1"}, 30, true},
      {{"channel-configure", "--id", "weixin", "--config-json",
        R"({"enabled":false,"accounts":{},"global_settings":{}})"},
       30,
       true},
      {{"channel-start", "--id", "weixin", "--account", "a", "--config-json", "{}"}, 30, true},
      {{"channel-stop", "--id", "weixin", "--account", "a"}, 30, true},
      {{"job-ask", "--question", "q"}, 60, true},
  };
  std::vector<std::future<Waited>> running;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--url", silent.url()});
    running.push_back(std::async(std::launch::async, timed_gateway_cli, home.path(), std::move(args)));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Waited waited = running[i].get();
    SCOPED_TRACE(c.args[0] + (c.json_failure ? " (JSON)" : ""));
    const std::string line =
        "the gateway at " + silent.url() + " did not answer within " + std::to_string(c.bound_s) + " s";
    EXPECT_EQ(waited.result.status, 1) << waited.result.out << waited.result.err;
    EXPECT_LT(waited.took, std::chrono::seconds(c.bound_s) + kHungRunMargin);
    EXPECT_GE(waited.took, std::chrono::seconds(c.bound_s));
    EXPECT_NE(waited.result.err.find("tarnwick: " + line + "\n"), std::string::npos) << waited.result.err;
    EXPECT_EQ(waited.result.out, c.json_failure ? json::write(json::object{{"error", line}}) + "\n" : "");
  }
}

// agent --wait waits for the run as long as it asked the gateway to, and a margin more: a gateway that
// took the request but never answers the wait is given up on then.
TEST(GatewayCli, AWaitTheGatewayNeverAnswersEndsPastTheWaitAsked) {
  TempDir home;
  support::with_fake_server([&](FakeHttpServer& fake) -> Task<void> {
    fake.push_for("/v1/rpc", FakeReply::text(200, ok(kHello)));
    fake.push_for("/v1/rpc",
                  FakeReply::text(200, ok(R"({"run_id":"r","status":"accepted","accepted_at":3})")));
    fake.set_default(FakeReply::hang());
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["TARNWICK_GATEWAY_TOKEN"] = std::nullopt;
    o.cwd = home.path();
    o.timeout_ms = 180000;
    const auto started = std::chrono::steady_clock::now();
    auto r = co_await run_tarnwick_off_loop(
        {"gateway", "agent", "--url", fake.url(), "--message", "hi", "--wait", "--timeout", "2000"}, o);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string line = "the gateway at " + fake.url() + " did not answer within 12 s";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(fake.requests().size(), 3u);
    EXPECT_GE(took, std::chrono::seconds(12));
    EXPECT_LT(took, std::chrono::seconds(12) + kHungRunMargin);
    EXPECT_NE(r.err.find("tarnwick: " + line + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(json_failure_of(r.out), line);
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
