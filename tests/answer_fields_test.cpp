// Every answer of the gateway, the coding daemon and the task server carries "Content-Security-Policy:
// sandbox" and "X-Content-Type-Options: nosniff" exactly once, whatever writes it: each route of the
// gateway's and the task server's route tables (read from the sources the binary is built from, so a route
// added there is walked too), the daemon's advertised endpoints and its other routes, the task proxy's relay
// of every task server route, event streams, error pages, unknown paths, and the refusals a server sends
// before any handler runs. Each is asked with GET and HEAD, and a POST route with a body it refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace {

using namespace testsupport::e2e;
using Answer = testsupport::HttpAnswer;

// A route of a table: the method it answers ("Get", "Post", ...) and its path with sample values in place
// of its placeholders.
struct Route {
  std::string method;
  std::string path;
};

std::string source_file(const std::string& relative) {
  const char* src = std::getenv("TARNWICK_SRC");
  const fs::path root = src ? fs::path(src) : fs::path(__FILE__).parent_path().parent_path();
  return testsupport::read_file((root / relative).string());
}

// "{id}" becomes "x", a last "{*rest}" "a/b".
std::string sample_path(std::string pattern) {
  static const std::regex rest(R"(\{\*[A-Za-z_]+\})"), one(R"(\{[A-Za-z_]+\})");
  pattern = std::regex_replace(pattern, rest, "a/b");
  return std::regex_replace(pattern, one, "x");
}

// The entries "{<method>, \"<pattern>\"" of a route table in a source file.
std::vector<Route> table_routes(const std::string& relative, const std::string& entry) {
  const std::string text = source_file(relative);
  const std::regex re(entry);
  std::vector<Route> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1].str(), sample_path((*it)[2].str())});
  return out;
}

// One curl request: the head (and what came of the body within `max_time` seconds, for a stream).
Answer ask(const std::string& url, const std::string& method, const std::vector<std::string>& headers = {},
           const std::optional<std::string>& body = std::nullopt, int max_time = 3) {
  std::vector<std::string> flags{"-s", "--path-as-is", "--max-time", std::to_string(max_time)};
  if (method == "HEAD") {
    flags.push_back("-I");
  } else {
    flags.insert(flags.end(), {"-i", "-X", method});
  }
  RunOptions o;
  o.env["CI"] = std::nullopt;
  auto r = testsupport::run(testsupport::curl_request(url, flags, headers, body), o);
  return testsupport::parse_answer(r.out);
}

// How often the head holds a field of this name (any case) and the value of the last one.
std::pair<int, std::string> field(const std::string& head, const std::string& name) {
  int count = 0;
  std::string value;
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    ++count;
    value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  }
  return {count, value};
}

// Checks both fields of one answer; false (with a failure naming `what`) when the answer lacks one.
bool expect_fields(const Answer& a, const std::string& what) {
  EXPECT_NE(a.status, 0) << what << ": no answer";
  const auto sandbox = field(a.head, "Content-Security-Policy");
  const auto nosniff = field(a.head, "X-Content-Type-Options");
  EXPECT_EQ(sandbox, std::make_pair(1, std::string("sandbox"))) << what << "\n" << a.head;
  EXPECT_EQ(nosniff, std::make_pair(1, std::string("nosniff"))) << what << "\n" << a.head;
  return a.status != 0 && sandbox.first == 1 && nosniff.first == 1;
}

// The statuses seen, so each walk can show that it reached the handlers and not only a refusal.
using Statuses = std::map<int, int>;

// GET and HEAD of `path`; a POST route is also posted a body that is no JSON. Paths ending in "/shutdown"
// are not posted (the server would stop).
void walk(const std::string& base, const Route& route, const std::vector<std::string>& headers,
          Statuses& seen) {
  const std::string url = base + route.path;
  for (const std::string method : {"GET", "HEAD"}) {
    auto a = ask(url, method, headers);
    expect_fields(a, route.method + " route, " + method + " " + route.path);
    ++seen[a.status];
  }
  const bool posts = route.method == "Post" || route.method == "GetOrPost" || route.method == "Any";
  if (posts && !route.path.ends_with("/shutdown")) {
    auto a = ask(url, "POST", headers, "{");
    expect_fields(a, "POST " + route.path);
    ++seen[a.status];
  }
}

// The refusals sent before a handler runs: a request line that is none, an HTTP/1.1 request without Host
// (both answered by the connection itself) and an HTTP/1.0 one without Host (by the server's front).
void walk_refusals(int port, const std::string& what) {
  const std::string requests[] = {"NOT A REQUEST\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                                  "GET / HTTP/1.0\r\n\r\n"};
  for (const auto& request : requests) {
    testsupport::RawConnection c(port);
    c.send(request);
    auto raw = c.read_to_end();
    auto a = testsupport::parse_answer(raw);
    EXPECT_EQ(a.status, 400) << what << " " << request << raw;
    expect_fields(a, what + " refusal of " + request);
  }
}

std::string summary(const Statuses& seen) {
  std::string out;
  for (const auto& [status, count] : seen) out += " " + std::to_string(status) + "x" + std::to_string(count);
  return out;
}

TEST(AnswerFields, EveryRouteOfTheGatewayIsSandboxed) {
  TempDir home, cwd;
  testsupport::write_file(cwd.path() + "/ui/fenwold-job/dist/index.html", "<html></html>");
  GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  const auto routes = table_routes("src/gateway/server/core/routes.cpp",
                                   R"(\{(Get|Post|Delete|GetOrPost|Any),\s*"(/[^"]*)\")");
  ASSERT_GT(routes.size(), 60u) << "the gateway's route table was not found";
  Statuses seen;
  const std::vector<std::string> token{testsupport::gateway_bearer(home.path())};
  for (const auto& route : routes) walk(gw.url(), route, token, seen);
  // Without the token, an unknown path, and the refusals before any route.
  walk(gw.url(), {"Get", "/v1/jobs"}, {}, seen);
  walk(gw.url(), {"Get", "/no/such/path"}, token, seen);
  walk_refusals(gw.port(), "gateway");
  EXPECT_GT(seen[200], 40) << summary(seen);
  std::cout << "[ figures ] gateway: " << routes.size() << " routes, statuses" << summary(seen) << "\n";
}

// A task server's routes, from its table.
std::vector<Route> task_server_routes() {
  return table_routes("src/cmd/server/handlers.cpp", R"(\{Method::(Get|Post),\s*"(/[^"]*)\")");
}

TEST(AnswerFields, EveryRouteOfTheTaskServerIsSandboxed) {
  TempDir home, work, scratch;
  testsupport::write_fake_providers(home.path(), "http://127.0.0.1:9/v1");
  testsupport::write_file(work.file("index.html"), "<p>index</p>");
  testsupport::write_file(work.file("app.js"), "let a = 1;");
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.path()}, {"CI", std::nullopt}, {"TARNWICK_SERVER_TOKEN", std::nullopt}};
  testsupport::clear_provider_keys(env);
  testsupport::Child child({testsupport::tarnwick_bin(), "server", "--serve", work.path()}, env, work.path(),
                           scratch.file("server.log"));
  const int port = child.wait_for_port("Listening on port ");
  ASSERT_NE(port, 0) << child.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto routes = task_server_routes();
  ASSERT_GT(routes.size(), 10u) << "the task server's route table was not found";
  Statuses seen;
  for (const auto& route : routes) walk(base, route, {}, seen);
  // Files of the served directory (with a query too), a missing one, an unknown POST.
  for (const std::string path : {"/app.js", "/app.js?v=3", "/missing.css", "/v1/nope"})
    walk(base, {path == "/v1/nope" ? "Post" : "Get", path}, {}, seen);
  walk_refusals(port, "task server");
  EXPECT_GT(seen[200], 8) << summary(seen);
  std::cout << "[ figures ] task server: " << routes.size() << " routes, statuses" << summary(seen) << "\n";
}

// The daemon serving a suite with a book, a model named (never asked) so that it starts agent tasks.
class DaemonAnswers : public testsupport::ScrivelDaemon {
 protected:
  DaemonAnswers() { env_["OPENROUTER_API_KEY"] = "test-key"; }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book());
    testsupport::write_file(serve_ + "/index.html", "<p>index</p>");
    testsupport::write_file(serve_ + "/notes.txt", "notes");
    start_daemon();
  }
};

TEST_F(DaemonAnswers, EveryRouteOfTheDaemonAndItsTaskProxyIsSandboxed) {
  Statuses seen;
  // The endpoints the daemon advertises, from the binary itself.
  auto capabilities = ask(base() + "/v1/code/capabilities", "GET");
  ASSERT_EQ(capabilities.status, 200) << capabilities.body;
  const auto document = capabilities.json();
  const auto& advertised = document.at("capability_surface").at("advertised_endpoints").as_array();
  ASSERT_GT(advertised.size(), 10u);
  for (const auto& endpoint : advertised) {
    std::string path(endpoint.as_string());
    path = std::regex_replace(path.substr(0, path.find('?')), std::regex("<id>"), "s1");
    walk(base(), {"Post", path + "?book_root=" + book()}, {}, seen);
  }

  // An agent task in a project, so that its routes and the proxy answer.
  TempDir project;
  auto made = ask(base() + "/v1/task", "POST", {}, json::write(json::object{{"cwd", project.path()}}), 30);
  ASSERT_EQ(made.status, 201) << made.body;
  expect_fields(made, "POST /v1/task");
  const std::string id(made.json().at("task").at("id").as_string());

  // The daemon's dispatcher has no table of its own: its routes beyond the advertised ones are named here.
  const std::vector<Route> others = {
      {"Get", "/"},
      {"Get", "/v1/health"},
      {"Get", "/v1/tasks"},
      {"Get", "/v1/events"},
      {"Get", "/v1/models"},
      {"Get", "/v1/auth/status"},
      {"Get", "/v1/task/" + id},
      {"Get", "/v1/task/" + id + "/events"},
      {"Get", "/v1/task/not-an-id"},
      {"Post", "/v1/task/register"},
      {"Get", "/notes.txt"},
      {"Get", "/notes.txt?v=1"},
      {"Get", "/.ostrane/products/tarnwick/daemon.json"},
      {"Get", "/no/such/file"},
      {"Post", "/v1/no-such-route"},
  };
  for (const auto& route : others) walk(base(), route, {}, seen);
  walk_refusals(std::stoi(port_), "daemon");

  // Every task server route through the proxy: /v1/task/<id>/<rest> is the task's /v1/<rest>.
  int proxied = 0;
  for (const auto& route : task_server_routes()) {
    if (!route.path.starts_with("/v1/")) continue;
    walk(base(), {route.method, "/v1/task/" + id + "/" + route.path.substr(4)}, {}, seen);
    ++proxied;
  }
  EXPECT_GT(proxied, 10);
  EXPECT_GT(seen[200], 20) << summary(seen);
  std::cout << "[ figures ] daemon: " << advertised.size() << " advertised, " << others.size() << " others, "
            << proxied << " proxied, statuses" << summary(seen) << "\n";
}

}  // namespace
