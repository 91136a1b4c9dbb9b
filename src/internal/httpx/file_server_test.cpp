#include "internal/httpx/file_server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/httpx/test_harness.hpp"
#include "platform/http/client.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace internal::httpx {
namespace {

using platform::Task;
namespace phttp = platform::http;
namespace fs = std::filesystem;

using harness::run_command;

constexpr const char* kNotRegularPage =
    "<h1>500 Internal Server Error</h1><p>The page is not served: it is not a regular file.</p>";

class FileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "docs");
    testsupport::write_file(root_ / "index.html", "<h1>home</h1>");
    testsupport::write_file(root_ / "app.js", "let a = 1;");
    testsupport::write_file(root_ / "logo.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00", 11));
    testsupport::write_file(root_ / "LOGO.PNG", "upper");
    testsupport::write_file(root_ / "style.css", "b{}");
    testsupport::write_file(base_ / "secret", "top secret");
    fs::create_symlink(base_ / "secret", root_ / "escape.html");
    fs::create_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "app.js", root_ / "alias.js");
    ASSERT_EQ(::mkfifo((root_ / "fifo.html").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", root_ / "zero.html");
  }

  // Runs `body` against a file server for the root.
  void serve(std::function<Task<void>(int)> body) { serve(root_.string(), std::move(body)); }
  void serve(std::string root, std::function<Task<void>(int)> body) {
    harness::serve_and(FileServer(std::move(root)).handler(), std::move(body));
  }

  testsupport::TempDir dir_;
  fs::path base_ = dir_.path(), root_ = base_ / "root";
};

TEST_F(FileServerTest, ServesFilesWithTypesAndRefusesTheRest) {
  struct Case {
    phttp::Method method;
    const char* target;
    int status;
    const char* type;  // nullptr: no Content-Type expected
    std::string body;
  } cases[] = {
      {phttp::Method::Get, "/", 200, "text/html", "<h1>home</h1>"},
      {phttp::Method::Get, "/app.js", 200, "application/javascript", "let a = 1;"},
      {phttp::Method::Get, "/logo.png", 200, "image/png", std::string("\x89PNG\r\n\x1a\n\xff\xfe\x00", 11)},
      {phttp::Method::Get, "/LOGO.PNG", 200, "application/octet-stream", "upper"},
      {phttp::Method::Get, "/style.css", 200, "text/css", "b{}"},
      {phttp::Method::Get, "/alias.js", 200, "application/javascript", "let a = 1;"},  // link inside the root
      {phttp::Method::Get, "/docs/../app.js", 200, "application/javascript", "let a = 1;"},
      {phttp::Method::Get, "/docs", 404, nullptr, ""},
      {phttp::Method::Get, "/docs/", 404, nullptr, ""},
      {phttp::Method::Get, "/app.js?v=2", 404, nullptr, ""},
      {phttp::Method::Get, "/missing.html", 404, nullptr, ""},
      {phttp::Method::Get, "/../secret", 404, nullptr, ""},
      {phttp::Method::Get, "//etc/passwd", 404, nullptr, ""},
      {phttp::Method::Get, "/escape.html", 404, nullptr, ""},  // a link out of the root
      {phttp::Method::Get, "/up/secret", 404, nullptr, ""},    // a directory link out of the root
      // Refused for what they are, with the page saying why.
      {phttp::Method::Get, "/fifo.html", 500, "text/html; charset=utf-8", kNotRegularPage},
      {phttp::Method::Get, "/zero.html", 500, "text/html; charset=utf-8", kNotRegularPage},
      {phttp::Method::Post, "/", 405, nullptr, ""},
  };
  serve([&](int port) -> Task<void> {
    phttp::Client client("http://127.0.0.1:" + std::to_string(port));
    for (const auto& c : cases) {
      auto r = co_await client.request(c.method, c.target);
      EXPECT_EQ(r.status(), c.status) << c.target;
      EXPECT_EQ(r.header("Content-Type"), c.type ? std::optional<std::string_view>(c.type) : std::nullopt)
          << c.target;
      EXPECT_FALSE(r.header("Allow")) << c.target;
      EXPECT_EQ(co_await r.text(), c.body) << c.target;
    }
    // curl with its path normalisation off, and a target that is no path.
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::string out = co_await platform::run_blocking([url] {
      std::string curl = "env -u CI curl -s -o /dev/null -w '%{http_code} ' ";
      return run_command(curl + "--path-as-is " + url + "/../secret -o /dev/null " + url +
                         "/up/../../secret -o /dev/null " + url + "/index.html") +
             run_command(curl + "--request-target x " + url);
    });
    EXPECT_EQ(out, "404 404 200 400 ");
  });
}

TEST_F(FileServerTest, RelativeRootsNamingTheWorkingDirectoryServeItsFiles) {
  // "." and its spellings normalise to an empty path; files below it are still inside the root.
  auto saved = fs::current_path();
  fs::current_path(root_);
  for (std::string root : {".", "./", "docs/.."}) {
    serve(root, [&](int port) -> Task<void> {
      phttp::Client client("http://127.0.0.1:" + std::to_string(port));
      for (auto [target, status] : {std::pair{"/", 200},
                                    {"/app.js", 200},
                                    {"/docs/../app.js", 200},
                                    {"/../secret", 404},
                                    {"/escape.html", 404},
                                    {"/docs", 404},
                                    {"/.", 404}}) {
        auto r = co_await client.get(target);
        EXPECT_EQ(r.status(), status) << root << " " << target;
        co_await r.text();
      }
    });
  }
  fs::current_path(saved);
}

TEST_F(FileServerTest, FileSystemFailureAnswers500AndLogsTheDetails) {
  // A name longer than the system allows fails the existence check with ENAMETOOLONG (also as root).
  std::string log = (base_ / "log.jsonl").string();
  std::string long_name = "/" + std::string(300, 'a') + ".html";
  harness::serve_and(FileServer(root_.string(), pino::logger("static", pino::Transport::file(log))).handler(),
                     [&](int port) -> Task<void> {
                       auto r = co_await harness::client(port).get(long_name);
                       EXPECT_EQ(r.status(), 500);
                       EXPECT_EQ(r.reason(), "Internal Server Error");
                       // The 500 page, saying no more than that it failed.
                       EXPECT_EQ(r.header("Content-Type"),
                                 std::optional<std::string_view>("text/html; charset=utf-8"));
                       EXPECT_EQ(co_await r.text(), "<h1>500 Internal Server Error</h1>");
                     });
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("static file failed"), std::string::npos) << line;
  EXPECT_NE(line.find("File name too long"), std::string::npos) << line;
  // The name is in the path field alone, not again in the system's words.
  const std::string name = std::string(300, 'a');
  EXPECT_EQ(line.find(name, line.find(name) + 1), std::string::npos) << line;
}

}  // namespace
}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
