/*
 * Drives a terminal by running the tmux command line once per operation against a server named by
 * this object's socket. The operations share the tmux() helper and the prefix from base(), which
 * keeps them on that server. The constructor records the pane's process id and the socket path
 * while the server can still answer, because the destructor needs both after the server is killed.
 * Processes that outlive the server are found by scanning /proc for the pane's session.
 */
#include "support/tmux.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/child.hpp"
#include "support/run.hpp"

namespace testsupport {

namespace {

RunResult tmux(const std::vector<std::string>& base, std::vector<std::string> args, const std::string& home) {
  std::vector<std::string> argv = base;
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env["HOME"] = home;
  // tmux sets TMUX inside its panes, so a test started from one would otherwise carry that outer
  // session's value along.
  options.env["TMUX"] = std::nullopt;
  options.timeout_ms = kLoadedMachineBoundMs;
  return run(argv, options);
}

// The running processes of the session `sid` (field 6 of /proc/<pid>/stat; zombies left out).
std::vector<int> session_members(int sid) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    const int pid = std::atoi(entry->d_name);
    // Entries such as "self" are not numbers, and atoi turns them into 0.
    if (pid <= 0) continue;
    const std::string stat = proc_file(pid, "stat");
    // The program name stands in parentheses and may hold spaces or ")" itself, so the fields are
    // read after the last one: "7 (a) b) S 1 7 7" gives state S, parent 1, group 7 and session 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = '?';
    int ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 &&
        session == sid && state != 'Z')
      out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// Ends what runs in the session `sid`: SIGTERM, and SIGKILL to what is left after `grace_ms`; then waits
// (bounded) until none runs.
void end_session(int sid, int grace_ms) {
  // The id is 0 when tmux printed no number, and session 1 belongs to the system's first process;
  // neither may be signalled.
  if (sid <= 1) return;
  auto gone_within = [sid](int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The session is looked at before the clock, so there is at least one scan however short the
    // time.
    while (!session_members(sid).empty()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };
  // Signals go to single processes, not to a group, because a shell with job control gives its
  // jobs groups of their own within the session.
  for (int pid : session_members(sid)) ::kill(pid, SIGTERM);
  if (gone_within(grace_ms)) return;
  // A fresh scan takes in what was started during the grace period and leaves out what has ended.
  for (int pid : session_members(sid)) ::kill(pid, SIGKILL);
  gone_within(5000);
}

}  // namespace

TmuxSession::TmuxSession(const std::string& command, const std::string& home, int cols, int rows)
    : home_(home) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side, the counter the sessions within
  // one: "tw-test-4321-0", then "tw-test-4321-1".
  socket_ = "tw-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  session_ = "s";
  // -P with the format makes tmux print the pane's process id, which is read from the output
  // below. `home` and `command` are placed between single quotes for the shell, so neither may
  // contain one.
  RunResult r =
      tmux(base(),
           {"new-session", "-d", "-P", "-F", "#{pane_pid}", "-s", session_, "-x", std::to_string(cols), "-y",
            std::to_string(rows), "env HOME='" + home + "' sh -c '" + command + "'"},
           home_);
  if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.err);
  pane_pid_ = std::atoi(r.out.c_str());
  socket_path_ = tmux(base(), {"display-message", "-p", "#{socket_path}"}, home_).out;
  while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
}

// The server's end hangs up the pane; what ignores that, or was started by what ignores it, is ended here.
// The server leaves its socket file behind: it goes too, so the machine's tmux folder does not fill up run
// after run.
TmuxSession::~TmuxSession() {
  tmux(base(), {"kill-server"}, home_);
  end_session(pane_pid_, 2000);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

std::vector<std::string> TmuxSession::base() const { return {"tmux", "-f", "/dev/null", "-L", socket_}; }

std::string TmuxSession::capture() const {
  return tmux(base(), {"capture-pane", "-p", "-t", session_}, home_).out;
}

bool TmuxSession::wait_for(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Rows are separated by line feeds in the capture, so text that wraps onto a second row is not
  // found. With a timeout of 0 the screen is not looked at.
  while (std::chrono::steady_clock::now() < deadline) {
    if (capture().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void TmuxSession::type(const std::string& text) const {
  // -l keeps tmux from reading the text as key names: "Enter" arrives as five letters.
  tmux(base(), {"send-keys", "-t", session_, "-l", text}, home_);
}

void TmuxSession::paste(const std::string& text) const {
  // The "--" lets the text begin with a dash. The buffer's name can be used again for each paste,
  // since -d deletes the buffer once it is pasted.
  tmux(base(), {"set-buffer", "-b", "paste", "--", text}, home_);
  tmux(base(), {"paste-buffer", "-p", "-d", "-b", "paste", "-t", session_}, home_);
}

void TmuxSession::keys(const std::vector<std::string>& names) const {
  // Without -l, tmux looks each argument up as a key name and sends one it does not know as plain
  // characters.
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
