/*
 * Spawns the gateway with its output sent to a log file, then polls that file for the port, so the
 * constructor ends with either a port read or port 0. The child is reaped either in exited() or in
 * the destructor, and status_ tells whether the first has happened. The two free functions find
 * the token from the home alone, without a process object.
 */
#include "support/gateway_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "support/interrupted.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

extern char** environ;

namespace testsupport {

GatewayProcess::GatewayProcess(const std::string& home, const std::string& cwd,
                               std::vector<std::string> extra, int stop_signal, const std::string& log_name,
                               std::vector<std::string> runner)
    : home_(home), log_(home + "/" + log_name), stop_signal_(stop_signal) {
  const std::vector<std::string> command = {tarnwick_bin(), "gateway", "start", "--port", "0",
                                            "--home",       home,      "--cwd", cwd};
  std::vector<std::string> args = std::move(runner);
  args.insert(args.end(), command.begin(), command.end());
  args.insert(args.end(), extra.begin(), extra.end());
  // The pointers refer into the strings of args, so they are taken only after its last insertion;
  // a later one could move the strings.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("CI=") ||
        entry.starts_with("TARNWICK_GATEWAY_TOKEN="))
      continue;
    env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in order: descriptor 1 must be the log before descriptor 2 is
  // made a copy of it, and so both streams share one file offset.
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadedMachineBoundMs);
  while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    auto text = read_log();
    if (auto at = text.find("\"Gateway started on port "); at != std::string::npos) {
      // 25 is the length of the text searched for, its opening quote included; atoi stops at the
      // first character after the digits.
      port_ = std::atoi(text.c_str() + at + 25);
      break;
    }
    // A child that ends early stops the wait at once and leaves the port 0.
    if (exited()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

GatewayProcess::~GatewayProcess() {
  // Once exited() has reaped the child, its id may belong to another process, so no signal is sent
  // then.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, stop_signal_);
    wait_child(pid_);
  }
}

std::string GatewayProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string GatewayProcess::read_log() const {
  try {
    return read_file(log_);
  } catch (...) {
    return {};
  }
}

std::string GatewayProcess::token() const {
  try {
    return read_file(home_ + "/.ostrane/products/tarnwick/gateway/token");
  } catch (...) {
    return {};
  }
}

std::string gateway_token(const std::string& home) {
  auto t = read_file(home + "/.ostrane/products/tarnwick/gateway/token");
  // For a text of only blanks and line ends the search gives npos, and npos + 1 wraps to 0: the
  // result is empty.
  return t.substr(0, t.find_last_not_of(" \n") + 1);
}

std::string gateway_bearer(const std::string& home) { return "Authorization: Bearer " + gateway_token(home); }

bool GatewayProcess::exited() {
  if (status_ >= 0) return true;
  int st = 0;
  // With WNOHANG a running child gives 0 and status_ stays -1. A child ended by SIGKILL (9) gives
  // 137.
  if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_)
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_ >= 0;
}

int GatewayProcess::wait_exit(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return status_;
}

}  // namespace testsupport
