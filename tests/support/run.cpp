#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/child.hpp"
#include "support/interrupted.hpp"

namespace testsupport {

namespace {

// write(2) of what of `bytes` the pipe `fd` takes now, without the SIGPIPE a child that closed its input
// raises in this process: the signal is held back in this thread for the call and, when the write raised
// it, taken off again. The write's result, with its errno.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec now{};
    again_on_eintr([&] { return sigtimedwait(&pipe_signal, nullptr, &now); });
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> env_strings = environment_with(options.env);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is written as the child takes it, beside the reading of its output: a child that answers
  // before it has read all of it (cat) would otherwise fill its output pipe while this waits to write.
  std::string_view input = options.input;
  int input_fd = in[1];
  if (input.empty()) {
    close(input_fd);
    input_fd = -1;
  } else {
    fcntl(input_fd, F_SETFL, O_NONBLOCK);
  }
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input_fd, POLLOUT, 0}};
  auto close_fd = [](pollfd& p) {
    close(p.fd);
    p.fd = -1;
  };
  // Until the child's output and error are at their ends: a child that closed both (a command that left a
  // detached process holding its input) is not waited for to read the rest of its input.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    // A signal that interrupts the wait (EINTR) ends nothing: the wait goes on for the time left.
    if (poll(fds, 3, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      kill(-pid, SIGKILL);
      break;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = write_without_sigpipe(fds[2].fd, input);
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EINTR && errno != EAGAIN) {
        input = {};  // the child closed its input: the rest is not taken
      }
      if (input.empty()) close_fd(fds[2]);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fd(fds[i]);
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  result.status = wait_child(pid);
  return result;
}

int wait_child(pid_t pid) {
  int status = 0;
  if (again_on_eintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string tarnwick_bin() {
  const char* bin = std::getenv("TARNWICK_BIN");
  if (!bin) throw std::runtime_error("TARNWICK_BIN is not set (run the tests through ctest)");
  return bin;
}

std::string test_program(const std::string& name) {
  return (std::filesystem::path(tarnwick_bin()).parent_path() / name).string();
}

RunResult run_tarnwick(const std::vector<std::string>& args, RunOptions options) {
  std::vector<std::string> argv{tarnwick_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  options.env.try_emplace("CI", std::nullopt);
  return run(argv, options);
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/tarnwick-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // A process the test started may still be at work there as it ends (a detached daemon asked to shut down
  // records and removes its last state): a folder that changed while it was being removed (an entry added,
  // or one gone before it could be removed) is removed again, for up to 5 s, instead of being left behind in
  // the machine's temporary folder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (ec != std::errc::directory_not_empty && ec != std::errc::no_such_file_or_directory) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::set<std::string> inherited_descriptor_targets() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string text((std::istreambuf_iterator<char>(info)), {});
    auto at = text.find("flags:");
    if (at == std::string::npos) continue;
    auto flags = std::stoul(text.substr(at + 6), nullptr, 8);
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || (flags & O_CLOEXEC) != 0) continue;
    // A file removed since it was opened (a log the test runner rotated) reads "<path> (deleted)"; a listing
    // parsed up to the first blank names it by its path.
    std::string name = target.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) out.insert(name.substr(0, name.size() - kDeleted.size()));
    out.insert(std::move(name));
  }
  return out;
}

HeldDescriptors held_descriptors(const std::vector<std::pair<std::string, std::string>>& listed,
                                 const std::set<std::string>& passed_down) {
  HeldDescriptors held;
  for (const auto& [fd, target] : listed) {
    if (fd == "0" || fd == "1" || fd == "2")
      ++held.standard;
    else if (!(target.starts_with("/proc/") && target.ends_with("/fd")) && !passed_down.contains(target))
      held.extra.push_back(fd + " -> " + target);
  }
  return held;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void write_git_identity(const std::string& home) {
  write_file(home + "/.gitconfig", "[user]\n\tname = Test User\n\temail = test@example.invalid\n");
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
  write_file(path, content);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

RunOptions home_options(const std::string& home, const std::string& cwd) {
  RunOptions o;
  o.env["HOME"] = home;
  o.env["CI"] = std::nullopt;
  o.env["GIT_CONFIG_NOSYSTEM"] = "1";
  clear_provider_keys(o.env);
  o.cwd = cwd;
  return o;
}

void clear_provider_keys(std::map<std::string, std::optional<std::string>>& env) {
  for (const char* name :
       {"QWEN_API_KEY", "DASHSCOPE_API_KEY", "KIMI_API_KEY", "MOONSHOT_API_KEY", "KIMI_CODING_API_KEY",
        "OPENROUTER_API_KEY", "OPENAI_API_KEY", "OPEN_ROUTER_API_KEY"})
    env[name] = std::nullopt;
}

}  // namespace testsupport
