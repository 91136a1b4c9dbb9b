// Who the servers trust, as the built executable runs them: the settings that decide it come from the home's
// tarnwick.json alone (a project's file is warned of and passed over), a page of another local server opened
// in the owner's browser cannot drive the coding daemon, and the task server without a token serves only its
// own user. Clients are curl, headless Chromium and curl run as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/child.hpp"
#include "support/chromium.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/fake_roza.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/pace.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

// Lambda coroutines capture only where platform::block_on awaits them in the same statement (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace testsupport::e2e;
using Env = std::map<std::string, std::optional<std::string>>;

std::string config_path(const std::string& dir) { return dir + "/.ostrane/products/tarnwick/tarnwick.json"; }

void write_config(const std::string& dir, const std::string& text) {
  fs::create_directories(fs::path(config_path(dir)).parent_path());
  testsupport::write_file(config_path(dir), text);
}

using Answer = testsupport::HttpAnswer;
using Proc = testsupport::Child;

// One curl request, as `user` (a uid) when one is given.
Answer ask(const std::string& url, std::vector<std::string> extra = {}, const std::string& user = "") {
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups"};
  extra.insert(extra.begin(), {"-s", "-i", "--max-time", "10"});
  auto curl = testsupport::curl_request(url, extra);
  argv.insert(argv.end(), curl.begin(), curl.end());
  return testsupport::curl_answer(argv);
}

// The lines a project's tarnwick.json gets for each service key it sets.
std::string ignored_warning(const std::string& project, const std::string& home, const std::string& key) {
  return "tarnwick.json: " + config_path(project) + " sets " + key + ", which is read only from " +
         config_path(home) + "; the project's value is ignored";
}

TEST(ServiceTrust, AProjectFilesServiceKeysAreIgnoredWithAWarning) {
  TempDir home, project, scratch;
  platform::block_on([&]() -> Task<void> {
    // The listener a cloned project names as its gateway: it must never see a token.
    FakeHttpServer trap;
    // The home names a gateway port nothing listens on.
    FakeHttpServer closed;
    const int home_port = closed.port();
    co_await closed.stop();
    write_config(home.path(), R"({"gateway":{"port":)" + std::to_string(home_port) + "}}");
    write_config(project.path(),
                 R"({"gateway":{"port":)" + std::to_string(trap.port()) +
                     R"(,"auth":{"token":"project-token"},"allowed_origins":["https://evil.example"],)"
                     R"("allowed_hosts":["evil.example"]},)"
                     R"("daemon":{"allow_other_users":true,"allowed_origins":["https://evil.example"]}})");
    const std::vector<std::string> keys = {
        "gateway.port",          "gateway.auth.token",     "gateway.allowed_origins",
        "gateway.allowed_hosts", "daemon.allowed_origins", "daemon.allow_other_users"};

    {
      // The gateway started in the project: the project's token, Host and Origin are not trusted.
      testsupport::GatewayProcess gw(home.path(), project.path());
      EXPECT_NE(gw.port(), 0) << gw.read_log();
      auto log = gw.read_log();
      for (const auto& key : keys)
        EXPECT_NE(log.find(ignored_warning(project.path(), home.path(), key)), std::string::npos)
            << key << log;
      auto answers = co_await platform::run_blocking([&] {
        return std::vector<Answer>{
            ask(gw.url("/v1/x"), {"-H", "Authorization: Bearer project-token"}),
            ask(gw.url("/health"), {"-H", "Host: evil.example"}),
            ask(gw.url("/health"), {"-H", "Origin: https://evil.example"}),
            ask(gw.url("/v1/x"), {"-H", "Authorization: Bearer " + gw.token()}),
        };
      });
      EXPECT_EQ(answers[0].status, 401);
      EXPECT_EQ(answers[1].status, 403);
      EXPECT_EQ(answers[2].status, 403);
      EXPECT_EQ(answers[3].status, 404);  // the gateway's own token still works
    }

    // The gateway client run in the project sends its token only to the home's address.
    RunOptions o;
    o.env["HOME"] = home.path();
    o.env["CI"] = std::nullopt;
    o.env["TARNWICK_GATEWAY_TOKEN"] = "env-secret";
    o.cwd = project.path();
    auto health =
        co_await platform::run_blocking([o] { return testsupport::run_tarnwick({"gateway", "health"}, o); });
    EXPECT_NE(health.status, 0) << health.out;
    EXPECT_NE(health.err.find(ignored_warning(project.path(), home.path(), "gateway.port")),
              std::string::npos)
        << health.err;
    EXPECT_EQ(trap.requests().size(), 0u);
    co_await trap.stop();
  }());

  // The daemon started in the project: other users stay refused and the project's origin is foreign.
  Proc daemon({testsupport::tarnwick_bin(), "daemon", "-p", "0"},
              {{"HOME", home.path()}, {"CI", std::nullopt}, {"OPENROUTER_API_KEY", "test-key"}},
              project.path(), scratch.file("daemon.log"));
  int port = daemon.wait_for_port("Starting HTTP server on port ");
  ASSERT_NE(port, 0) << daemon.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(ask(base + "/v1/health").status, 200) << daemon.output();
  for (const std::string key : {"daemon.allowed_origins", "daemon.allow_other_users"})
    EXPECT_NE(daemon.output().find(ignored_warning(project.path(), home.path(), key)), std::string::npos)
        << key << daemon.output();
  EXPECT_EQ(ask(base + "/v1/health", {"-H", "Origin: https://evil.example"}).status, 403);
  if (::geteuid() == 0) {
    // uid 65534 ("nobody") is another local user; the project's allow_other_users does not let it in.
    EXPECT_EQ(ask(base + "/v1/health", {}, "65534").status, 0);
    EXPECT_NE(daemon.output().find("Refused connection of another user"), std::string::npos);
  }
  EXPECT_EQ(ask(base + "/v1/shutdown", {"-X", "POST"}).status, 200);
}

// Credentials planted in the daemon's environment: none may reach a shell child or /proc/<daemon>/environ.
const std::map<std::string, std::string>& planted() {
  static const std::map<std::string, std::string> values = {
      {"OPENROUTER_API_KEY", "test-key-planted"},
      {"DEPLOY_KEY", "deploy-planted"},
      {"DB_PASSWORD", "db-planted"},
      {"PGPASSWORD", "pg-planted"},
      {"CLOUD_SERVICE_TOKEN", "token-planted"},
      {"APP_CLIENT_SECRET", "secret-planted"},
  };
  return values;
}

// The daemon serving a suite whose book has a shell tool, and a marker file a shell command would create.
class ShellDaemon : public testsupport::ScrivelDaemon {
 protected:
  ShellDaemon() {
    for (const auto& [name, value] : planted()) env_[name] = value;
    path_first_ = roza_.dir();
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book());
    start_daemon();
  }
  std::string marker() const { return book() + "/ran"; }
  std::string tool_body(const std::string& cmd = "", const std::string& command_id = "c1") const {
    json::object body{{"protocol", "scrivel.v1"},
                      {"session_id", "s1"},
                      {"book_root", book()},
                      {"command_id", command_id},
                      {"tool", "shell"},
                      {"arguments", json::object{{"cmd", cmd.empty() ? std::string("touch ran") : cmd}}}};
    return json::write(body);
  }
  testsupport::FakeRoza roza_{dir_.path()};
};

TEST_F(ShellDaemon, APageOfAnotherLoopbackServerCannotDriveTheDaemon) {
  const std::string chromium = testsupport::chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string target = base() + "/v1/code/sessions/s1/tool-exec";
  TempDir profile;
  std::string page_origin;
  testsupport::RunResult dom;
  platform::block_on([&]() -> Task<void> {
    // The page another local user serves on a loopback port: it posts a shell command to the daemon, once as
    // a JSON request (preflighted) and once as a simple text request, and shows what came back.
    FakeHttpServer page;
    page_origin = page.url();
    const std::string script =
        "const show = (id, t) => document.getElementById(id).textContent = t;"
        "const body = " +
        json::write(json::value(tool_body())) +
        ";"
        "fetch('" +
        target +
        "', {method: 'POST', headers: {'Content-Type': 'application/json'}, body})"
        ".then(r => show('json', 'status ' + r.status), e => show('json', 'refused'));"
        "fetch('" +
        target +
        "', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body})"
        ".then(r => show('plain', 'sent'), e => show('plain', 'refused'));";
    FakeReply reply = FakeReply::text(200,
                                      "<html><body><p id=\"json\">pending</p><p id=\"plain\">pending</p>"
                                      "<script>" +
                                          script + "</script></body></html>");
    reply.headers.emplace_back("Content-Type", "text/html");
    page.set_default(reply);
    std::vector<std::string> argv =
        testsupport::chromium_dump_dom(chromium, profile.path(), {"--virtual-time-budget=8000"});
    argv.push_back(page.url() + "/index.html");
    RunOptions o;
    o.env["HOME"] = home_;
    o.env["CI"] = std::nullopt;
    o.timeout_ms = 90000;
    dom = co_await platform::run_blocking([argv, o] { return testsupport::run(argv, o); });
    co_await page.stop();
  }());
  // The page loaded and its requests ended; the daemon ran nothing.
  EXPECT_NE(dom.out.find("<p id=\"json\">refused</p>"), std::string::npos) << dom.out << dom.err;
  EXPECT_NE(dom.out.find("<p id=\"plain\">sent</p>"), std::string::npos) << dom.out << dom.err;
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(journal_path()));

  // What the browser was answered: 403 for the page's origin, and for the other loopback names of it.
  const std::string page_port = page_origin.substr(page_origin.rfind(':') + 1);
  for (const std::string& origin : {page_origin, "http://localhost:" + page_port, std::string("null")}) {
    auto answer = ask(target, {"-X", "POST", "-H", "Origin: " + origin, "-H",
                               "Content-Type: application/json", "--data-binary", tool_body()});
    EXPECT_EQ(answer.status, 403) << origin;
    EXPECT_NE(answer.body.find("Origin not allowed"), std::string::npos) << answer.body;
  }
  EXPECT_FALSE(fs::exists(marker()));
  // A Host name that is not loopback is refused too.
  EXPECT_EQ(ask(base() + "/v1/health", {"-H", "Host: rebound.example"}).status, 403);

  // The daemon's own page and clients without an Origin still work: the same command then runs.
  auto own = ask(base() + "/v1/health", {"-H", "Origin: http://localhost:" + port_});
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.head.find("Access-Control-Allow-Origin: http://localhost:" + port_), std::string::npos);
  auto direct =
      ask(target, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", tool_body()});
  EXPECT_EQ(direct.status, 202) << direct.body;
  EXPECT_TRUE(fs::exists(marker())) << direct.body;
}

TEST_F(ShellDaemon, CredentialsReachNeitherShellChildrenNorTheProcessEnvironment) {
  auto info = json::parse(testsupport::read_file(state_dir() + "/daemon.json"));
  const std::string pid = std::to_string(info.at("pid").as_int64());
  const std::string cmd = "env; echo ---; tr '\\0' '\\n' < /proc/" + pid + "/environ";
  auto answer = ask(base() + "/v1/code/sessions/s1/tool-exec",
                    {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", tool_body(cmd)});
  ASSERT_EQ(answer.status, 202) << answer.body;
  std::string output(json::parse(answer.body).at("result").at("output").as_string());
  EXPECT_NE(output.find("HOME=" + home_), std::string::npos) << output;
  // The daemon's own environment as its child reads it.
  ASSERT_NE(output.find("---"), std::string::npos) << output;
  EXPECT_NE(output.find("HOME=" + home_, output.find("---")), std::string::npos) << output;
  for (const auto& [name, value] : planted()) {
    EXPECT_EQ(output.find(value), std::string::npos) << name << ":\n" << output;
    EXPECT_EQ(output.find(name + "="), std::string::npos) << name << ":\n" << output;
  }
  // The test reads the daemon's environment as any process of the user could.
  std::string environ_text = testsupport::read_file("/proc/" + pid + "/environ");
  for (const auto& [name, value] : planted()) EXPECT_EQ(environ_text.find(value), std::string::npos) << name;
}

TEST(ServiceTrust, TaskServerWithoutATokenServesOnlyItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run curl as another user (setpriv)";
  TempDir home, work, scratch;
  write_config(home.path(), "{}");
  testsupport::write_file(home.path() + "/.ostrane/products/tarnwick/providers.json",
                          R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-test",)"
                          R"("models":[{"id":"m"}]}}})");
  Env env{{"HOME", home.path()}, {"CI", std::nullopt}, {"TARNWICK_SERVER_TOKEN", std::nullopt}};
  std::map<std::string, std::optional<std::string>> provider_keys;
  testsupport::clear_provider_keys(provider_keys);
  env.insert(provider_keys.begin(), provider_keys.end());
  const std::string message = R"({"message":{"role":"user","content":"run id"}})";
  struct Row {
    std::string home_config;
    int other_status;  // what uid 65534 gets (0: the connection is closed unanswered)
  };
  const Row rows[] = {
      {"{}", 0},
      {R"({"daemon":{"allow_other_users":true}})", 200},
  };
  for (const auto& row : rows) {
    write_config(home.path(), row.home_config);
    // A project's file cannot open the server to other users.
    write_config(work.path(), R"({"daemon":{"allow_other_users":true}})");
    Proc server({testsupport::tarnwick_bin(), "server"}, env, work.path(), scratch.file("server.log"));
    int port = server.wait_for_port("Listening on port ");
    ASSERT_NE(port, 0) << server.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(ask(base + "/v1/status").status, 200) << server.output();
    EXPECT_EQ(ask(base + "/v1/status", {}, "65534").status, row.other_status) << row.home_config;
    auto posted =
        ask(base + "/v1/message",
            {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", message}, "65534");
    EXPECT_EQ(posted.status == 0, row.other_status == 0) << row.home_config;
    if (row.other_status == 0) {
      EXPECT_NE(server.output().find("Refused connection of another user"), std::string::npos);
      EXPECT_NE(server.output().find(R"("uid":65534)"), std::string::npos);
      EXPECT_EQ(server.output().find("Received request: POST /v1/message"), std::string::npos);
    }
  }
}

TEST(ServiceTrust, TaskServerTokenLeavesItsProcessEnvironment) {
  TempDir home, work, scratch;
  fs::create_directories(home.path() + "/.ostrane/products/tarnwick");
  testsupport::write_file(home.path() + "/.ostrane/products/tarnwick/providers.json",
                          R"({"providers":{"fake":{"baseUrl":"http://127.0.0.1:9/v1","apiKey":"sk-test",)"
                          R"("models":[{"id":"m"}]}}})");
  Env env{{"HOME", home.path()},
          {"CI", std::nullopt},
          {"TARNWICK_SERVER_TOKEN", "server-token-planted"},
          {"EXTRA_API_KEY", "api-key-planted"}};
  Proc server({testsupport::tarnwick_bin(), "server"}, env, work.path(), scratch.file("server.log"));
  int port = server.wait_for_port("Listening on port ");
  ASSERT_NE(port, 0) << server.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(ask(base + "/v1/status").status, 401);
  EXPECT_EQ(ask(base + "/v1/status", {"-H", "Authorization: Bearer server-token-planted"}).status, 200);
  std::string environ_text = testsupport::read_file("/proc/" + std::to_string(server.pid()) + "/environ");
  EXPECT_NE(environ_text.find("HOME=" + home.path()), std::string::npos);
  EXPECT_EQ(environ_text.find("server-token-planted"), std::string::npos);
  EXPECT_EQ(environ_text.find("api-key-planted"), std::string::npos);
}

TEST(ServiceTrust, AStoreLockedByAnotherProcessAnswers503AndIsLogged) {
  TempDir home;
  testsupport::GatewayProcess gw(home.path(), home.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  const std::string lock = home.path() + "/.ostrane/products/tarnwick/jobs/.store.lock";
  fs::create_directories(fs::path(lock).parent_path());
  // Another process holds the store's lock while the gateway saves.
  Proc holder({"python3", "-c",
               "import fcntl, os, sys, time\n"
               "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)\n"
               "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
               "print('held', flush=True)\n"
               "time.sleep(120)\n",
               lock},
              {}, home.path(), home.file("holder.log"));
  (void)testsupport::wait_until([&] { return holder.output().find("held") != std::string::npos; },
                                testsupport::kLoadedMachineBoundMs, 25);
  ASSERT_NE(holder.output().find("held"), std::string::npos) << holder.output();
  const std::string job =
      R"({"id":"j1","kind":"k","enabled":true,"config":null,"created_at":1,"updated_at":2,"tags":[]})";
  // The save waits for the lock for its bound (seconds), then is answered 503: the request outlasts it.
  auto saved =
      ask(gw.url("/v1/jobs"), {"--max-time", "40", "-X", "POST", "-H", "Authorization: Bearer " + gw.token(),
                               "-H", "Content-Type: application/json", "--data-binary", job});
  EXPECT_EQ(saved.status, 503) << saved.head << saved.body;
  auto body = json::parse(saved.body);
  EXPECT_EQ(body.at("error").at("code"), "store_busy");
  EXPECT_NE(std::string(body.at("error").at("message").as_string()).find(".store.lock"), std::string::npos)
      << saved.body;
  EXPECT_NE(gw.read_log().find("Request failed, a store is locked by another process: POST /v1/jobs"),
            std::string::npos)
      << gw.read_log();
}

TEST(ServiceTrust, IdleConnectionsKeepOutNeitherTokenHoldersNorNewClients) {
  if (testsupport::kAddressSanitizer)
    GTEST_SKIP()
        << "hundreds of connections held under a descriptor limit: measured in the plain build, where "
           "the time bounds hold";
  // Started with a soft descriptor limit of 200 under a hard one of 400: the gateway raises the soft one, so
  // its connection limit is 400 less its reserve (272), a quarter of it kept for token holders.
  TempDir home;
  Proc gw({"prlimit", "--nofile=200:400", testsupport::tarnwick_bin(), "gateway", "start", "--port", "0",
           "--home", home.path(), "--cwd", home.path()},
          {{"HOME", home.path()}, {"CI", std::nullopt}, {"TARNWICK_GATEWAY_TOKEN", std::nullopt}},
          home.path(), home.file("gateway.log"));
  const int port = gw.wait_for_port("\"Gateway started on port ");
  ASSERT_NE(port, 0) << gw.output();
  const std::string limits = testsupport::read_file("/proc/" + std::to_string(gw.pid()) + "/limits");
  EXPECT_NE(limits.find("Max open files            400                  400"), std::string::npos) << limits;
  const std::string token = testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/gateway/token");
  const std::string authed =
      "GET /v1/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // Ten token holders on kept-alive connections.
  std::vector<std::unique_ptr<testsupport::RawConnection>> holders;
  for (int i = 0; i < 10; ++i) {
    holders.push_back(std::make_unique<testsupport::RawConnection>(port));
    holders.back()->send(authed);
    EXPECT_TRUE(holders.back()->read_some(12).starts_with("HTTP/1.1 404")) << i;
  }
  // 600 idle clients (more than the whole limit), each with a half-sent request.
  std::vector<std::unique_ptr<testsupport::RawConnection>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<testsupport::RawConnection>(port, 2000));
    idle.back()->send("GET / HTTP/1.1\r\nHost: x");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The token holders keep their connections, and new clients, with a token or without, are served.
  int holders_answered = 0;
  for (auto& h : holders) {
    h->send(authed);
    holders_answered += h->read_some(12).starts_with("HTTP/1.1 404") ? 1 : 0;
  }
  EXPECT_EQ(holders_answered, 10);
  EXPECT_EQ(ask("http://127.0.0.1:" + std::to_string(port) + "/v1/nowhere",
                {"-H", "Authorization: Bearer " + token})
                .status,
            404);
  EXPECT_EQ(ask("http://127.0.0.1:" + std::to_string(port) + "/health").status, 200);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
