/*
 * Starts background processes for tests, gathers their output in a file, and reads /proc to learn
 * about processes that need not be children. Child owns one spawned process; its wait and stop
 * share reaped_, so a pid that was already reaped is neither waited for nor killed again. The free
 * functions take state, parent and start time from the stat file, and end_processes combines the
 * state check with pidfds to stop detached processes.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/json/value.hpp"
#include "support/interrupted.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

extern char** environ;

namespace testsupport {

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign only, since a value may contain more: A=b=c gives the key A
    // and the value b=c.
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

Child::Child(std::vector<std::string> argv, const EnvChanges& changes, const std::string& cwd,
             std::string out, bool append)
    : out_(std::move(out)) {
  std::vector<std::string> entries = environment_with(changes);
  // These arrays point into the strings of entries and argv, so neither vector may change before
  // the spawn below. Both arrays end with a null pointer, as exec requires.
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. The output file is opened before the
  // change of directory, so a relative path in out_ is resolved against this process's directory,
  // the same one output() reads from.
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  // Standard error becomes a duplicate of standard output and shares its file offset, so the two
  // streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // posix_spawnp returns an error number instead of setting errno. The -1 makes wait and stop pass
  // over a child that never started.
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

std::string Child::output() const { return std::filesystem::exists(out_) ? read_file(out_) : ""; }

std::optional<int> Child::wait(int ms) {
  // Checks every 20 ms without blocking. Because the bound is inclusive, wait(0) still checks
  // once. After a successful reap the loop is skipped and later calls return the stored status.
  for (int waited = 0; pid_ > 0 && !reaped_ && waited <= ms; waited += 20) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // A child killed by SIGKILL (9) is reported as 137, as a shell would.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

void Child::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  wait_child(pid_);
  reaped_ = true;
}

int Child::wait_for_port(const std::string& pattern) const {
  // The digits are read from the first capture group, so the pattern must not contain a capturing
  // group of its own.
  const std::regex re(pattern + "([0-9]+)");
  for (int waited = 0; waited < kLoadedMachineBoundMs; waited += 50) {
    std::smatch m;
    std::string text = output();
    if (std::regex_search(text, m, re)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

namespace {

// The text of a file under /proc, "" when it cannot be read. A process that ends between the open and the
// read makes the read fail (ESRCH), and the file buffer throws then.
std::string read_proc(const std::filesystem::path& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::ios_base::failure&) {
    return "";
  }
}

}  // namespace

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = read_proc(entry.path() / "stat");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // fields are counted from the last closing one. In "42 (a) b) S 7", reading two characters
    // after it yields state S and parent 7.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

std::string proc_file(int pid, const std::string& name) {
  return read_proc("/proc/" + std::to_string(pid) + "/" + name);
}

bool process_runs(int pid) {
  auto stat = proc_file(pid, "stat");
  auto close = stat.rfind(')');
  // A process that is gone gives an empty text, so no parenthesis is found and the answer is
  // false.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void end_processes(const std::vector<pid_t>& pids, const std::function<void()>& ask_to_stop) {
  // A pidfd keeps referring to the process it was opened for, even if the pid number is reused
  // later. They are opened before ask_to_stop so that the signals below cannot reach an unrelated
  // process.
  std::vector<std::pair<pid_t, int>> held;
  for (const pid_t pid : pids) {
    if (pid <= 0) continue;
    bool known = false;
    // A pid listed twice is held once, so it gets one descriptor and one round of waiting.
    for (const auto& entry : held) known = known || entry.first == pid;
    if (!known) held.emplace_back(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  ask_to_stop();
  auto wait_ms = [](pid_t pid, int ms) {
    // For 10000 ms this makes up to 200 checks and returns early once the process has ended.
    for (int i = 0; i < ms / 50 && process_runs(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  for (const auto& [pid, fd] : held) {
    if (fd < 0) continue;  // gone already
    wait_ms(pid, 10000);
    for (const int signal : {SIGTERM, SIGKILL}) {
      // Checked before each signal, so a process that ended during the previous wait gets no
      // further one.
      if (!process_runs(pid)) break;
      ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
      wait_ms(pid, 10000);
    }
    ::close(fd);
  }
}

pid_t recorded_daemon_pid(const std::string& record) {
  try {
    // A test may have planted the record (a FIFO, a link to /dev/zero, a file past its bound): only a small
    // regular file is read.
    const auto status = std::filesystem::symlink_status(record);
    // symlink_status does not follow a link, so a link is turned away even if it leads to a
    // regular file. The size limit is 1 MiB.
    if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(record) > (1u << 20))
      return 0;
    std::ifstream in(record, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto value = platform::json::parse(text);
    const auto* pid = value.as_object().if_contains("pid");
    return pid != nullptr && pid->is_int64() ? static_cast<pid_t>(pid->as_int64()) : 0;
  } catch (const std::exception&) {  // no record, or none that parses
    return 0;
  }
}

std::int64_t process_start_time(int pid) {
  auto stat = proc_file(pid, "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first field after the parenthesis is number 3, the state, so counting from 3 to 22 leaves
  // field 22 in the variable.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return std::stoll(field);
}

int number_in_file(const std::string& path) {
  int number = 0;
  wait_until([&] {
    auto text = read_proc(path);
    // Without the final newline the script may still be writing: "12" could become "123", so only
    // a text ending in a newline is accepted.
    if (text.empty() || text.back() != '\n') return false;
    number = std::atoi(text.c_str());
    return true;
  });
  return number;
}

pid_t start_victim(const EnvChanges& changes) {
  auto cleared = changes;
  // emplace does not replace an existing key, so a caller that names CI in its changes keeps its
  // own choice.
  cleared.emplace("CI", std::nullopt);
  std::vector<std::string> entries = environment_with(cleared);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The exec is seen as the end of a pipe that closes on exec: no sampling of /proc, which a test may have
  // replaced (a pid namespace with an empty /proc), and no wait by the clock.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execle("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::close(gate[1]);
  // Past its exec (or its failed start), so its environment is the one it was given.
  char byte = 0;
  // No byte is ever written to the pipe. The read returns 0 once the last write end closes, which
  // is why the parent closes its own copy first; only an interrupted read is repeated.
  while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(gate[0]);
  return pid;
}

}  // namespace testsupport
