// The model-gateway status line against a loopback fake gateway named by the suite status file.
#include "cmd/internal/portavel_startup/portavel_startup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "plugin/portavel/suite_status_test.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: awaited in the
// statement that calls them, or handlers the server or fake server owns while they run (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace cmd::internal::portavel_startup {
namespace {

using platform::Task;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

// Standard output written meanwhile, read back from a file.
class CaptureStdout {
 public:
  explicit CaptureStdout(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  std::string finish() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    return testsupport::read_file(path_);
  }

 private:
  std::string path_;
  int saved_;
};

TEST(PortavelStartup, Messages) {
  EXPECT_EQ(ready_message("http://127.0.0.1:1"),
            "Portavel available at http://127.0.0.1:1; Tarnwick routing and usage/statistics bridge enabled");
  EXPECT_EQ(unavailable_message("http://127.0.0.1:1", "HTTP 503"),
            "Portavel unavailable at http://127.0.0.1:1; continuing as standalone Tarnwick: HTTP 503");
}

TEST(PortavelStartup, OneLineForEachAnswerOfTheHealthEndpoint) {
  support::TempHome home;
  testsupport::TempDir suite;
  support::WorkingDirectory in_suite(suite.path());
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    support::write_file(suite.path() + "/.ostrane/suite-status.json",
                        plugin::portavel::fixtures::gateway_status(s.url()));
    struct Case {
      FakeReply reply;
      std::string line;
    };
    const std::vector<Case> cases = {
        {FakeReply::text(200, R"({"status":"ok"})"), ready_message(s.url())},
        {FakeReply::text(200, "fine"), unavailable_message(s.url(), "parse error")},
        {FakeReply::text(503, "{}"), unavailable_message(s.url(), "HTTP 503")},
    };
    for (const auto& c : cases) {
      s.push_for("/health", c.reply);
      CaptureStdout capture(suite.path() + "/out.txt");
      co_await print_status();
      EXPECT_EQ(capture.finish(), c.line + "\n");
    }
  });
}

}  // namespace
}  // namespace cmd::internal::portavel_startup
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
