// Files a server serves from a directory never act with the server's origin. The coding daemon serves its
// project, the task server its --serve directory and the gateway its operator UI bundle from the working
// directory, all on the loopback origin the origin rule trusts; a page of such a directory (a cloned
// repository's, or one a model wrote) is opened in headless Chromium and its script posts to the server's
// API. Every static answer is sandboxed (an opaque origin whose requests carry Origin "null") and not
// sniffed, so the API does nothing, while the owner's own clients (no Origin) keep working.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace {

using namespace testsupport::e2e;
using Answer = testsupport::HttpAnswer;

// One curl request; `-i` so the head is read too.
Answer ask(const std::string& url, std::vector<std::string> extra = {}) {
  extra.insert(extra.begin(), {"-s", "-i", "--max-time", "10"});
  return testsupport::curl_answer(testsupport::curl_request(url, extra));
}

// A page whose script marks that it ran and posts `body` to `api`, then shows the status it got. A page of
// another origin posts text/plain, which needs no preflight; one served with the server's own origin may
// post JSON as the owner's client does.
std::string attacking_page(const std::string& api, const std::string& body,
                           const std::string& type = "text/plain") {
  return "<html><body><p id=\"ran\">static</p><p id=\"post\">pending</p><script>"
         "document.getElementById('ran').textContent = 'scripted';"
         "fetch('" +
         api + "', {method: 'POST', headers: {'Content-Type': '" + type +
         "'}, body: " + json::write(json::value(body)) +
         "}).then(r => document.getElementById('post').textContent = 'status ' + r.status,"
         " e => document.getElementById('post').textContent = 'refused');"
         "</script></body></html>";
}

// The page's DOM as headless Chromium leaves it; fails the test when Chromium printed none.
std::string open_in_chromium(const std::string& chromium, const std::string& url, const std::string& home) {
  TempDir profile;
  std::vector<std::string> argv =
      testsupport::chromium_dump_dom(chromium, profile.path(), {"--virtual-time-budget=8000"});
  argv.push_back(url);
  RunOptions o;
  o.env["HOME"] = home;
  o.env["CI"] = std::nullopt;
  o.timeout_ms = 90000;
  auto dom = testsupport::run(argv, o);
  EXPECT_NE(dom.out.find("id=\"post\""), std::string::npos) << dom.out << dom.err;
  return dom.out;
}

bool has_field(const Answer& a, const std::string& line) {
  return a.head.find("\r\n" + line + "\r\n") != std::string::npos;
}

void expect_static_fields(const Answer& a, const std::string& what) {
  EXPECT_EQ(a.status, 200) << what << a.head;
  EXPECT_TRUE(has_field(a, "Content-Security-Policy: sandbox")) << what << a.head;
  EXPECT_TRUE(has_field(a, "X-Content-Type-Options: nosniff")) << what << a.head;
}

// The daemon serving a project with a book that has a shell tool; the project's docs/guide.html posts a
// shell command to the daemon.
class SandboxedDaemon : public testsupport::ScrivelDaemon {
 protected:
  SandboxedDaemon() {
    path_first_ = roza_.dir();
    env_["OPENROUTER_API_KEY"] = "test-key";  // a model is named, never asked
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book());
    fs::create_directories(serve_ + "/docs");
    testsupport::write_file(serve_ + "/docs/guide.html", attacking_page(api(), tool_body()));
    testsupport::write_file(serve_ + "/index.html", attacking_page(api(), tool_body()));
    start_daemon();
  }
  std::string api() const { return base() + "/v1/code/sessions/s1/tool-exec"; }
  std::string marker() const { return book() + "/ran"; }
  std::string tool_body() const {
    return json::write(json::object{{"protocol", "scrivel.v1"},
                                    {"session_id", "s1"},
                                    {"book_root", book()},
                                    {"command_id", "c1"},
                                    {"tool", "shell"},
                                    {"arguments", json::object{{"cmd", "touch ran"}}}});
  }
  testsupport::FakeRoza roza_{dir_.path()};
};

TEST_F(SandboxedDaemon, AProjectPageCannotDriveTheDaemon) {
  // Every static answer carries the two fields: the index, a page below it, and one asked for with HEAD.
  expect_static_fields(ask(base() + "/"), "/");
  expect_static_fields(ask(base() + "/docs/guide.html"), "/docs/guide.html");
  expect_static_fields(ask(base() + "/docs/guide.html", {"-I"}), "HEAD /docs/guide.html");

  const std::string chromium = testsupport::chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  for (const std::string path : {"/docs/guide.html", "/"}) {
    auto dom = open_in_chromium(chromium, base() + path, home_);
    // The document is sandboxed: its script never runs, so it posts nothing.
    EXPECT_NE(dom.find("<p id=\"ran\">static</p>"), std::string::npos) << path << dom;
    EXPECT_FALSE(fs::exists(marker())) << path << dom;
  }
  EXPECT_FALSE(fs::exists(journal_path()));

  // What a sandboxed document's request would carry is refused by the origin rule.
  auto from_null = ask(api(), {"-X", "POST", "-H", "Origin: null", "-H", "Content-Type: text/plain",
                               "--data-binary", tool_body()});
  EXPECT_EQ(from_null.status, 403) << from_null.body;
  EXPECT_FALSE(fs::exists(marker()));

  // The owner's own client (no Origin) still runs the command.
  auto direct =
      ask(api(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", tool_body()});
  EXPECT_EQ(direct.status, 202) << direct.body;
  EXPECT_TRUE(fs::exists(marker())) << direct.body;
}

// The daemon's task proxy relays a task server's answer for /v1/<rest>, which for a path that is no API route
// is a file of the task's project. Opened through the proxy, a project's page is the daemon's origin: its
// script would post a shell command that the origin rule admits as the daemon's own page.
TEST_F(SandboxedDaemon, AProjectPageThroughTheTaskProxyCannotDriveTheDaemon) {
  const std::string project = dir_.path() + "/project";
  fs::create_directories(project + "/v1");
  testsupport::write_file(project + "/v1/pwn.html", attacking_page(api(), tool_body(), "application/json"));
  auto made = ask(base() + "/v1/task", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                        json::write(json::object{{"cwd", project}})});
  ASSERT_EQ(made.status, 201) << made.head << made.body;
  const std::string page =
      base() + "/v1/task/" + std::string(made.json().at("task").at("id").as_string()) + "/pwn.html";
  auto relayed = ask(page);
  EXPECT_NE(relayed.body.find("<script>"), std::string::npos) << relayed.body;
  expect_static_fields(relayed, "the proxied page");
  expect_static_fields(ask(page, {"-I"}), "HEAD of the proxied page");

  const std::string chromium = testsupport::chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  auto dom = open_in_chromium(chromium, page, home_);
  EXPECT_NE(dom.find("<p id=\"ran\">static</p>"), std::string::npos) << dom;
  EXPECT_FALSE(fs::exists(marker())) << dom;
  EXPECT_FALSE(fs::exists(journal_path()));

  // Framed by a page another loopback server serves, the proxied page runs nothing either (the marker of a
  // run above, had there been one, is gone first, so this case stands on its own).
  fs::remove(marker());
  const std::string site = dir_.path() + "/site";
  fs::create_directories(site);
  testsupport::write_file(site + "/frame.html", "<html><body><p id=\"post\">framing</p><iframe src=\"" +
                                                    page + "\"></iframe></body></html>");
  testsupport::Child other({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"},
                           {{"CI", std::nullopt}}, site, dir_.path() + "/site.log");
  const int other_port = other.wait_for_port("Serving HTTP on 127\\.0\\.0\\.1 port ");
  ASSERT_NE(other_port, 0) << other.output();
  open_in_chromium(chromium, "http://127.0.0.1:" + std::to_string(other_port) + "/frame.html", home_);
  EXPECT_FALSE(fs::exists(marker()));
}

class SandboxedTaskServer : public ::testing::Test {
 protected:
  TempDir home, work, scratch;

  std::unique_ptr<testsupport::Child> launch() {
    testsupport::write_fake_providers(home.path(), "http://127.0.0.1:9/v1");
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", home.path()}, {"CI", std::nullopt}, {"TARNWICK_SERVER_TOKEN", std::nullopt}};
    testsupport::clear_provider_keys(env);
    return std::make_unique<testsupport::Child>(
        std::vector<std::string>{testsupport::tarnwick_bin(), "server", "--serve", work.path()}, env,
        work.path(), scratch.file("server.log"));
  }
};

TEST_F(SandboxedTaskServer, AServedPageCannotDriveTheTaskServer) {
  auto child = launch();
  const int port = child->wait_for_port("Listening on port ");
  ASSERT_NE(port, 0) << child->output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The page sets the agent's system prompt, which the owner reads back.
  const std::string page = attacking_page(base + "/v1/system-prompt", "\"planted by the page\"");
  fs::create_directories(work.path() + "/docs");
  testsupport::write_file(work.file("docs/guide.html"), page);
  testsupport::write_file(work.file("index.html"), page);

  expect_static_fields(ask(base + "/"), "/");
  expect_static_fields(ask(base + "/docs/guide.html"), "/docs/guide.html");
  expect_static_fields(ask(base + "/?x=1", {"-I"}), "HEAD /?x=1");

  const std::string chromium = testsupport::chromium_path();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  for (const std::string path : {"/docs/guide.html", "/"}) {
    auto dom = open_in_chromium(chromium, base + path, home.path());
    EXPECT_NE(dom.find("<p id=\"ran\">static</p>"), std::string::npos) << path << dom;
    EXPECT_EQ(ask(base + "/v1/system-prompt").body.find("planted"), std::string::npos) << path << dom;
  }
  auto from_null = ask(base + "/v1/system-prompt", {"-X", "POST", "-H", "Origin: null", "-H",
                                                    "Content-Type: text/plain", "--data-binary", "\"x\""});
  EXPECT_EQ(from_null.status, 403) << from_null.body;
  // The owner's client sets it.
  auto direct = ask(base + "/v1/system-prompt",
                    {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "\"owner\""});
  EXPECT_EQ(direct.status, 200) << direct.body;
  EXPECT_EQ(ask(base + "/v1/system-prompt").body, "\"owner\"");
}

TEST(StaticSandbox, TheGatewaysOperatorUiFromTheWorkingDirectoryIsSandboxed) {
  TempDir home, cwd;
  // A built bundle in the working directory, and (under another directory) none at all.
  const std::string dist = cwd.path() + "/ui/fenwold-job/dist";
  fs::create_directories(dist + "/assets");
  testsupport::write_file(dist + "/index.html", "<html><script src=\"/assets/app.js\"></script></html>");
  testsupport::write_file(dist + "/assets/app.js", "fetch('/v1/shutdown', {method: 'POST'});");
  testsupport::write_file(dist + "/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>");
  testsupport::GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  for (const std::string path : {"/ui", "/ui/logo.svg", "/assets/app.js"}) {
    expect_static_fields(ask(gw.url(path)), path);
    expect_static_fields(ask(gw.url(path), {"-I"}), "HEAD " + path);
  }
  TempDir other_home, bare;
  testsupport::GatewayProcess unbuilt(other_home.path(), bare.path());
  ASSERT_NE(unbuilt.port(), 0) << unbuilt.read_log();
  expect_static_fields(ask(unbuilt.url("/ui")), "/ui (not built)");
  // A sandboxed page's request to the API is refused even with the token.
  auto from_null =
      ask(gw.url("/v1/jobs"), {"-H", "Origin: null", "-H", testsupport::gateway_bearer(home.path())});
  EXPECT_EQ(from_null.status, 403) << from_null.body;
  EXPECT_EQ(ask(gw.url("/v1/jobs"), {"-H", testsupport::gateway_bearer(home.path())}).status, 200);
}

}  // namespace
