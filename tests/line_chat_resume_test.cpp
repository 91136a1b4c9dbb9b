// The line chat resumed on a conversation that holds a 10 MiB record shows its history from a worker: while
// the terminal takes nothing (the test holds the pseudo-terminal's other end unread), the thread that waits
// in write is never the loop's (the main thread), and once the terminal reads, the history, the prompt and
// the end of input go as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// The test body below is a lambda coroutine awaited where it is made (with_fake_server owns it).

namespace {

using namespace testsupport::e2e;

constexpr std::size_t kRecordBytes = std::size_t{10} << 20;

std::vector<std::string> conversation_ids(const std::string& home) {
  std::vector<std::string> ids;
  const std::string dir = home + "/.ostrane/products/tarnwick/conversations";
  if (!fs::exists(dir)) return ids;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") ids.push_back(e.path().stem().string());
  return ids;
}

// The threads of `pid` that wait in write(2) to standard output now (the system call's number and first
// argument in /proc/<pid>/task/<tid>/syscall, x86-64's number).
std::vector<int> threads_writing_to_the_terminal(int pid) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (testsupport::read_file(task.path().string() + "/syscall").rfind("1 0x1 ", 0) == 0)
      found.push_back(std::stoi(task.path().filename().string()));
  return found;
}

// `tarnwick -m fake/m -r <id>` on a new pseudo-terminal whose other end the test holds.
class OnATerminal {
 public:
  OnATerminal(const std::vector<std::string>& argv, const testsupport::EnvChanges& env,
              const std::string& cwd) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    std::vector<std::string> env_text = testsupport::environment_with(env);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (int to : {0, 1, 2}) ::dup2(fd, to);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~OnATerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (master_ >= 0) ::close(master_);
  }
  OnATerminal(const OnATerminal&) = delete;
  OnATerminal& operator=(const OnATerminal&) = delete;

  int pid() const { return pid_; }
  // Reads what the terminal shows until `text` has come (or the hung-run bound); whether it came.
  bool read_until(const std::string& text) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    char buf[65536];
    while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{master_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Only the tail is kept: the history is megabytes.
      shown_.append(buf, static_cast<std::size_t>(n));
      if (shown_.size() > std::size_t{2} * 65536) shown_.erase(0, shown_.size() - 65536);
    }
    return shown_.find(text) != std::string::npos;
  }
  void type(const std::string& keys) const { (void)::write(master_, keys.data(), keys.size()); }
  std::optional<int> wait_exit() {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) (void)::read(master_, buf, sizeof buf);
    }
    return std::nullopt;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string shown_;
};

TEST(LineChatResume, ALargeRecordIsShownFromAWorkerWhileTheTerminalTakesNothing) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the system call number looked for is x86-64's";
#endif
  TempDir home, work;
  support::with_fake_server([&](FakeHttpServer& model) -> Task<void> {
    support::write_fake_provider(home.path(), model.url() + "/v1", 100'000'000);
    std::string content;
    for (int i = 0; content.size() < kRecordBytes; ++i) content += "line " + std::to_string(i) + " of it\n";
    model.push(testsupport::tool_call_reply("write_to_file",
                                            json::object{{"path", "big.txt"}, {"content", content}}));
    model.push(testsupport::text_reply("Done."));
    testsupport::write_file(work.file("prompt.txt"), "go");
    RunOptions o = testsupport::home_options(home.path(), work.path());
    auto r = co_await run_tarnwick_off_loop({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"}, o);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
    const auto ids = conversation_ids(home.path());
    EXPECT_EQ(ids.size(), 1U);
    if (ids.size() != 1) co_return;

    const testsupport::EnvChanges env{{"HOME", home.path()},
                                      {"CI", std::nullopt},
                                      {"OPENAI_API_KEY", std::nullopt},
                                      {"OPENROUTER_API_KEY", std::nullopt},
                                      {"TERM", "xterm"}};
    co_await platform::run_blocking_void([&] {
      OnATerminal chat({testsupport::tarnwick_bin(), "-m", "fake/m", "-r", ids.front()}, env, work.path());
      ASSERT_GT(chat.pid(), 0);
      // The terminal is not read: the history's writer fills it and waits in write.
      std::vector<int> writers;
      EXPECT_TRUE(testsupport::wait_until([&] {
        writers = threads_writing_to_the_terminal(chat.pid());
        return !writers.empty();
      })) << "no thread of the chat waits in write";
      for (const int tid : writers) EXPECT_NE(tid, chat.pid()) << "the loop's thread waits in write";
      // Read, the terminal shows the history to its end and the prompt; Ctrl-D ends the chat.
      EXPECT_TRUE(chat.read_until("Done."));
      EXPECT_TRUE(chat.read_until("$ "));
      chat.type("\x04");
      EXPECT_EQ(chat.wait_exit(), std::optional<int>(0));
    });
  });
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
