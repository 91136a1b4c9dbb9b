// The examples of the request-shape pages in docs/, read from the pages and run against the built
// executable, so a page cannot drift from the code: each page marks its example with a line
// "<!-- example: checked by tests/docs_examples_test.cpp -->" before a fenced block. Shell examples run with
// `sh -e` (tarnwick first on PATH, the page's variables set); JSON examples are written where the page says
// they go. Everything runs under a temporary HOME against loopback fakes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/testing.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/gateway_process.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;

std::string docs_dir() {
  const char* src = std::getenv("TARNWICK_SRC");
  return src ? std::string(src) + "/docs"
             : (fs::path(__FILE__).parent_path().parent_path() / "docs").string();
}

// The fenced block after the first line of `page` that starts with `marker`; empty when there is none.
std::string block_after(const std::string& page, const std::string& marker) {
  std::istringstream in(testsupport::read_file(docs_dir() + "/" + page));
  bool marked = false, inside = false;
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!marked) {
      marked = line.starts_with(marker);
      continue;
    }
    if (!inside) {
      inside = line.starts_with("```");
      continue;
    }
    if (line.starts_with("```")) return out;
    out += line + "\n";
  }
  ADD_FAILURE() << page << " has no block after " << marker;
  return "";
}

std::string example(const std::string& page) {
  return block_after(page, "<!-- example: checked by tests/docs_examples_test.cpp -->");
}

// The pages' examples select the provider "local" with the model "my-model": here it is a loopback fake.
void write_local_provider(const std::string& product_dir, const std::string& base_url) {
  support::write_file(product_dir + "/providers.json",
                      R"({"providers":{"local":{"baseUrl":")" + base_url +
                          R"(","apiKey":"sk-local","models":[{"id":"my-model"}]}}})");
}

// `sh -e -c <script>` with tarnwick first on PATH.
testsupport::RunResult run_sh(const std::string& script, RunOptions o) {
  const char* path = std::getenv("PATH");
  o.env["PATH"] =
      fs::path(testsupport::tarnwick_bin()).parent_path().string() + ":" + (path ? path : "/usr/bin:/bin");
  o.env["CI"] = std::nullopt;
  return testsupport::run({"sh", "-e", "-c", script}, o);
}

TEST(DocsExamples, EveryPageHasItsExample) {
  for (const char* page :
       {"daemon.md", "channels.md", "jobs.md", "proposals.md", "flow-adapter.md", "task-server.md"})
    EXPECT_FALSE(example(page).empty()) << page;
}

// docs/daemon.md: the command body is accepted and queued.
class DaemonDoc : public testsupport::ScrivelDaemon {};

TEST_F(DaemonDoc, TheCommandExampleIsQueued) {
  testsupport::clear_provider_keys(env_);
  fs::create_directories(book());
  fs::create_directories(state_dir());
  write_local_provider(state_dir(), "http://127.0.0.1:9/v1");
  start_daemon();
  RunOptions o = options();
  o.env["PORT"] = port_;
  o.env["BOOK"] = book();
  auto r = run_sh(example("daemon.md"), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto answer = json::parse(r.out);
  EXPECT_EQ(answer.at("accepted"), true) << r.out;
  EXPECT_EQ(answer.at("command_id"), "c1");
  EXPECT_EQ(answer.at("queued"), true);
}

// docs/daemon.md: the stop command ends the detached daemon.
TEST_F(DaemonDoc, TheStopExampleEndsADetachedDaemon) {
  testsupport::clear_provider_keys(env_);
  fs::create_directories(state_dir());
  write_local_provider(state_dir(), "http://127.0.0.1:9/v1");
  start_daemon();
  const std::string info = testsupport::read_file(state_dir() + "/daemon.json");
  static const std::regex pid_re("\"pid\":([0-9]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, pid_re)) << info;
  const pid_t pid = std::stoi(m[1]);
  RunOptions o = options();
  o.env["SERVE"] = serve_;
  auto r = run_sh(block_after("daemon.md", "<!-- stop: checked by tests/docs_examples_test.cpp -->"), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  bool gone = false;
  for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs && !gone; waited += 50) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "daemon " << pid << " still runs";
}

// docs/evidence.md: the dossier is accepted and its receipt written.
TEST(EvidenceDoc, TheDossierExampleIsAccepted) {
  TempDir home, work;
  RunOptions o;
  o.env["HOME"] = home.path();
  o.cwd = work.path();
  auto r = run_sh(example("evidence.md"), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "Evidence dossier accepted\n");
  auto receipt = json::parse(testsupport::read_file(work.file("receipt.json")));
  EXPECT_EQ(receipt.at("accepted"), true) << json::write(receipt);
  EXPECT_EQ(receipt.at("task_id"), "bridge-1");
  EXPECT_EQ(receipt.at("primary_source_count"), 1);
}

struct GatewayDoc : ::testing::Test {
  TempDir home, cwd;
  std::string product() const { return home.path() + "/.ostrane/products/tarnwick"; }
  std::string token() const { return testsupport::gateway_token(home.path()); }
};

// docs/channels.md: the tarnwick.json example configures both channels, both key styles read.
TEST_F(GatewayDoc, TheChannelExampleConfiguresWeixinAndFeishu) {
  support::write_file(product() + "/tarnwick.json", example("channels.md"));
  testsupport::GatewayProcess gw(home.path(), cwd.path(), {}, SIGTERM);
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["TARNWICK_GATEWAY_TOKEN"] = token();
  o.cwd = cwd.path();
  auto r = testsupport::run_tarnwick({"gateway", "channels", "--url", gw.url()}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::string, std::string> accounts;
  const json::value listed = json::parse(r.out);
  for (const auto& channel : listed.at("channels").as_array())
    accounts[std::string(channel.at("id").as_string())] = json::write(channel.at("account_ids"));
  EXPECT_EQ(accounts["weixin"], R"(["default"])") << r.out;
  EXPECT_EQ(accounts["feishu"], R"(["ops"])") << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// docs/channels.md: the configure and start commands run as written, and the started account is the one
// whose webhook events are taken in (the platform's URL check, answered with its challenge).
TEST_F(GatewayDoc, TheChannelCommandsConfigureAndStartTheAccountWhoseEventsAreTakenIn) {
  testsupport::GatewayProcess gw(home.path(), cwd.path(), {}, SIGTERM);
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["TARNWICK_GATEWAY_TOKEN"] = token();
  o.env["PORT"] = std::to_string(gw.port());
  o.cwd = cwd.path();
  auto r =
      run_sh(block_after("channels.md", "<!-- configure: checked by tests/docs_examples_test.cpp -->"), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  std::string configured, started;
  std::getline(lines, configured);
  std::getline(lines, started);
  EXPECT_EQ(configured, R"({"status":"configured","channel_id":"feishu"})") << r.out;
  EXPECT_EQ(started, R"({"status":"started","channel_id":"feishu","account_id":"ops"})") << r.out;
  auto check = testsupport::run({"curl", "-sS", "-X", "POST", "--data-binary",
                                 R"({"type":"url_verification","challenge":"c-123","token":"verify-me"})",
                                 gw.url() + "/webhook/feishu"},
                                o);
  EXPECT_EQ(check.out, R"({"challenge":"c-123"})") << check.err << gw.read_log();
}

// docs/jobs.md: the packet of docs/proposals.md is confirmed (its job run inline), the definition is created
// on the workflow the import printed, read back, and its run started; the run then succeeds.
TEST_F(GatewayDoc, TheJobExampleRunsEndToEnd) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    write_local_provider(product(), s.url() + "/v1");
    // Each step's first answer is already its verdict.
    s.set_default(testsupport::text_reply(R"({"verdict":"completed","summary":"Notes ready."})"));
    testsupport::write_file(home.file(".gitconfig"), "[user]\n\tname = T\n\temail = t@example.invalid\n");
    testsupport::write_file(cwd.file("tarnwick.jobs.json"),
                            block_after("jobs.md", "<!-- profile: used by tests/docs_examples_test.cpp -->"));
    testsupport::write_file(cwd.file("packet.json"), example("proposals.md"));
    auto gw = co_await platform::run_blocking([&] {
      return std::make_unique<testsupport::GatewayProcess>(home.path(), cwd.path(),
                                                           std::vector<std::string>{}, SIGTERM);
    });
    CO_ASSERT_TRUE(gw->port() != 0);
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.env["TARNWICK_GATEWAY_TOKEN"] = token();
    o.env["PORT"] = std::to_string(gw->port());
    o.cwd = cwd.path();
    auto r = co_await platform::run_blocking([&] { return run_sh(example("jobs.md"), o); });
    CO_ASSERT_TRUE(r.status == 0);
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    CO_ASSERT_TRUE(lines.size() >= 3U);
    auto created = json::parse(lines[lines.size() - 3]);
    EXPECT_EQ(created.at("status"), "created") << r.out;
    auto job = json::parse(lines[lines.size() - 2]).at("job");
    EXPECT_EQ(job.at("id"), "nightly-notes");
    EXPECT_EQ(job.at("schedule").at("interval_minutes"), 1440);
    EXPECT_EQ(job.at("retry_policy").at("max_attempts"), 2);
    EXPECT_EQ(std::string(job.at("workflow_id").as_string()).rfind("workflow.proposal.", 0), 0U) << r.out;
    auto started = json::parse(lines.back());
    EXPECT_EQ(started.at("status"), "started") << r.out;
    const std::string run_id(started.at("run").at("id").as_string());
    std::string status;
    for (int i = 0;
         i < testsupport::kLoadedMachineBoundMs / 100 && status != "Succeeded" && status != "Failed"; ++i) {
      auto shown = co_await platform::run_blocking([&] {
        return testsupport::run_tarnwick(
            {"gateway", "job-run-status", "--url", gw->url(), "--run-id", run_id}, o);
      });
      if (shown.status == 0) status = std::string(json::parse(shown.out).at("run").at("status").as_string());
      if (status != "Succeeded") co_await platform::sleep_ms(100);
    }
    EXPECT_EQ(status, "Succeeded") << gw->read_log();
    EXPECT_EQ(s.requests().size(), 4U);  // the two steps of the profile, in each of the two runs
  });
}

// The README's lines that start a gateway and talk to it. `onboard init` gives a home that has no gateway
// token one (keeping every value of a tarnwick.json there), so the client words find the gateway's port and
// token in the configuration (a gateway with a configured token writes no token file). The wait is bounded
// (the client sets no time limit of its own, so each health check gets one): it gives up when the gateway
// exited (its port taken, say) or, after 30 s, with the reason health gives.
constexpr const char* kReadmeGatewayLines = R"(tarnwick onboard init > /dev/null
tarnwick gateway start &
gateway=$! deadline=$(($(date +%s) + 30))
until timeout 5 tarnwick gateway health > /dev/null 2>&1; do
  kill -0 $gateway 2>/dev/null || { echo "The gateway exited: its lines above say why" >&2; false; break; }
  if [ $(date +%s) -ge $deadline ]; then
    echo "No answer within 30 s:" >&2; timeout 5 tarnwick gateway health; break
  fi
  sleep 1
done
tarnwick gateway channels
tarnwick gateway agent --message "Say hello" --wait
)";

// The README shows those lines as one indented block, word for word.
TEST(DocsExamples, TheReadmeShowsTheGatewayLinesTheTestRuns) {
  std::istringstream lines(kReadmeGatewayLines);
  std::string block;
  for (std::string line; std::getline(lines, line);) block += "    " + line + "\n";
  const std::string readme = testsupport::read_file(docs_dir() + "/../README.md");
  EXPECT_NE(readme.find("\n\n" + block + "\n"), std::string::npos) << block;
}

// The indented block after the line of README.md that starts with `marker`; empty when there is none.
std::string readme_block_after(const std::string& marker) {
  std::istringstream in(testsupport::read_file(docs_dir() + "/../README.md"));
  bool marked = false;
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!marked) {
      marked = line.starts_with(marker);
    } else if (line.starts_with("    ")) {
      out += line.substr(4) + "\n";
    } else if (!line.empty() || !out.empty()) {
      break;
    }
  }
  return out;
}

// The README's lines that put the built executable on PATH, run from a checkout's folder on a PATH without
// it: afterwards `timeout`, which sees no alias or shell function, starts it by its name.
TEST(DocsExamples, TheReadmePathLinesLetTimeoutStartTarnwick) {
  const std::string lines = readme_block_after("<!-- path: checked by tests/docs_examples_test.cpp -->");
  ASSERT_FALSE(lines.empty());
  TempDir home, checkout;
  fs::create_directories(checkout.file("build"));
  fs::create_symlink(testsupport::tarnwick_bin(), checkout.file("build/tarnwick"));
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["CI"] = std::nullopt;
  o.cwd = checkout.path();
  auto r = testsupport::run({"sh", "-e", "-c", lines + "timeout 5 tarnwick version\n"}, o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^\d+\.\d+\.\d+)"))) << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(home.file(".local/bin/tarnwick")));
}

// The README's gateway lines run as written on a home as each case leaves it (`$PORT` there is the gateway's
// port: a free one, so that no other gateway is met, or the port of a loopback server that holds it).
struct ReadmeGatewayCase {
  const char* name;
  const char* config;  // tarnwick.json written first, when not empty
  const char* before;  // shell lines run before the README's
  enum { kFree, kTakenByAServer, kHeldSilently } port;
  int status;            // 0, or 1: the lines end with a failure
  const char* expected;  // in the output
  const char* token;     // TARNWICK_GATEWAY_TOKEN, when not null
  bool waits_out;        // whether the wait for the gateway ends at its 30 s rather than by an answer or exit
};

void PrintTo(const ReadmeGatewayCase& c, std::ostream* os) { *os << c.name; }

class ReadmeGatewayLines : public GatewayDoc, public ::testing::WithParamInterface<ReadmeGatewayCase> {};

TEST_P(ReadmeGatewayLines, RunAsWrittenAndEndByThemselves) {
  const ReadmeGatewayCase& c = GetParam();
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    write_local_provider(product(), s.url() + "/v1");
    s.set_default(testsupport::text_reply("Hello from the fake."));
    // A listener that takes each request and never answers.
    testsupport::RawServer silent([](const std::string&, int fd) {
      for (char byte = 0; ::recv(fd, &byte, 1, 0) > 0;) {
      }
    });
    const int port = c.port == ReadmeGatewayCase::kFree             ? testsupport::free_port()
                     : c.port == ReadmeGatewayCase::kTakenByAServer ? s.port()
                                                                    : silent.port();
    CO_ASSERT_TRUE(port != 0);
    if (*c.config != '\0')
      support::write_file(product() + "/tarnwick.json",
                          std::regex_replace(c.config, std::regex("\\$PORT"), std::to_string(port)));
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["TARNWICK_GATEWAY_TOKEN"] =
        c.token != nullptr ? std::optional<std::string>(c.token) : std::optional<std::string>();
    o.env["PORT"] = std::to_string(port);
    o.cwd = cwd.path();
    // The gateway started in the background ends with the script, however the script ends.
    const std::string script =
        std::string("trap 'kill $! 2>/dev/null || true' EXIT\n") + c.before + kReadmeGatewayLines;
    // The lines' own wait and a hung run's margin: only lines that do not end by themselves reach it.
    o.timeout_ms = 30000 + testsupport::kLoadedMachineBoundMs;
    auto r = co_await platform::run_blocking([&] { return run_sh(script, o); });
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.expected), std::string::npos) << r.out << r.err;
    // A wait that an answer or the gateway's exit ends does not run out its 30 s.
    EXPECT_EQ((r.out + r.err).find("No answer within 30 s") != std::string::npos, c.waits_out)
        << r.out << r.err;
  });
}

INSTANTIATE_TEST_SUITE_P(
    DocsExamples, ReadmeGatewayLines,
    ::testing::Values(
        ReadmeGatewayCase{"AfterOnboardInit", "",
                          "tarnwick onboard init --model local/my-model --gateway-port $PORT > /dev/null\n",
                          ReadmeGatewayCase::kFree, 0, "Hello from the fake.", nullptr, false},
        // A tarnwick.json written by hand, without a gateway token: the gateway would make one of its own,
        // which the client words do not read.
        ReadmeGatewayCase{"WithoutOnboardInit",
                          R"({"gateway": {"port": $PORT}, "agents": {"defaults": {"model": {"primary": )"
                          R"("local/my-model"}}}})",
                          "", ReadmeGatewayCase::kFree, 0, "Hello from the fake.", nullptr, false},
        // A fresh home whose `onboard init` set no model: the agent request says what to set.
        ReadmeGatewayCase{"WithoutAModel", "", "tarnwick onboard init --gateway-port $PORT > /dev/null\n",
                          ReadmeGatewayCase::kFree, 1,
                          "Model not found: default (no model is set for the gateway: set "
                          "agents.defaults.model.primary of tarnwick.json",
                          nullptr, false},
        // Another server holds the port: the gateway says so and exits, and the wait ends at once; also when
        // that server never answers.
        ReadmeGatewayCase{"PortTaken", "",
                          "tarnwick onboard init --model local/my-model --gateway-port $PORT > /dev/null\n",
                          ReadmeGatewayCase::kTakenByAServer, 1, "The gateway exited", nullptr, false},
        ReadmeGatewayCase{"PortHeldByAServerThatNeverAnswers", "",
                          "tarnwick onboard init --model local/my-model --gateway-port $PORT > /dev/null\n",
                          ReadmeGatewayCase::kHeldSilently, 1, "The gateway exited", nullptr, false},
        // A token left in the environment that is not this gateway's: after 30 s the wait gives up with the
        // gateway's answer.
        ReadmeGatewayCase{"WrongTokenInTheEnvironment", "",
                          "tarnwick onboard init --model local/my-model --gateway-port $PORT > /dev/null\n",
                          ReadmeGatewayCase::kFree, 1, "Invalid auth token", "not-this-gateways", true}),
    [](const ::testing::TestParamInfo<ReadmeGatewayCase>& info) { return std::string(info.param.name); });

// docs/gateway.md: the request frame is answered with its response frame.
TEST_F(GatewayDoc, TheRpcFrameExampleIsAnswered) {
  testsupport::GatewayProcess gw(home.path(), cwd.path(), {}, SIGTERM);
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["TARNWICK_GATEWAY_TOKEN"] = token();
  o.env["PORT"] = std::to_string(gw.port());
  o.cwd = cwd.path();
  auto r = run_sh(example("gateway.md"), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto frame = json::parse(r.out);
  EXPECT_EQ(frame.at("type"), "res") << r.out;
  EXPECT_EQ(frame.at("id"), "1");
  EXPECT_EQ(frame.at("ok"), true);
  EXPECT_TRUE(frame.at("payload").is_object()) << r.out;
}

// docs/gateway.md: the connect frame is answered with the hello, and the refusals the page names are the
// gateway's.
TEST_F(GatewayDoc, TheConnectExampleIsAnsweredWithTheHello) {
  testsupport::GatewayProcess gw(home.path(), cwd.path(), {}, SIGTERM);
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["TARNWICK_GATEWAY_TOKEN"] = token();
  o.env["PORT"] = std::to_string(gw.port());
  o.cwd = cwd.path();
  auto r = run_sh(block_after("gateway.md", "<!-- connect: checked by tests/docs_examples_test.cpp -->"), o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto frame = json::parse(r.out);
  EXPECT_EQ(frame.at("id"), "2");
  ASSERT_EQ(frame.at("ok"), true) << r.out;
  const auto& hello = frame.at("payload");
  EXPECT_EQ(hello.at("protocol"), 1);
  const auto& methods = hello.at("features").at("methods").as_array();
  for (const char* method : {"connect", "health", "jobs.list", "agent"})
    EXPECT_NE(std::find(methods.begin(), methods.end(), json::value(method)), methods.end()) << method;

  // What the page says of the other params.
  auto answer = [&](const std::string& params) {
    return json::parse(
               testsupport::run({"curl", "-sS", "-X", "POST", "-H", "Authorization: Bearer " + token(),
                                 "--data-binary",
                                 R"({"type":"req","id":"3","method":"connect","params":)" + params + "}",
                                 gw.url() + "/v1/rpc"})
                   .out)
        .at("error");
  };
  const std::string good = R"("client":{"id":"c","mode":"Cli"},"role":"Operator")";
  auto missing = answer("{}");
  EXPECT_EQ(missing.at("code"), "invalid_params");
  EXPECT_NE(std::string(missing.at("message").as_string()).find("role"), std::string::npos) << missing;
  EXPECT_EQ(answer(R"({"role":"operator"})").at("code"), "invalid_params");
  EXPECT_EQ(answer(R"({"min_protocol":2,"max_protocol":3,"auth":{},)" + good + "}").at("code"),
            "protocol_version_mismatch");
  EXPECT_EQ(answer(R"({"min_protocol":1,"max_protocol":1,"auth":{},)" + good + "}").at("message"),
            "Auth token required");
  EXPECT_EQ(answer(R"({"min_protocol":1,"max_protocol":1,"auth":{"token":"x"},)" + good + "}").at("message"),
            "Invalid auth token");
}

// docs/proposals.md with the profile of docs/jobs.md: the packet is imported as a draft of that profile.
TEST(ProposalDoc, ThePacketExampleIsImportedWithTheProfileOfTheJobsPage) {
  TempDir home, work;
  testsupport::write_file(home.file(".gitconfig"), "[user]\n\tname = T\n\temail = t@example.invalid\n");
  testsupport::write_file(work.file("tarnwick.jobs.json"),
                          block_after("jobs.md", "<!-- profile: used by tests/docs_examples_test.cpp -->"));
  testsupport::write_file(work.file("packet.json"), example("proposals.md"));
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["GIT_CONFIG_NOSYSTEM"] = "1";
  o.env["CI"] = std::nullopt;
  o.cwd = work.path();
  auto r = testsupport::run_tarnwick({"proposal", "import", "packet.json", "--json"}, o);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto answer = json::parse(r.out);
  EXPECT_EQ(answer.at("status"), "Draft");
  auto stored = testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/jobs/job_proposals.json");
  EXPECT_NE(stored.find("Outline a deck for: Build a slide deck for the quarterly review"), std::string::npos)
      << stored.substr(0, 2000);
}

// docs/flow-adapter.md: the request runs one trial whose draft (written by the fake model) is accepted.
TEST(FlowAdapterDoc, TheRequestExampleRunsToASucceededResult) {
  TempDir home, work;
  const std::string ws = work.path() + "/ws";
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    write_local_provider(home.path() + "/.ostrane/products/tarnwick", s.url() + "/v1");
    support::write_file(ws + "/request.json", example("flow-adapter.md"));
    support::write_file(ws + "/in/brief.md", "Add two numbers.\n");
    json::object fn{{"name", "sum"}, {"operation", "add"}, {"inputs", json::array{"a", "b"}}};
    json::object vector{{"case_id", "c1"},
                        {"function", "sum"},
                        {"inputs", json::object{{"a", 1}, {"b", 2}}},
                        {"expected", 3}};
    json::object draft{{"contract_id", "tarnwick.software-result.v1"},
                       {"product_id", "tarnwick"},
                       {"change_summary", "adds sum"},
                       {"implementation",
                        json::object{{"language", "ostrane-helper-dsl.v1"}, {"functions", json::array{fn}}}},
                       {"test_vectors", json::array{vector}},
                       {"negative_cases", json::array{vector}},
                       {"criteria_preserved", true},
                       {"physical_readiness", false}};
    s.push(testsupport::tool_call_reply("write_to_file", json::object{{"path", "out/software-result.json"},
                                                                      {"content", json::write(draft)}}));
    s.push(testsupport::text_reply("Written."));
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.env["CI"] = std::nullopt;
    testsupport::clear_provider_keys(o.env);
    // Run from the workspace with "--workspace .", as the page does.
    o.cwd = ws;
    auto r = co_await platform::run_blocking([o] {
      return testsupport::run_tarnwick(
          {"flow-adapter", "execute", "--workspace", ".", "--request", "request.json", "--result",
           "result.json", "--model", "local/my-model", "--artifact", "out/software-result.json",
           "--max-trials", "1"},
          o);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto result = json::parse(testsupport::read_file(ws + "/result.json"));
    EXPECT_EQ(result.at("status"), "succeeded") << json::write(result);
    EXPECT_EQ(result.at("request_id"), "req-42");
    EXPECT_TRUE(fs::exists(ws + "/out/software-result.json"));
  });
}

// docs/flow-adapter.md: the review packet gets its receipt (written by the fake reviewer) published.
TEST(FlowAdapterDoc, TheReviewPacketExampleGetsItsReceipt) {
  TempDir home, work;
  const std::string ws = work.path() + "/ws";
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    write_local_provider(home.path() + "/.ostrane/products/tarnwick", s.url() + "/v1");
    const std::string packet_text =
        block_after("flow-adapter.md", "<!-- review packet: checked by tests/docs_examples_test.cpp -->");
    support::write_file(ws + "/review-packet.json", packet_text);
    support::write_file(ws + "/out/software-result.json", R"({"contract_id":"tarnwick.software-result.v1"})");
    support::write_file(ws + "/out/attestation.json", R"({"verified":true})");
    const json::value packet = json::parse(packet_text);
    json::object receipt{{"contract_id", "rivulon.acceptance-review.v1"}, {"decision", "accepted"}};
    for (const char* key :
         {"review_id", "run_id", "work_item_id", "declaration_id", "result_id", "attempt_id", "output_digest",
          "reviewer_id", "review_authority_id", "receipt_artifact", "recorded_at"})
      receipt[key] = packet.at(key);
    json::array criteria;
    for (const auto& criterion : packet.at("acceptance_criteria").as_array())
      criteria.push_back(json::object{{"criterion", criterion},
                                      {"satisfied", true},
                                      {"evidence_refs", packet.at("evidence_refs")},
                                      {"note", "Checked against the result."}});
    receipt["criteria"] = criteria;
    s.push(testsupport::tool_call_reply(
        "write_to_file", json::object{{"path", "review/receipt.json"}, {"content", json::write(receipt)}}));
    s.push(testsupport::text_reply("Written."));
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.env["CI"] = std::nullopt;
    testsupport::clear_provider_keys(o.env);
    o.cwd = work.path();
    auto r = co_await platform::run_blocking([o, ws] {
      return testsupport::run_tarnwick({"flow-adapter", "review", "--workspace", ws, "--review-packet",
                                        "review-packet.json", "--model", "local/my-model"},
                                       o);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(ws + "/review/receipt.json")) << r.out;
    if (fs::exists(ws + "/review/receipt.json"))
      EXPECT_EQ(json::parse(testsupport::read_file(ws + "/review/receipt.json")).at("decision"), "accepted");
  });
}

// docs/task-server.md: the message is taken and the status read.
TEST(TaskServerDoc, TheMessageExampleIsTaken) {
  TempDir home, work, scratch;
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    write_local_provider(home.path() + "/.ostrane/products/tarnwick", s.url() + "/v1");
    s.set_default(agent::testing::text_reply({"Here they are."}));
    const std::string log = scratch.file("server.log");
    // The server in the background for the test's length; its log gives the port.
    const std::string command =
        "cd " + work.path() + " && exec env -u CI -u TARNWICK_SERVER_TOKEN HOME=" + home.path() + " " +
        testsupport::tarnwick_bin() + " server -m local/my-model > " + log + " 2>&1 & echo $!";
    auto started = testsupport::run({"sh", "-c", command});
    const std::string pid = started.out.substr(0, started.out.find('\n'));
    int port = 0;
    static const std::regex re("Listening on port ([0-9]+)");
    for (int waited = 0; waited < testsupport::kLoadedMachineBoundMs && port == 0; waited += 50) {
      std::smatch m;
      std::string out = fs::exists(log) ? testsupport::read_file(log) : "";
      if (std::regex_search(out, m, re)) port = std::stoi(m[1]);
      if (port == 0) co_await platform::sleep_ms(50);
    }
    EXPECT_NE(port, 0) << (fs::exists(log) ? testsupport::read_file(log) : "");
    if (port != 0) {
      RunOptions o;
      o.env["PORT"] = std::to_string(port);
      auto r = co_await platform::run_blocking([o] { return run_sh(example("task-server.md"), o); });
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      std::istringstream lines(r.out);
      std::string taken, status;
      std::getline(lines, taken);
      std::getline(lines, status);
      EXPECT_EQ(json::parse(taken).at("id").as_string().size(), 36u) << r.out;
      EXPECT_TRUE(json::parse(status).at("status").is_string()) << r.out;
      // The message reached the model.
      co_await platform::with_timeout<testsupport::CapturedRequest>(testsupport::kLoadedMachineBoundMs,
                                                                    [&]() { return s.wait_for_requests(1); });
      EXPECT_NE(s.requests().at(0).body.find("List the files of this directory."), std::string::npos);
    }
    testsupport::run({"kill", pid});
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
