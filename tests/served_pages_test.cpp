// The task server (`tarnwick server --serve <dir>`) serving a cloned project whose pages are planted: a FIFO,
// a link to /dev/zero, a sparse file far past the served-page bound. Each is answered at once with an error
// page that says why, named in one line of the server's log, while the server stays within its address
// space and goes on serving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/http_answer.hpp"
#include "support/planted.hpp"
#include "support/provider_env.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace served_pages_test {
namespace {

using namespace testsupport::e2e;

// The address space the server gets (prlimit --as): a page read whole from /dev/zero or the sparse file
// runs out of it, where a bounded read needs the bound.
constexpr const char* kAddressSpaceBytes = "1073741824";
constexpr std::uintmax_t kSparseBytes = std::uintmax_t{8} << 30;

using Plant = testsupport::Planted;

void plant(const std::string& path, Plant p) { testsupport::plant(path, p, kSparseBytes); }

// The lines of the server's output that name `path`.
std::string lines_naming(const std::string& said, const std::string& path) {
  std::istringstream lines(said);
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.find(path) != std::string::npos && line.find("Received request") == std::string::npos)
      out += line + "\n";
  return out;
}

TEST(ServedPages, APlantedPageIsRefusedAtOnceAndNamedInOneLogLine) {
  TempDir home, work, scratch;
  testsupport::write_fake_providers(home.path(), "http://127.0.0.1:9/v1");
  testsupport::EnvChanges env{
      {"HOME", home.path()}, {"CI", std::nullopt}, {"TARNWICK_SERVER_TOKEN", std::nullopt}};
  testsupport::clear_provider_keys(env);
  std::vector<std::string> argv{testsupport::tarnwick_bin(), "server", "--serve", work.path()};
  if (!testsupport::kAddressSanitizer)
    argv.insert(argv.begin(), {"prlimit", std::string("--as=") + kAddressSpaceBytes});
  testsupport::Child server(argv, env, work.path(), scratch.file("server.log"));
  const int port = server.wait_for_port("Listening on port ");
  ASSERT_NE(port, 0) << server.output();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const std::string larger =
      "larger than " + std::to_string(trelmont::fsx::bounds::kServedPageBytes) + " bytes";
  struct Case {
    std::string file;    // below the served folder
    std::string target;  // what the client asks for
    Plant plant;
    std::string reason;  // what the log line (and the index's page) says
  };
  const std::vector<Case> cases = {
      {"index.html", "/", Plant::Fifo, "not a regular file"},
      {"index.html", "/", Plant::DevZero, "not a regular file"},
      {"index.html", "/", Plant::Sparse, larger},
      {"app.js", "/app.js", Plant::Sparse, larger},
  };
  for (const auto& c : cases) {
    const std::string path = work.file(c.file);
    plant(path, c.plant);
    const std::string before = server.output();
    // The product answers at once; the client's bound leaves room for a loaded machine.
    auto reply = testsupport::curl_coded(base + c.target, {"--max-time", "30"});
    const std::string what = c.file + " planted as " + std::to_string(static_cast<int>(c.plant));
    EXPECT_EQ(reply.status, 500) << what << "\n" << reply.body << server.output().substr(before.size());
    if (c.target == "/")
      EXPECT_NE(reply.body.find(c.reason), std::string::npos) << what << "\n" << reply.body;
    const std::string named = lines_naming(server.output().substr(before.size()), path);
    EXPECT_NE(named.find(c.reason), std::string::npos) << what << "\n"
                                                       << server.output().substr(before.size());
    EXPECT_EQ(std::count(named.begin(), named.end(), '\n'), 1) << what << "\n" << named;
  }
  // The server went on, and serves a page that is a page.
  fs::remove(work.file("index.html"));
  testsupport::write_file(work.file("index.html"), "<p>index</p>");
  auto index = testsupport::curl_coded(base + "/", {"--max-time", "30"});
  EXPECT_EQ(index.status, 200) << index.body << server.output();
  EXPECT_EQ(index.body, "<p>index</p>");
}

}  // namespace
}  // namespace served_pages_test
