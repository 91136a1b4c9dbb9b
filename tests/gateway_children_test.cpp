// What the gateway's children inherit, against the built gateway: an ACP backend (a script the target
// names) lists its own descriptors, which must be its standard streams and nothing of the gateway (its
// listener, its connections, its files).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/json/value.hpp"
#include "support/child.hpp"
#include "support/gateway_process.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using testsupport::RunOptions;

std::string acp_post(const std::string& url, const std::string& token, const std::string& body) {
  RunOptions o;
  o.env["CI"] = std::nullopt;
  return testsupport::run(
             {"curl", "-s", "--max-time", "20", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
              "Content-Type: application/json", "--data-binary", body, url},
             o)
      .out;
}

TEST(GatewayChildren, AcpBackendInheritsNoDescriptor) {
  testsupport::TempDir home, cwd;
  const auto listing = cwd.path() + "/fds.txt";
  const auto script = cwd.path() + "/backend";
  // Written whole, then renamed: the listing exists only once ls has ended.
  testsupport::write_file(script,
                          "#!/bin/sh\nls -l /proc/self/fd > '" + listing + ".part' && mv '" + listing +
                              ".part' '" + listing + "'\necho done\n",
                          0755);
  fs::create_directories(home.path() + "/.ostrane/products/tarnwick");
  testsupport::write_file(
      home.path() + "/.ostrane/products/tarnwick/tarnwick.json",
      json::write(json::object{
          {"acp", json::object{{"targets", json::object{{"fake", json::object{{"backend", "codex"},
                                                                              {"command", script},
                                                                              {"cwd", cwd.path()}}}}}}}}));
  const auto passed_down = testsupport::inherited_descriptor_targets();
  testsupport::GatewayProcess gw(home.path(), cwd.path());
  ASSERT_NE(gw.port(), 0) << gw.read_log();
  const auto token = gw.token();
  auto session = acp_post(gw.url("/v1/acp/sessions"), token,
                          R"({"session_id":"s1","target_id":"fake","session_key":"k1"})");
  ASSERT_NE(session.find("s1"), std::string::npos) << session;
  auto run = acp_post(gw.url("/v1/acp/sessions/s1/run"), token, R"({"message":"hi","run_id":"r1"})");
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(listing); })) << run << gw.read_log();
  auto text = testsupport::read_file(listing);
  std::istringstream lines(text);
  std::vector<std::pair<std::string, std::string>> listed;
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = line.rfind(' ', arrow - 1);
    listed.emplace_back(line.substr(space + 1, arrow - space - 1), line.substr(arrow + 4));
  }
  const auto held = testsupport::held_descriptors(listed, passed_down);
  EXPECT_EQ(held.standard, 3) << text;
  EXPECT_TRUE(held.extra.empty()) << text;
}

}  // namespace

namespace {

// A process that runs (not ended, not a zombie).
bool runs(int pid) {
  auto stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z ") == std::string::npos;
}

bool eventually_ends(int pid, int ms = testsupport::kLoadedMachineBoundMs) {
  for (int waited = 0; waited < ms && runs(pid); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !runs(pid);
}

// An ACP backend that starts a child of its own in its group and then waits: a gateway stopped with SIGTERM
// ends the backend's group as it goes; one killed with SIGKILL takes the backend and its child with it (the
// backend's supervisor), and the next gateway starts and settles the run with nothing of it left.
TEST(GatewayChildren, AcpBackendGroupEndsWithTheGateway) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    testsupport::TempDir home, cwd;
    const auto child_pid = cwd.path() + "/child.pid";
    const auto backend_pid = cwd.path() + "/backend.pid";
    const auto script = cwd.path() + "/backend";
    testsupport::write_file(script,
                            "#!/bin/sh\necho $$ > '" + backend_pid +
                                "'\nsleep 300 > /dev/null 2>&1 < /dev/null &\necho $! > '" + child_pid +
                                "'\nsleep 300\n",
                            0755);
    fs::create_directories(home.path() + "/.ostrane/products/tarnwick");
    testsupport::write_file(
        home.path() + "/.ostrane/products/tarnwick/tarnwick.json",
        json::write(json::object{
            {"acp", json::object{{"targets", json::object{{"fake", json::object{{"backend", "codex"},
                                                                                {"command", script},
                                                                                {"cwd", cwd.path()}}}}}}}}));
    int child = 0;
    {
      testsupport::GatewayProcess gw(home.path(), cwd.path());
      ASSERT_NE(gw.port(), 0) << gw.read_log();
      const auto token = gw.token();
      acp_post(gw.url("/v1/acp/sessions"), token,
               R"({"session_id":"s1","target_id":"fake","session_key":"k1"})");
      acp_post(gw.url("/v1/acp/sessions/s1/run"), token, R"({"message":"hi","run_id":"r1"})");
      // The backend says its child's pid, a whole line once it is written.
      EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(child_pid).ends_with('\n'); }));
      auto text = testsupport::read_file(child_pid);
      ASSERT_FALSE(text.empty()) << gw.read_log();
      child = std::stoi(text);
      ASSERT_TRUE(runs(child));
      // Its environment is its own once it has exec'd its sleep.
      EXPECT_TRUE(testsupport::wait_until([&] {
        return testsupport::proc_file(child, "cmdline") == std::string(
                                                               "sleep\0"
                                                               "300\0",
                                                               10);
      })) << testsupport::proc_file(child, "cmdline");
      const int backend = std::stoi(testsupport::read_file(backend_pid));
      // The backend and its child carry one marker.
      const auto marker = [](int pid) {
        const auto entries = testsupport::proc_file(pid, "environ");
        const std::string name = std::string("TARNWICK_WORK_MARKER=");
        auto at = entries.find(name);
        return at == std::string::npos ? std::string() : entries.substr(at + name.size(), 32);
      };
      EXPECT_EQ(marker(backend).size(), 32u);
      EXPECT_EQ(marker(child), marker(backend));
      ASSERT_EQ(::kill(gw.pid(), signal), 0);
      gw.wait_exit(testsupport::kLoadedMachineBoundMs);
      if (signal == SIGTERM) {
        // A stopped gateway ends the backend's group itself.
        bool ended = eventually_ends(child);
        EXPECT_TRUE(ended) << "the backend's child outlived the stopped gateway\n" << gw.read_log();
        if (!ended) ::kill(child, SIGKILL);
        continue;
      }
      // The backend itself ends with the killed gateway.
      bool ended = eventually_ends(backend);
      EXPECT_TRUE(ended) << "the backend outlived the killed gateway";
      if (!ended) ::kill(backend, SIGKILL);
    }
    // The backend died with its gateway, and so did its child (the backend's supervisor ended it); the next
    // gateway's start finds nothing left.
    EXPECT_TRUE(eventually_ends(child));
    testsupport::GatewayProcess again(home.path(), cwd.path());
    ASSERT_NE(again.port(), 0) << again.read_log();
    bool ended = eventually_ends(child);
    EXPECT_TRUE(ended) << "the backend's child outlived the next gateway's start\n" << again.read_log();
    if (!ended) ::kill(child, SIGKILL);
  }
}

// A run lock is believed only for the processes that carry its marker. A gateway killed with -9 leaves the
// run locks of four runs; another hand rewrites three of them to name a victim (`setsid sleep 300`, which no
// gateway started) by its group and start time, a group whose leader has exited, and a victim's group with
// a marker its processes do not carry. The next gateway settles the four runs: the victims live, and the
// run whose lock stayed as written has its backend's processes ended, a descendant that left the group
// (`setsid`) included.
TEST(GatewayChildren, AcpRunLockEndsOnlyTheMarkedBackend) {
  testsupport::TempDir home, cwd;
  const auto script = cwd.path() + "/backend";
  testsupport::write_file(
      script,
      "#!/bin/sh\necho $$ > \"$ACP_MESSAGE.pid\"\n"
      "setsid sleep 300 > /dev/null 2>&1 < /dev/null &\necho $! > \"$ACP_MESSAGE.escaped\"\n"
      "sleep 300\n",
      0755);
  const auto product = home.path() + "/.ostrane/products/tarnwick";
  fs::create_directories(product);
  testsupport::write_file(
      product + "/tarnwick.json",
      json::write(json::object{
          {"acp", json::object{{"targets", json::object{{"fake", json::object{{"backend", "codex"},
                                                                              {"command", script},
                                                                              {"cwd", cwd.path()}}}}}}}}));
  const std::vector<std::string> runs_ids = {"r1", "r2", "r3", "r4"};
  auto number = [&](const std::string& file) { return testsupport::number_in_file(cwd.path() + "/" + file); };
  std::map<std::string, int> backend, escaped;
  auto lock_of = [&](const std::string& id) {
    std::string hex;
    for (unsigned char c : id) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    return product + "/acp_runs/" + hex + ".lock";
  };
  {
    testsupport::GatewayProcess gw(home.path(), cwd.path());
    ASSERT_NE(gw.port(), 0) << gw.read_log();
    const auto token = gw.token();
    for (const auto& id : runs_ids) {
      auto session = "s" + id.substr(1);
      acp_post(gw.url("/v1/acp/sessions"), token,
               R"({"session_id":")" + session + R"(","target_id":"fake","session_key":"k)" + id + R"("})");
      acp_post(gw.url("/v1/acp/sessions/" + session + "/run"), token,
               R"({"message":")" + id + R"(","run_id":")" + id + R"("})");
      backend[id] = number(id + ".pid");
      escaped[id] = number(id + ".escaped");
      ASSERT_TRUE(backend[id] > 0 && escaped[id] > 0) << id << "\n" << gw.read_log();
    }
    // Every run's lock names its backend's group before the gateway is killed.
    for (const auto& id : runs_ids)
      ASSERT_TRUE(testsupport::wait_until([&] {
        std::error_code ec;
        if (!fs::exists(lock_of(id), ec)) return false;
        const std::string lock = testsupport::read_file(lock_of(id));
        return lock.find("\"backend_process_group\"") != std::string::npos && lock.ends_with("}\n");
      })) << id
          << "\n"
          << gw.read_log();
  }  // SIGKILL
  for (const auto& id : runs_ids) EXPECT_TRUE(eventually_ends(backend[id])) << id;

  pid_t victim = testsupport::start_victim();
  pid_t unmarked = testsupport::start_victim();
  // A group whose leader has exited: the shell that leads it starts the victim and ends.
  const auto orphan_script =
      "sleep 300 > /dev/null 2>&1 < /dev/null & echo $! > '" + cwd.path() + "/orphan.pid'";
  auto entries = testsupport::environment_with({{"CI", std::nullopt}});
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    ::execle("/bin/sh", "sh", "-c", orphan_script.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::waitpid(leader, nullptr, 0);
  const int orphan = number("orphan.pid");
  ASSERT_GT(orphan, 0);
  for (const auto& id : runs_ids) ASSERT_TRUE(fs::exists(lock_of(id))) << id;
  testsupport::write_file(lock_of("r1"),
                          R"({"backend_process_group":)" + std::to_string(victim) + R"(,"start_time":)" +
                              std::to_string(testsupport::process_start_time(victim)) + "}\n",
                          0600);
  testsupport::write_file(lock_of("r2"),
                          R"({"backend_process_group":)" + std::to_string(leader) +
                              R"(,"start_time":1})"
                              "\n",
                          0600);
  testsupport::write_file(lock_of("r3"),
                          R"({"backend_process_group":)" + std::to_string(unmarked) + R"(,"start_time":)" +
                              std::to_string(testsupport::process_start_time(unmarked)) + R"(,"marker":")" +
                              std::string(32, 'b') + "\"}\n",
                          0600);

  testsupport::GatewayProcess again(home.path(), cwd.path());
  ASSERT_NE(again.port(), 0) << again.read_log();
  const auto token = again.token();
  for (const auto& id : runs_ids) {
    const bool settled = testsupport::wait_until([&] {
      RunOptions o;
      o.env["CI"] = std::nullopt;
      auto run = testsupport::run({"curl", "-s", "--max-time", "20", "-H", "Authorization: Bearer " + token,
                                   again.url("/v1/acp/runs/" + id)},
                                  o);
      return run.out.find(R"("status":"failed")") != std::string::npos;
    });
    EXPECT_TRUE(settled) << id << "\n" << again.read_log();
  }
  EXPECT_TRUE(runs(victim)) << "a victim named by its group and start time was signalled";
  EXPECT_TRUE(runs(orphan)) << "a group whose leader had exited was signalled";
  EXPECT_TRUE(runs(unmarked)) << "a group with a marker its processes do not carry was signalled";
  EXPECT_TRUE(eventually_ends(escaped["r4"])) << "the backend's descendant outlived the next gateway";
  for (int pid : {victim, unmarked}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::kill(orphan, SIGKILL);
  for (const auto& id : runs_ids) {
    ::kill(-backend[id], SIGKILL);
    ::kill(escaped[id], SIGKILL);
  }
}

}  // namespace
