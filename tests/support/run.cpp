#include "support/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/child.hpp"

namespace testsupport {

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
  if (!options.input.empty()) {
    ssize_t ignored = write(in[1], options.input.data(), options.input.size());
    (void)ignored;
  }
  close(in[1]);
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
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
    if (!ec && (flags & O_CLOEXEC) == 0) out.insert(target.string());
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
