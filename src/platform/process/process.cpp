#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/error.hpp"
#include "platform/process/proc_tree.hpp"
#include "platform/process/supervisor.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

extern char** environ;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace platform::process {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Owns a raw descriptor until it is handed on.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read, write;
};

PipePair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError(errno, "pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The child's environment: the caller's entries first, then the inherited ones whose names the caller neither
// set nor removed. A later caller entry of the same name replaces an earlier one.
std::vector<std::string> build_environment(const Options& o) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> names;
  for (auto it = o.env.rbegin(); it != o.env.rend(); ++it) {
    const auto& [name, value] = *it;
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      throw OsError(EINVAL, "spawn", o.program);
    if (names.insert(name).second) out.push_back(name + "=" + value);
  }
  std::reverse(out.begin(), out.end());
  for (const auto& name : o.unset_env) names.insert(name);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!names.count(env_name(entry))) out.emplace_back(entry);
  }
  return out;
}

// The program ignores SIGPIPE so that writing to a closed pipe is an EPIPE error; make sure of that before
// the first pipe is written, in case the entry has not done it yet.
void ignore_sigpipe_once() {
  static const bool done = [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

struct SpawnPlan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::optional<std::string> cwd;
  std::optional<std::string> search_path;  // PATH, read on the loop thread
  Stdio in, out, err;
  int child_in = -1, child_out = -1, child_err = -1;
  bool die_with_parent = false;
  // The command's pid (and group) when a supervisor was started for it; -1 when the child is the command.
  pid_t command = -1;
  // The read end of its report pipe, which gives the command's end.
  int report = -1;
};

// The thread that starts the children that die with this process. The parent-death signal fires when the
// thread that forked the child ends, not the process; this one waits for the next start for as long as the
// process lives. It blocks every signal, so signals reach the process's other threads as before.
class Spawner {
 public:
  // Runs `start` on the spawner's thread and gives its result or raises what it raised.
  pid_t run(const std::function<pid_t()>& start) {
    std::packaged_task<pid_t()> job(start);
    auto result = job.get_future();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!started_) {
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
          std::thread([this] { work(); }).detach();
        } catch (...) {
          ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
          throw;
        }
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        started_ = true;
      }
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void work() {
    for (;;) {
      std::packaged_task<pid_t()> job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
  bool started_ = false;
};

Spawner& spawner() {
  // Never destroyed: its thread may still wait on it while the process ends.
  static auto* instance = new Spawner();
  return *instance;
}

// The start of a child that dies with this process: its supervisor (supervisor.hpp), a program of its own
// started from the spawner's thread, which gets the streams and the directory, forks the command and reports
// its pid, or the errno of a failed step, so the start fails as posix_spawn's would. Gives the supervisor's
// pid and sets plan.command.
pid_t fork_exec(SpawnPlan& plan, const std::string& program, char* const* argv, char* const* envp) {
  // A path through /proc/self names this process's files (its executable, a descriptor), as it does for a
  // child started by posix_spawn; in the supervisor that execs the command it would name the supervisor's.
  // It is turned into the number /proc itself gives this process, which is its getpid only where /proc
  // belongs to this process's pid namespace.
  static constexpr std::string_view kSelf = "/proc/self/";
  std::string path = plan.path;
  if (plan.path.starts_with(kSelf)) {
    char number[32];
    const ssize_t n = ::readlink("/proc/self", number, sizeof number);
    if (n > 0)
      path =
          "/proc/" + std::string(number, static_cast<std::size_t>(n)) + "/" + plan.path.substr(kSelf.size());
  }
  supervisor::Launch launch;
  launch.path = path.c_str();
  launch.argv = argv;
  launch.envp = envp;
  launch.cwd = plan.cwd ? plan.cwd->c_str() : nullptr;
  launch.modes = {plan.in, plan.out, plan.err};
  launch.fds = {plan.child_in, plan.child_out, plan.child_err};
  auto started = supervisor::start(launch, program);
  plan.command = started.command;
  plan.report = started.report;
  return started.supervisor;
}

// Runs on a worker thread: resolves the program and starts it. Returns the pid or raises OsError.
pid_t spawn_blocking(SpawnPlan& plan, const std::string& program) {
  plan.path = find_program(program, plan.search_path);
  if (plan.cwd) {
    struct stat st{};
    if (::stat(plan.cwd->c_str(), &st) != 0) throw OsError(errno, "chdir", *plan.cwd);
    if (!S_ISDIR(st.st_mode)) throw OsError(ENOTDIR, "chdir", *plan.cwd);
  }

  std::vector<char*> argv, envp;
  for (auto& a : plan.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : plan.envp) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (plan.die_with_parent)
    return spawner().run([&] { return fork_exec(plan, program, argv.data(), envp.data()); });

  // Only a child that may outlive this process is started by posix_spawn.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(a);
      ::posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  auto stream = [&](Stdio mode, int child_fd, int target, int null_flags) {
    if (mode == Stdio::Pipe) ::posix_spawn_file_actions_adddup2(&actions, child_fd, target);
    if (mode == Stdio::Null) ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  };
  stream(plan.in, plan.child_in, 0, O_RDONLY);
  stream(plan.out, plan.child_out, 1, O_WRONLY);
  stream(plan.err, plan.child_err, 2, O_WRONLY);
  if (plan.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, plan.cwd->c_str());

  // Its own process group, every signal at its default action (SIGPIPE included) and nothing blocked: the
  // worker threads block all signals, and the child must not inherit that.
  // sigfillset leaves out the C library's two internal signals, which the start would then set to SIG_IGN
  // in the child; a set with every bit on resets those too.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, plan.path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) throw OsError(rc, "spawn", program);
  return pid;
}

}  // namespace

std::string find_program(const std::string& program, const std::optional<std::string>& search_path) {
  if (program.empty()) throw OsError(ENOENT, "spawn", program);
  if (program.find('/') != std::string::npos) return program;
  std::string path = search_path.value_or("/bin:/usr/bin");
  int error = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    error = EACCES;
  }
  throw OsError(error, "spawn", program);
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 0;
}

int send_signal(int pid, int signal) noexcept { return ::kill(pid, signal) == 0 ? 0 : errno; }

std::optional<std::int64_t> start_time_of(int pid) noexcept {
  if (pid <= 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat || stat->state == 'Z') return std::nullopt;
  return stat->start;
}

std::vector<std::string> markers_in_use(const std::vector<std::string>& markers) {
  std::vector<std::string> out;
  for_each_marked(markers, [&](int, const std::string& marker) {
    if (std::find(out.begin(), out.end(), marker) == out.end()) out.push_back(marker);
  });
  return out;
}

std::size_t signal_marked_processes(const std::vector<std::string>& markers, int signal) {
  std::size_t sent = 0;
  for_each_marked(markers, [&](int pidfd, const std::string&) {
    if (send_signal_through(pidfd, signal) == 0) ++sent;
  });
  return sent;
}

void end_marked_processes(const std::vector<std::string>& markers, std::int64_t wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    bool any = false;
    for_each_marked(markers, [&](int pidfd, const std::string&) {
      any = true;
      send_signal_through(pidfd, SIGKILL);
    });
    if (!any || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---- Child ----

namespace {

// The output pipes let go while a process that a command left still holds them, by descriptor number: each
// is read whenever it has bytes, which are dropped, until its last writer is gone (end of file) and it is
// closed. Only the loop thread touches it; never destroyed, as the loop may end with pipes still in it.
std::unordered_map<int, std::unique_ptr<Descriptor>>& left_pipes() {
  static auto* pipes = new std::unordered_map<int, std::unique_ptr<Descriptor>>();
  return *pipes;
}

// Waits until the left pipe `fd` has bytes or its end, reads what it holds (a bounded amount a turn, so a
// writer that never stops does not hold the loop) and drops it.
void drain_when_ready(Descriptor& fd) {
  fd.async_wait(Descriptor::wait_read, [&fd](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    static char dropped[65536];
    bool open = !ec;
    for (int turn = 0; open && turn < 16; ++turn) {
      const ssize_t n = ::read(fd.native_handle(), dropped, sizeof dropped);
      if (n < 0 && errno == EAGAIN) break;
      open = n > 0 || (n < 0 && errno == EINTR);
    }
    if (open) return drain_when_ready(fd);
    left_pipes().erase(fd.native_handle());  // end of file or a failure: closed
  });
}

void drop_until_the_end(Descriptor pipe) noexcept try {
  const int number = pipe.native_handle();
  ::fcntl(number, F_SETFL, ::fcntl(number, F_GETFL) | O_NONBLOCK);
  auto kept = std::make_unique<Descriptor>(std::move(pipe));
  Descriptor& fd = *kept;
  left_pipes()[number] = std::move(kept);
  drain_when_ready(fd);
} catch (...) {
  // ignored: with no memory to keep it, the pipe closes with `pipe`, as it would had it not been let go
}

}  // namespace

struct Child::Impl {
  struct OutPipe {
    std::optional<Descriptor> fd;
    ino_t inode = 0;  // of the pipe, which names it in a holder's /proc/<pid>/fd links
    bool reading = false;
    bool finishing = false;
    // Set when the pipe is let go rather than closed: it is kept open and drained (finish_output).
    bool let_go = false;
    bool ended() const { return !fd; }
  };

  int pid = -1;    // the process this one waits for: the command, or its supervisor
  int group = -1;  // the command's pid, which is also its process group's id
  std::optional<Descriptor> pidfd;
  // A supervised child's report pipe, which gives the command's end; the supervisor may stay after it,
  // watching what the command left running. Past its end of file, the supervisor's own exit counts.
  std::optional<Descriptor> report;
  bool supervised = false;
  bool report_ended = false;
  std::optional<int> status;
  bool reaped = false;
  std::optional<Descriptor> in;
  OutPipe pipes[2];  // standard output, standard error
  Event changed;     // the exit became known or an output pipe ended

  // Reads the report pipe without waiting: true once it gave the command's end.
  bool read_report() {
    for (;;) {
      int record[2] = {0, 0};
      const ssize_t n = ::read(report->native_handle(), record, sizeof record);
      if (n < 0 && errno == EINTR) continue;
      if (n == static_cast<ssize_t>(sizeof record)) {
        if (auto end = supervisor::command_end(record)) {
          status = end;
          changed.notify_all();
          return true;
        }
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN)) report_ended = true;
      return false;
    }
  }

  // Whether this child's supervisor is still there (watching what its command left, after the command).
  bool supervisor_runs() const {
    if (!supervised || reaped) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // Looks for the exit without collecting the zombie.
  bool poll_exit() {
    if (status) return true;
    if (supervised && !report_ended && (read_report() || !report_ended)) return status.has_value();
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == 0) return false;
    if (info.si_code == CLD_EXITED) {
      status = info.si_status;
    } else {
      status = 128 + info.si_status;  // CLD_KILLED or CLD_DUMPED
    }
    changed.notify_all();
    return true;
  }

  // Closes the pipe, or hands a pipe that is let go to the drain of left pipes.
  void close_out(OutPipe& p) {
    if (!p.fd) return;
    if (p.let_go) {
      drop_until_the_end(std::move(*p.fd));
    } else {
      boost::system::error_code ignored;
      p.fd->close(ignored);
    }
    p.fd.reset();
    changed.notify_all();
  }

  // Ends the output pipes now, closing them or letting them go (close_out): a pipe being read is ended by its
  // reader, which gets what the pipe holds on its next resumption first.
  void end_outputs(bool let_them_go) {
    for (auto& p : pipes) {
      if (!p.fd) continue;
      p.let_go = let_them_go;
      if (p.reading) {
        p.finishing = true;
        boost::system::error_code ignored;
        p.fd->cancel(ignored);
      } else {
        close_out(p);
      }
    }
  }

  // Reads what the pipe holds now, without waiting.
  void drain(OutPipe& p, const Sink& sink, std::size_t piece) {
    if (!p.fd) return;
    boost::system::error_code ec;
    p.fd->non_blocking(true, ec);
    std::string buf(piece, '\0');
    for (;;) {
      std::size_t n = p.fd->read_some(asio::buffer(buf), ec);
      if (n > 0 && sink) sink(std::string_view(buf.data(), n));
      if (ec || n == 0) break;
    }
  }
};

namespace {

// How long a supervisor's bounded stop may take: its five seconds of grace, and a second more.
constexpr std::int64_t kSupervisorStopMs = 6000;

// The children of this process that have a handle, for stop_every_child. Only the loop thread touches it.
std::unordered_set<Child::Impl*>& children_with_handles() {
  static auto* children = new std::unordered_set<Child::Impl*>();  // never destroyed: read at exit
  return *children;
}

// The supervisors whose command has ended and whose handle is gone, while they watch what the command left
// running: each is collected when it exits. Only the loop thread touches it (and the exit, see below).
std::unordered_map<pid_t, std::unique_ptr<Descriptor>>& lingering_supervisors() {
  static auto* supervisors = new std::unordered_map<pid_t, std::unique_ptr<Descriptor>>();  // read at exit
  return *supervisors;
}

// Takes over the supervisor `pid` (its pidfd) from a handle that goes. Should it not be kept (no memory),
// the work it watches gets its bounded stop now and the supervisor is collected here.
void keep_supervisor(pid_t pid, Descriptor& pidfd) noexcept try {
  auto& kept = lingering_supervisors();
  auto watched = std::make_unique<Descriptor>(std::move(pidfd));
  Descriptor& fd = *watched;
  kept[pid] = std::move(watched);
  fd.async_wait(Descriptor::wait_read, [pid](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    lingering_supervisors().erase(pid);
  });
} catch (...) {
  ::kill(pid, SIGTERM);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Sends `signal` to the child's command, or to its group; 0 or the errno. A supervised command is signalled
// by its supervisor, which holds the command's zombie while it lives: the supervisor may have collected it
// and be ending, and a number signalled here could have been freed and taken by another process meanwhile.
// An unsupervised child is this process's own, its number kept until it is reaped.
int signal_command(const Child::Impl& s, int signal, bool group) noexcept {
  if (s.supervised) return supervisor::request(s.pid, signal, group);
  return ::kill(group ? -s.group : s.group, signal) == 0 ? 0 : errno;
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// The pidfds of every supervisor of this process that is still there: the handles' and the kept ones.
std::vector<std::pair<pid_t, int>> supervisors_left() {
  std::vector<std::pair<pid_t, int>> out;
  for (Child::Impl* s : children_with_handles())
    if (s->supervisor_runs()) out.emplace_back(s->pid, s->pidfd->native_handle());
  for (auto& [pid, fd] : lingering_supervisors())
    if (!has_exited(pid)) out.emplace_back(pid, fd->native_handle());
  return out;
}

// At a normal exit of this process, the bounded stop of the work its supervisors still watch: SIGTERM to
// each (which passes it on to everything it watches and sends SIGKILL five seconds later), then a wait for
// them, bounded too. (Should the exit not wait, each supervisor ends its work at once at this process's
// death.) Only in the process that started them, not in a fork of it.
pid_t exit_handler_owner = 0;

void stop_supervised_work_at_exit() {
  if (::getpid() != exit_handler_owner) return;
  auto left = supervisors_left();
  if (left.empty()) return;
  for (const auto& [pid, fd] : left) send_signal_through(fd, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSupervisorStopMs);
  while (!supervisors_left().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& [pid, fd] : lingering_supervisors()) {
    int ignored = 0;
    if (has_exited(pid)) ::waitpid(pid, &ignored, WNOHANG);
  }
}

void stop_supervised_work_at_exit_once() {
  if (exit_handler_owner == ::getpid()) return;
  exit_handler_owner = ::getpid();
  std::atexit(stop_supervised_work_at_exit);
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  children_with_handles().insert(impl_.get());
}

Child::~Child() {
  children_with_handles().erase(impl_.get());
  auto& s = *impl_;
  s.in.reset();
  for (auto& p : s.pipes) p.fd.reset();
  if (!s.reaped && s.pid > 0) {
    // Last resort: nobody stopped a running child. It must not outlive its handle unreaped.
    if (!s.poll_exit()) {
      signal_command(s, SIGKILL, true);
      signal_command(s, SIGKILL, false);
    }
    // A supervisor goes on watching what the command left, and is collected when it ends.
    if (s.supervised && s.pidfd && !has_exited(s.pid)) {
      keep_supervisor(s.pid, *s.pidfd);
      return;
    }
    int ignored;
    while (::waitpid(s.pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
}

Task<std::shared_ptr<Child>> Child::start(Options options) {
  ignore_sigpipe_once();
  if (options.argv.empty()) options.argv.push_back(options.program);
  if (has_nul(options.program)) throw OsError(EINVAL, "spawn", options.program);
  for (const auto& a : options.argv)
    if (has_nul(a)) throw OsError(EINVAL, "spawn", options.program);
  if (options.cwd && has_nul(*options.cwd)) throw OsError(EINVAL, "chdir", *options.cwd);

  SpawnPlan plan;
  plan.argv = std::move(options.argv);
  plan.envp = build_environment(options);
  plan.cwd = options.cwd;
  if (const char* path = ::getenv("PATH")) plan.search_path = path;
  plan.in = options.in;
  plan.out = options.out;
  plan.err = options.err;
  plan.die_with_parent = options.die_with_parent;

  PipePair in, out, err;
  if (plan.in == Stdio::Pipe) in = make_pipe();
  if (plan.out == Stdio::Pipe) out = make_pipe();
  if (plan.err == Stdio::Pipe) err = make_pipe();
  plan.child_in = in.read.get();
  plan.child_out = out.write.get();
  plan.child_err = err.write.get();

  const std::string program = options.program;
  pid_t pid = co_await run_blocking([&plan, &program] { return spawn_blocking(plan, program); });
  in.read.reset();
  out.write.reset();
  err.write.reset();

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->group = plan.command > 0 ? plan.command : pid;
  int pidfd = open_process_descriptor(pid);
  if (pidfd < 0) {
    int e = errno;
    if (plan.report >= 0) ::close(plan.report);
    // Only numbers still reserved are signalled: the supervisor (this process's child, not yet collected)
    // ends the command's group, whose zombie it holds; an unsupervised child leads its own group.
    if (plan.report >= 0) supervisor::request(pid, SIGKILL, true);
    ::kill(plan.report >= 0 ? pid : -pid, SIGKILL);
    int ignored;
    ::waitpid(pid, &ignored, 0);
    throw OsError(e, "pidfd_open");
  }
  auto& ctx = loop();
  impl->pidfd.emplace(ctx, pidfd);
  if (plan.report >= 0) {
    ::fcntl(plan.report, F_SETFL, ::fcntl(plan.report, F_GETFL) | O_NONBLOCK);
    impl->report.emplace(ctx, plan.report);
    impl->supervised = true;
    stop_supervised_work_at_exit_once();
  }
  if (in.write.get() >= 0) impl->in.emplace(ctx, in.write.release());
  PipePair* outputs[2] = {&out, &err};
  for (int which = 0; which < 2; ++which) {
    Fd& read = outputs[which]->read;
    if (read.get() < 0) continue;
    struct stat st{};
    if (::fstat(read.get(), &st) == 0) impl->pipes[which].inode = st.st_ino;
    impl->pipes[which].fd.emplace(ctx, read.release());
  }
  co_return std::make_shared<Child>(std::move(impl));
}

int Child::pid() const { return impl_->group; }

std::optional<int> Child::status() const {
  impl_->poll_exit();
  return impl_->status;
}

Task<int> Child::wait() {
  auto self = shared_from_this();
  auto& s = *impl_;
  while (!s.poll_exit()) {
    boost::system::error_code ec;
    // A supervised command's end comes through the report pipe, which ends with the supervisor.
    const bool by_report = s.supervised && !s.report_ended;
    Descriptor& watched = by_report ? *s.report : *s.pidfd;
    co_await watched.async_wait(Descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw CancelledError();
    if (ec) throw OsError(ec.value(), "wait");
    if (!by_report && !s.poll_exit()) {
      // Readable without a waitable exit means something else collected the child (ECHILD).
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        throw OsError(errno, "wait");
    }
  }
  co_return *s.status;
}

int Child::kill(int signal) noexcept {
  if (impl_->poll_exit() || impl_->reaped) return ESRCH;
  return signal_command(*impl_, signal, false);
}

void Child::kill_group(int signal) noexcept {
  if (impl_->reaped) return;
  signal_command(*impl_, signal, true);
}

Task<void> Child::write_stdin(std::string bytes) {
  auto self = shared_from_this();
  auto& s = *impl_;
  if (!s.in) co_return;
  boost::system::error_code ec;
  if (!bytes.empty())
    co_await asio::async_write(*s.in, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (s.in) {
    boost::system::error_code ignored;
    s.in->close(ignored);
    s.in.reset();
  }
  if (ec == asio::error::operation_aborted) throw CancelledError();
  if (ec) throw OsError(ec.value(), "write");
}

Task<void> Child::write_stdin_some(std::string bytes) {
  auto self = shared_from_this();
  auto& s = *impl_;
  if (!s.in) throw OsError(EBADF, "write");
  boost::system::error_code ec;
  if (!bytes.empty())
    co_await asio::async_write(*s.in, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) close_stdin();
  if (ec == asio::error::operation_aborted) throw CancelledError();
  if (ec) throw OsError(ec.value(), "write");
}

void Child::close_stdin() noexcept {
  auto& s = *impl_;
  if (!s.in) return;
  boost::system::error_code ignored;
  s.in->close(ignored);
  s.in.reset();
}

Task<void> Child::read_stdout(Sink sink, std::size_t piece) { return read_pipe(0, std::move(sink), piece); }
Task<void> Child::read_stderr(Sink sink, std::size_t piece) { return read_pipe(1, std::move(sink), piece); }

Task<void> Child::read_pipe(int which, Sink sink, std::size_t piece) {
  auto self = shared_from_this();
  auto& s = *impl_;
  auto& p = s.pipes[which];
  if (!p.fd) co_return;
  // The reader keeps reading after a cancel of its task: the pipe ends at end of stream or when the child's
  // stop drains and closes it, so no output written before then is lost.
  bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  p.reading = true;
  std::string buf(std::max<std::size_t>(piece, 1), '\0');
  std::exception_ptr error;
  while (p.fd) {
    if (p.finishing) {
      s.drain(p, sink, buf.size());
      break;
    }
    auto [ec, n] = co_await p.fd->async_read_some(
        asio::buffer(buf),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    if (n > 0 && sink) {
      try {  // a plain call, no await
        sink(std::string_view(buf.data(), n));
      } catch (...) {
        error = std::current_exception();
        break;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted && p.finishing) continue;
    if (ec) {
      error = std::make_exception_ptr(OsError(ec.value(), "read"));
      break;
    }
  }
  p.reading = false;
  s.close_out(p);
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  if (error) std::rethrow_exception(error);
}

bool Child::settled() const {
  impl_->poll_exit();
  return impl_->status && impl_->pipes[0].ended() && impl_->pipes[1].ended();
}

Task<void> Child::wait_settled() {
  auto self = shared_from_this();
  co_await wait();
  while (!(impl_->pipes[0].ended() && impl_->pipes[1].ended())) co_await impl_->changed.wait();
}

Task<Child::OutputEnd> Child::finish_output(std::int64_t linger_ms) {
  auto self = shared_from_this();
  auto& s = *impl_;
  co_await wait();
  auto ended = [&s] { return s.pipes[0].ended() && s.pipes[1].ended(); };
  if (!ended() && linger_ms > 0) {
    try {
      co_await with_timeout_void(linger_ms, [self]() -> Task<void> { co_await self->wait_settled(); });
    } catch (const TimeoutError&) {
      // ignored: a pipe still held open is let go below
    }
  }
  OutputEnd out;
  if (ended()) co_return out;
  out.held = true;
  std::vector<ino_t> inodes;
  for (const auto& p : s.pipes)
    if (p.fd) inodes.push_back(p.inode);
  out.holder = pipe_holder(s.pid, inodes);
  s.end_outputs(true);
  while (s.pipes[0].reading || s.pipes[1].reading) co_await s.changed.wait();
  co_return out;
}

Task<void> Child::stop(std::int64_t grace_ms) {
  auto self = shared_from_this();
  auto& s = *impl_;
  if (!settled() && !s.reaped) {
    // The child itself too, in case it left its group.
    kill(SIGTERM);
    kill_group(SIGTERM);
    bool in_time = true;
    try {
      co_await with_timeout_void(grace_ms, [self]() -> Task<void> { co_await self->wait_settled(); });
    } catch (const TimeoutError&) {
      in_time = false;
    }
    if (!in_time) {
      kill(SIGKILL);
      kill_group(SIGKILL);
      co_await wait();
    }
  }
  close_pipes();
  // Readers finish their drain on their next resumption.
  while (s.pipes[0].reading || s.pipes[1].reading) co_await s.changed.wait();
}

void Child::close_pipes() noexcept {
  auto& s = *impl_;
  if (s.in) {
    boost::system::error_code ignored;
    s.in->close(ignored);
    s.in.reset();
  }
  s.end_outputs(false);
}

Task<void> stop_every_child(std::int64_t grace_ms) {
  // Whether a child still runs; a handle that went meanwhile is gone from the set and not looked at.
  auto running = [] {
    std::vector<Child::Impl*> out;
    for (Child::Impl* s : children_with_handles())
      if (!s->reaped && !s->poll_exit()) out.push_back(s);
    return out;
  };
  auto signal_all = [&](int signal) {
    for (Child::Impl* s : running()) {
      signal_command(*s, signal, false);  // the command itself too, in case it left its group
      signal_command(*s, signal, true);
    }
  };
  const auto started = std::chrono::steady_clock::now();
  // A supervisor passes the SIGTERM on to its command, its group and everything the command left, and
  // ends them all with SIGKILL when its grace has passed; an unsupervised child gets it here.
  for (Child::Impl* s : running())
    if (!s->supervised) {
      ::kill(s->group, SIGTERM);
      ::kill(-s->group, SIGTERM);
    }
  for (const auto& [pid, fd] : supervisors_left()) send_signal_through(fd, SIGTERM);
  const auto deadline = started + std::chrono::milliseconds(grace_ms);
  while (!running().empty() && std::chrono::steady_clock::now() < deadline) co_await sleep_ms(20);
  if (!running().empty()) {
    signal_all(SIGKILL);
    // A SIGKILLed command ends at once.
    for (int tries = 0; tries < 50 && !running().empty(); ++tries) co_await sleep_ms(20);
  }
  const auto supervisors_deadline = started + std::chrono::milliseconds(kSupervisorStopMs);
  while (!supervisors_left().empty() && std::chrono::steady_clock::now() < supervisors_deadline)
    co_await sleep_ms(20);
}

void Child::reap() noexcept {
  auto& s = *impl_;
  if (s.reaped) return;
  if (!s.poll_exit()) return;
  s.reaped = true;
  if (s.report) {
    boost::system::error_code ec;
    s.report->close(ec);
    s.report.reset();
  }
  // A supervisor that watches what its command left is kept and collected when it ends.
  if (s.supervised && !has_exited(s.pid)) {
    keep_supervisor(s.pid, *s.pidfd);
    s.pidfd.reset();
    return;
  }
  int ignored;
  while (::waitpid(s.pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (s.pidfd) {
    boost::system::error_code ec;
    s.pidfd->close(ec);
    s.pidfd.reset();
  }
}

}  // namespace platform::process
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
