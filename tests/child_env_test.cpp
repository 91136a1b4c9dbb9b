// The environment a daemon's shell call gets: the built `tarnwick daemon` under a temporary HOME, started
// with credentials and with ordinary variables whose names only contain a credential's mark inside a word
// (GIT_AUTHOR_EMAIL, XDG_SESSION_ID, KEYBOARD_LAYOUT), runs a shell call that prints its environment,
// commits with the identity given only in the environment and asks a running ssh-agent for its keys. The
// credentials stay out; the ordinary variables and the agent's socket reach the child, so git and ssh-add
// work as they do outside the product.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/scrivel_daemon.hpp"

namespace child_env_e2e {
namespace {

namespace fs = std::filesystem;

class ChildEnv : public testsupport::ScrivelDaemon {
 protected:
  ChildEnv() {
    curl_flags_ = {"-s", "--max-time", "60"};
    env_["GIT_CONFIG_NOSYSTEM"] = "1";
    testsupport::clear_provider_keys(env_);
    timeout_ms_ = 60000;
  }
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(book());
    fs::create_directories(state_dir());
  }
  void TearDown() override {
    ScrivelDaemon::TearDown();
    if (agent_pid_ > 0) ::kill(agent_pid_, SIGTERM);
  }
  // A command whose runtime runs the shell call `cmd`, then finishes.
  std::string command_body(const std::string& cmd) const {
    return R"({"protocol":"scrivel.v1","session_id":"s1","book_root":")" + book() +
           R"(","command":"prompt","model":"fake/m","packet":{"command_id":"c1"},"runtime_tool_calls":[)"
           R"({"tool":"shell","arguments":{"cmd":")" +
           cmd + R"("}},{"tool":"finish","arguments":{"answer":"done"}}]})";
  }
  // Starts an ssh-agent on a socket of the test's own; its socket path.
  std::string start_agent() {
    const std::string socket = dir_.path() + "/agent.sock";
    auto started = testsupport::run({"ssh-agent", "-a", socket, "-s"}, options());
    EXPECT_EQ(started.status, 0) << started.err;
    auto at = started.out.find("SSH_AGENT_PID=");
    if (at != std::string::npos) agent_pid_ = std::stoi(started.out.substr(at + 14));
    return socket;
  }

  pid_t agent_pid_ = -1;
};

TEST_F(ChildEnv, OrdinaryVariablesAndTheAgentSocketReachTheShellAndCredentialsDoNot) {
  const std::string socket = start_agent();
  ASSERT_GT(agent_pid_, 0);
  // Credentials, by a word of the name or by the value.
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"OPENAI_API_KEY", "planted-d1"},
      {"AWS_ACCESS_KEY_ID", "planted-d2"},
      {"NPM_CONFIG__AUTHTOKEN", "planted-d3"},
      {"hf_Token", "planted-d4"},
      {"SLACK_WEBHOOK_URL", "https://hooks.slack.example/services/planted-d5"},
      {"STRIPE_SK", "planted-d6"},
      {"SENTRY_DSN", "https://planted-d7@o1.ingest.example/1"},
  };
  // Names holding a mark only inside a word of theirs.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"SSH_AUTH_SOCK", socket},
      {"GIT_AUTHOR_NAME", "Env Author"},
      {"GIT_AUTHOR_EMAIL", "env-author@example.invalid"},
      {"GIT_COMMITTER_NAME", "Env Committer"},
      {"GIT_COMMITTER_EMAIL", "env-committer@example.invalid"},
      {"XAUTHORITY", "/nowhere/.Xauthority"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/bus"},
      {"XDG_SESSION_ID", "7"},
      {"XDG_SESSION_TYPE", "tty"},
      {"KEYBOARD_LAYOUT", "us"},
      {"GIT_ASKPASS", "/nowhere/askpass"},
      {"SSH_ASKPASS", "/nowhere/ssh-askpass"},
      {"PASSAGE_DIR", "/nowhere/passage"},
      {"AUTHOR", "someone"},
      {"MONKEY", "1"},
      {"SESSIONS_DIR", "/nowhere/sessions"},
  };
  for (const auto& [name, value] : dropped) env_[name] = value;
  for (const auto& [name, value] : kept) env_[name] = value;
  // The identity is in the environment only: git may not guess one.
  testsupport::write_file(home_ + "/.gitconfig", "[user]\n\tuseConfigOnly = true\n");
  testsupport::write_file(book() + "/probe.sh",
                          "env > env.txt\n"
                          "git init -q repo && git -C repo commit -q --allow-empty -m probe > git.txt 2>&1; "
                          "echo \"status $?\" >> git.txt\n"
                          "git -C repo log -1 --format=%ae >> git.txt 2>&1\n"
                          "ssh-add -l > ssh.txt 2>&1; echo \"status $?\" >> ssh.txt\n"
                          "touch probe.done\n");
  write_fake_provider();
  start_daemon();
  auto queued = post("/v1/code/sessions/s1/commands", command_body("sh probe.sh"));
  ASSERT_EQ(status_of(queued), "202") << queued;
  auto turn = post("/v1/code/sessions/s1/runtime-turn?book_root=" + book(), "{}");
  ASSERT_EQ(status_of(turn), "202") << turn;
  for (int i = 0; i < 300 && !fs::exists(book() + "/probe.done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(book() + "/probe.done")) << turn;

  const std::string child = "\n" + testsupport::read_file(book() + "/env.txt");
  for (const auto& [name, value] : dropped) {
    EXPECT_EQ(child.find(name + "="), std::string::npos) << name << " reached the shell child";
    EXPECT_EQ(child.find(value), std::string::npos) << name << " reached the shell child";
  }
  for (const auto& [name, value] : kept)
    EXPECT_NE(child.find("\n" + name + "=" + value + "\n"), std::string::npos) << name << " was dropped";
  // git takes the identity from the environment; ssh-add reaches the running agent (which has no keys).
  const std::string git = testsupport::read_file(book() + "/git.txt");
  EXPECT_NE(git.find("status 0\nenv-author@example.invalid\n"), std::string::npos) << git;
  const std::string ssh = testsupport::read_file(book() + "/ssh.txt");
  EXPECT_NE(ssh.find("The agent has no identities."), std::string::npos) << ssh;
  EXPECT_NE(ssh.find("status 1\n"), std::string::npos) << ssh;
}

}  // namespace
}  // namespace child_env_e2e
