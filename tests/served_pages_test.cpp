// The three servers that serve a folder's files (the task server's `--serve` folder, the gateway's operator
// UI bundle under /ui, the coding daemon's project), each serving a cloned project whose pages are planted:
// a FIFO, a link to /dev/zero, a sparse file far past the served-page bound. Each is answered at once with
// the 500 page that says why (as text/html, naming no path), named in one line of the server's log, while
// the server stays within its address space and goes on serving. index.html is one more file of the folder:
// a link out of the folder is refused as the same file asked for by name is, and its bytes are served as
// they are, UTF-8 or not. A file reached through a link with ".." inside the folder is served while renames
// elsewhere on the machine race its lookup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/gateway_process.hpp"
#include "support/http_answer.hpp"
#include "support/planted.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/read_bounds.hpp"

namespace served_pages_test {
namespace {

using namespace testsupport::e2e;
using Answer = testsupport::HttpAnswer;

// The address space each server gets (prlimit --as): a page read whole from /dev/zero or the sparse file
// runs out of it, where a bounded read needs the bound.
constexpr const char* kAddressSpaceBytes = "1073741824";
constexpr std::uintmax_t kSparseBytes = std::uintmax_t{8} << 30;

using Plant = testsupport::Planted;

// What runs a server's command line: prlimit, unless the build's sanitizer reserves more address space.
std::vector<std::string> runner() {
  if (testsupport::kAddressSanitizer) return {};
  return {"prlimit", std::string("--as=") + kAddressSpaceBytes};
}

// One request through curl -i, the head read too.
Answer ask(const std::string& url) {
  // The product answers at once; the client's bound leaves room for a loaded machine.
  return testsupport::curl_answer(testsupport::curl_request(url, {"-s", "-i", "--max-time", "30"}));
}

bool has_field(const Answer& a, const std::string& line) {
  return a.head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// A server of the table: where its folder is, how a file of it is asked for, and its log.
class Server {
 public:
  virtual ~Server() = default;
  virtual std::string name() const = 0;
  // The served folder, made before the server starts.
  virtual std::string folder() const = 0;
  virtual std::string base() const = 0;
  // The target that names `relative` (below the folder), and the one of the folder's index.
  virtual std::string target(const std::string& relative) const = 0;
  virtual std::string index_target() const = 0;
  virtual std::string log() const = 0;
};

class TaskServer : public Server {
 public:
  TaskServer() {
    testsupport::write_fake_providers(home_.path(), "http://127.0.0.1:9/v1");
    testsupport::EnvChanges env{
        {"HOME", home_.path()}, {"CI", std::nullopt}, {"TARNWICK_SERVER_TOKEN", std::nullopt}};
    testsupport::clear_provider_keys(env);
    std::vector<std::string> argv = runner();
    for (std::string arg :
         {testsupport::tarnwick_bin(), std::string("server"), std::string("--serve"), work_.path()})
      argv.push_back(arg);
    child_ = std::make_unique<testsupport::Child>(argv, env, work_.path(), scratch_.file("server.log"));
    port_ = child_->wait_for_port("Listening on port ");
  }
  std::string name() const override { return "task server"; }
  std::string folder() const override { return work_.path(); }
  std::string base() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string target(const std::string& relative) const override { return "/" + relative; }
  std::string index_target() const override { return "/"; }
  std::string log() const override { return child_->output(); }

 private:
  TempDir home_, work_, scratch_;
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
};

class GatewayUi : public Server {
 public:
  GatewayUi() {
    fs::create_directories(folder());
    gateway_ = std::make_unique<testsupport::GatewayProcess>(
        home_.path(), cwd_.path(), std::vector<std::string>{}, SIGKILL, "gateway.log", runner());
  }
  std::string name() const override { return "gateway"; }
  std::string folder() const override { return cwd_.path() + "/ui/fenwold-job/dist"; }
  std::string base() const override { return gateway_->url(); }
  std::string target(const std::string& relative) const override { return "/ui/" + relative; }
  std::string index_target() const override { return "/ui"; }
  std::string log() const override { return gateway_->read_log(); }

 private:
  TempDir home_, cwd_;
  std::unique_ptr<testsupport::GatewayProcess> gateway_;
};

class DaemonPages : public Server {
 public:
  DaemonPages() {
    fs::create_directories(home_);
    fs::create_directories(serve_);
    testsupport::EnvChanges env{{"HOME", home_}, {"CI", std::nullopt}, {"OPENROUTER_API_KEY", "test-key"}};
    std::vector<std::string> argv = runner();
    for (std::string arg : {testsupport::tarnwick_bin(), std::string("daemon"), std::string("--port"),
                            std::string("0"), std::string("--serve"), serve_})
      argv.push_back(arg);
    child_ = std::make_unique<testsupport::Child>(argv, env, serve_, dir_.file("daemon.log"));
    port_ = child_->wait_for_port("Starting HTTP server on port ");
  }
  std::string name() const override { return "daemon"; }
  std::string folder() const override { return serve_; }
  std::string base() const override { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string target(const std::string& relative) const override { return "/" + relative; }
  std::string index_target() const override { return "/"; }
  std::string log() const override { return child_->output(); }

 private:
  TempDir dir_;
  std::string home_ = dir_.path() + "/home", serve_ = dir_.path() + "/serve";
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
};

enum class Kind { Task, Gateway, Daemon };

const char* kind_name(Kind kind) {
  return kind == Kind::Task ? "TaskServer" : kind == Kind::Gateway ? "GatewayUi" : "Daemon";
}

// How the test's name and its failures show the server.
void PrintTo(Kind kind, std::ostream* out) { *out << kind_name(kind); }

std::unique_ptr<Server> start(Kind kind) {
  switch (kind) {
    case Kind::Task:
      return std::make_unique<TaskServer>();
    case Kind::Gateway:
      return std::make_unique<GatewayUi>();
    case Kind::Daemon:
      return std::make_unique<DaemonPages>();
  }
  return nullptr;
}

// The lines of a log that name `path` and say `reason`.
int lines_saying(const std::string& log, const std::string& path, const std::string& reason) {
  std::istringstream lines(log);
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find(path) != std::string::npos && line.find(reason) != std::string::npos) ++count;
  return count;
}

class ServedPages : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    server_ = start(GetParam());
    ASSERT_FALSE(server_->base().ends_with(":0")) << server_->log();
  }
  std::string url(const std::string& target) const { return server_->base() + target; }
  std::string file(const std::string& relative) const { return server_->folder() + "/" + relative; }

  std::unique_ptr<Server> server_;
};

TEST_P(ServedPages, APlantedPageIsRefusedAtOnceWithAPageSayingWhyAndOneLogLine) {
  const std::string larger =
      "larger than " + std::to_string(trelmont::fsx::bounds::kServedPageBytes) + " bytes";
  struct Case {
    std::string file;  // below the served folder; "index.html" is asked for as the folder's index
    Plant plant;
    std::string reason;  // what the page and the log line say
  };
  const std::vector<Case> cases = {
      {"index.html", Plant::Fifo, "not a regular file"},
      {"index.html", Plant::DevZero, "not a regular file"},
      {"index.html", Plant::Sparse, larger},
      {"page.html", Plant::Fifo, "not a regular file"},
      {"page.html", Plant::DevZero, "not a regular file"},
      {"app.js", Plant::Sparse, larger},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.file);
    testsupport::plant(path, c.plant, kSparseBytes);
    const std::string what =
        server_->name() + ": " + c.file + " planted as " + testsupport::planted_name(c.plant);
    const std::size_t before = server_->log().size();
    auto reply = ask(url(c.file == "index.html" ? server_->index_target() : server_->target(c.file)));
    EXPECT_EQ(reply.status, 500) << what << "\n" << reply.head << reply.body << server_->log().substr(before);
    EXPECT_TRUE(has_field(reply, "Content-Type: text/html; charset=utf-8")) << what << "\n" << reply.head;
    EXPECT_NE(reply.body.find("The page is not served: it is " + c.reason + "."), std::string::npos)
        << what << "\n"
        << reply.body;
    // The client gets the page; the file's path and the system's words stay in the log.
    EXPECT_EQ(reply.body.find(server_->folder()), std::string::npos) << what << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("Invalid argument"), std::string::npos) << what << "\n" << reply.body;
    EXPECT_EQ(reply.body.find("File too large"), std::string::npos) << what << "\n" << reply.body;
    // The answer came before the log line is looked for; a loaded machine may write it a moment later.
    int said = 0;
    for (int waited = 0; waited < 10000; waited += 50) {
      said = lines_saying(server_->log().substr(before), path, c.reason);
      if (said > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(said, 1) << what << "\n" << server_->log().substr(before);
    fs::remove(path);
  }
  // The server went on, and serves a page that is a page.
  testsupport::write_file(file("index.html"), "<p>index</p>");
  auto index = ask(url(server_->index_target()));
  EXPECT_EQ(index.status, 200) << index.body << server_->log();
  EXPECT_EQ(index.body, "<p>index</p>");
}

TEST_P(ServedPages, AnIndexLinkedOutOfTheFolderIsRefusedAsTheSameFileByName) {
  TempDir outside;
  const std::string secret = outside.file("secret.html");
  testsupport::write_file(secret, "<p>SECRET</p>");
  const std::string relative_link = fs::relative(secret, server_->folder()).string();
  ASSERT_TRUE(relative_link.starts_with("..")) << relative_link;
  for (const std::string& link : {relative_link, secret}) {
    fs::remove(file("index.html"));
    fs::create_symlink(link, file("index.html"));
    auto by_index = ask(url(server_->index_target()));
    auto by_name = ask(url(server_->target("index.html")));
    EXPECT_NE(by_name.status, 200) << server_->name() << " " << link << "\n" << by_name.body;
    EXPECT_EQ(by_index.status, by_name.status) << server_->name() << " " << link << "\n"
                                               << by_index.body << "\n"
                                               << by_name.body << server_->log();
    EXPECT_EQ(by_index.body.find("SECRET"), std::string::npos) << server_->name() << " " << link;
    EXPECT_EQ(by_name.body.find("SECRET"), std::string::npos) << server_->name() << " " << link;
  }
}

TEST_P(ServedPages, AnIndexThatIsNoUtf8IsServedAsItsBytes) {
  // A Latin-1 byte, a NUL, a byte order mark and a cut 4-byte sequence.
  const std::string bytes = std::string("\xef\xbb\xbf<p>caf\xe9</p>\0", 15) + "\xf0\x9f\x98";
  testsupport::write_file(file("index.html"), bytes);
  auto reply = ask(url(server_->index_target()));
  EXPECT_EQ(reply.status, 200) << server_->name() << "\n" << reply.head << server_->log();
  EXPECT_TRUE(has_field(reply, "Content-Type: text/html")) << reply.head;
  EXPECT_EQ(reply.body, bytes) << server_->name();
}

// The kernel answers a lookup that climbs with ".." beneath a root with EAGAIN when a rename anywhere on the
// machine races it; the file is still served, every time.
TEST_P(ServedPages, AFileReachedThroughALinkWithDotDotIsServedWhileRenamesRace) {
  fs::create_directories(file("sub"));
  testsupport::write_file(file("page.html"), "inside");
  fs::create_symlink("../page.html", file("sub/link.html"));
  TempDir elsewhere;
  std::atomic<bool> running{true};
  std::thread renamer([&] {
    const std::string a = elsewhere.file("a"), b = elsewhere.file("b");
    testsupport::write_file(a, "x");
    while (running) {
      std::error_code ec;
      fs::rename(a, b, ec);
      fs::rename(b, a, ec);
    }
  });
  constexpr int kGets = 300;
  std::vector<std::string> argv{"curl", "-s", "--max-time", "120", "-w", "%{http_code}\n"};
  for (int i = 0; i < kGets; ++i) {
    argv.insert(argv.end(), {"-o", "/dev/null", url(server_->target("sub/link.html"))});
  }
  RunOptions o;
  o.env["CI"] = std::nullopt;
  o.timeout_ms = 180000;
  auto r = testsupport::run(argv, o);
  running = false;
  renamer.join();
  std::istringstream codes(r.out);
  int answered = 0, served = 0;
  for (std::string code; std::getline(codes, code); ++answered)
    if (code == "200") ++served;
  EXPECT_EQ(answered, kGets) << r.out << r.err;
  EXPECT_EQ(served, kGets) << server_->name() << "\n" << r.out << server_->log();
}

INSTANTIATE_TEST_SUITE_P(Servers, ServedPages, ::testing::Values(Kind::Task, Kind::Gateway, Kind::Daemon),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

}  // namespace
}  // namespace served_pages_test
