#include "support/tmux.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/run.hpp"

namespace testsupport {

namespace {

RunResult tmux(const std::vector<std::string>& base, std::vector<std::string> args, const std::string& home) {
  std::vector<std::string> argv = base;
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env["HOME"] = home;
  options.env["TMUX"] = std::nullopt;
  options.timeout_ms = 10000;
  return run(argv, options);
}

}  // namespace

TmuxSession::TmuxSession(const std::string& command, const std::string& home, int cols, int rows)
    : home_(home) {
  static std::atomic<int> counter{0};
  socket_ = "tw-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  session_ = "s";
  RunResult r = tmux(base(),
                     {"new-session", "-d", "-s", session_, "-x", std::to_string(cols), "-y",
                      std::to_string(rows), "env HOME='" + home + "' sh -c '" + command + "'"},
                     home_);
  if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.err);
}

TmuxSession::~TmuxSession() { tmux(base(), {"kill-server"}, home_); }

std::vector<std::string> TmuxSession::base() const { return {"tmux", "-f", "/dev/null", "-L", socket_}; }

std::string TmuxSession::capture() const {
  return tmux(base(), {"capture-pane", "-p", "-t", session_}, home_).out;
}

bool TmuxSession::wait_for(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (capture().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void TmuxSession::type(const std::string& text) const {
  tmux(base(), {"send-keys", "-t", session_, "-l", text}, home_);
}

void TmuxSession::paste(const std::string& text) const {
  tmux(base(), {"set-buffer", "-b", "paste", "--", text}, home_);
  tmux(base(), {"paste-buffer", "-p", "-d", "-b", "paste", "-t", session_}, home_);
}

void TmuxSession::keys(const std::vector<std::string>& names) const {
  std::vector<std::string> args = {"send-keys", "-t", session_};
  args.insert(args.end(), names.begin(), names.end());
  tmux(base(), args, home_);
}

void TmuxSession::resize(int cols, int rows) const {
  tmux(base(), {"resize-window", "-t", session_, "-x", std::to_string(cols), "-y", std::to_string(rows)},
       home_);
}

std::string TmuxSession::pane_tty() const {
  std::string out = tmux(base(), {"display-message", "-p", "-t", session_, "#{pane_tty}"}, home_).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testsupport
