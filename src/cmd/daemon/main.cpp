// The daemon command: options, the model check, and the foreground or the detached start.

#include "cmd/main/main.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/daemon/daemon.hpp"
#include "internal/httpx/server.hpp"
#include "model/loader.hpp"
#include "platform/failure_is.hpp"
#include "platform/http/client.hpp"
#include "platform/parse_int.hpp"
#include "platform/process/process.hpp"
#include "platform/text/shown.hpp"
#include "platform/text/utf.hpp"
#include "scrivel/http/daemon.hpp"
#include "scrivel/journal/acquire_lock.hpp"
#include "trelmont/errno/errno.hpp"
#include "trelmont/fsx/file.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/os/scrub.hpp"
#include "trelmont/ostrane/layout.hpp"
#include "trelmont/pathx/pathx.hpp"

// Lambda coroutines here capture only while the runtime call that runs them owns them (with_timeout).
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace cmd::daemon {

namespace json = platform::json;
using scrivel::Daemon;
using scrivel::DaemonInfo;
using scrivel::logger;
using scrivel::tarnwick_daemon_info_path;

namespace {

struct Options {
  std::int32_t port = 8090;
  std::string serve;
  bool detach = false;
  bool stop = false;
  std::optional<std::string> exec_path;
};

std::string absolute(const std::string& path) {
  if (trelmont::pathx::is_absolute(path)) return path;
  return trelmont::pathx::join(trelmont::os::cwd(), path);
}

const std::string& usage() {
  // The daemon's record sits in the product folder under the serving folder (tarnwick_daemon_info_path).
  static const std::string text =
      "Usage: tarnwick daemon [options] [<exec-path>]\n"
      "\n"
      "Runs the coding daemon for the serving folder: its web page, its sessions and their journals.\n"
      "\n"
      "Options:\n"
      "  -p, --port <port>   Port to listen on (default: 8090; 0 picks a free one)\n"
      "  -s, --serve <dir>   Folder to serve and keep the daemon's state in (default: current)\n"
      "  -d, --detach        Start the daemon in the background and return once it answers\n"
      "  --stop              Stop the daemon that serves the folder, saying which one stopped\n"
      "  <exec-path>         The tarnwick executable its sessions run (default: this one)\n"
      "\n"
      "A detached daemon is stopped with `tarnwick daemon --stop`, or with `kill <pid>` (its PID is printed\n"
      "at the start, and is the \"pid\" of\n"
      "<serve>/" +
      trelmont::ostrane::product_display_artifact("tarnwick", "daemon.json") + ").";
  return text;
}

Options parse_options(cmd::main::argument::Args args) {
  (void)cmd::main::argument::check_options(
      args, "tarnwick daemon", usage(),
      {{"--port", true, "-p"}, {"--serve", true, "-s"}, {"--detach", false, "-d"}, {"--stop", false}});
  Options options;
  options.serve = trelmont::os::cwd();
  std::size_t i = 0;
  while (args.size() - i >= 2) {
    const auto& arg = args[i];
    if (arg == "-p" || arg == "--port") {
      try {
        options.port = platform::parse_int32(args[i + 1]);
      } catch (const platform::IntParseError& e) {
        const bool range = e.text().find("range") != std::string::npos;
        throw cmd::main::argument::InvalidArgument(
            "Invalid port " + arg + " " + args[i + 1] +
            " for tarnwick daemon: " + (range ? "the number is out of range" : "expected a whole number"));
      }
      i += 2;
    } else if (arg == "-s" || arg == "--serve") {
      options.serve = absolute(args[i + 1]);
      i += 2;
    } else if (arg == "-d" || arg == "--detach") {
      options.detach = true;
      ++i;
    } else if (arg == "--stop") {
      options.stop = true;
      ++i;
    } else {
      options.exec_path = absolute(arg);
      ++i;
    }
  }
  if (i < args.size()) {
    if (args[i] == "-d" || args[i] == "--detach")
      options.detach = true;
    else if (args[i] == "--stop")
      options.stop = true;
    else
      options.exec_path = absolute(args[i]);
  }
  return options;
}

// No model resolves for the serving directory.
class NoModel : public platform::PlatformError {
 public:
  NoModel() : PlatformError("no model configured") {}
};

// The daemon that holds daemon.json of `home` now, once its record names it: pid and port. None when nobody
// holds it; a failure while its record is not written yet.
platform::Task<std::optional<DaemonInfo>> current_holder(std::string home) {
  co_return co_await scrivel::running_daemon(std::move(home), 2000);
}

platform::Task<bool> answers_health(std::int32_t port) {
  try {
    co_return co_await platform::with_timeout<bool>(5000, [port]() -> platform::Task<bool> {
      auto response = co_await platform::http::fetch(
          platform::http::Method::Get, "http://127.0.0.1:" + std::to_string(port) + "/v1/health");
      co_await response.text();
      co_return response.status() == 200;
    });
  } catch (const platform::TimeoutError&) {
    co_return false;
  }
}

// A failure of a look at the running daemon's record that no wait ends: a record that keeps bytes that do
// not parse, one refused unread (past its bound, no regular file), a daemon folder that is not used.
bool lasting_failure(const std::exception_ptr& failure) {
  if (platform::failure_is<scrivel::UnreadableDaemonRecord>(failure) ||
      platform::failure_is<scrivel::DaemonFolderRefused>(failure))
    return true;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return trelmont::fsx::bounds::refusal_reason(e).has_value();
  } catch (...) {
    return false;  // a failure of no known kind is waited out
  }
}

// How long a process a detached start started is given to end on SIGTERM before SIGKILL: past the bound a
// daemon takes to end on a signal.
constexpr std::int64_t kStartedEndWaitMs = 15000;

// Stops the daemon a detached start started, `started` as it started at `started_at`, through a descriptor of
// that process (a number freed and taken again meanwhile is never signalled), and waits until it has ended:
// once the start returns, nothing it started runs on, to take the lock later with nobody knowing it.
platform::Task<void> stop_started(pid_t started, std::optional<std::int64_t> started_at) {
  if (!started_at) co_return;
  trelmont::fsx::File pidfd(platform::process::open_process_descriptor(started));
  if (!pidfd.is_open()) co_return;
  auto runs = [&] { return platform::process::start_time_of(started) == started_at; };
  for (const int signal : {SIGTERM, SIGKILL}) {
    if (!runs()) co_return;
    (void)platform::process::send_signal_through(pidfd.fd(), signal);
    for (std::int64_t waited = 0; waited < kStartedEndWaitMs && runs(); waited += 50)
      co_await platform::sleep_ms(50);
  }
}

// The line of a start that finds the daemon of the folder `serve` running: it names that daemon.
std::string already_running(const std::string& serve, const std::optional<DaemonInfo>& holder) {
  const std::string where =
      holder ? " on port " + std::to_string(holder->port) + " (PID " + std::to_string(holder->pid) + ")" : "";
  return "Another tarnwick daemon is already running for " + serve + where +
         "; stop it first, or serve another folder with --serve";
}

// Refuses a port that is held before a daemon is started to listen on it: the detached daemon's own
// refusal would go to /dev/null, unseen. Port 0 (a free one) is never held. A port the folder's own daemon
// listens on is told as that daemon, with its PID, not as another program's.
platform::Task<void> refuse_held_port(std::string home, std::int32_t port) {
  if (port == 0) co_return;
  std::exception_ptr held;
  try {
    internal::httpx::Server probe("127.0.0.1", port);
    probe.close();
  } catch (const platform::OsError&) {
    held = cmd::main::port_in_use_or(std::current_exception(), port);
  }
  if (!held) co_return;
  std::optional<DaemonInfo> holder;
  // A record that cannot be read names no daemon: the port is then told as another program's.
  (void)co_await platform::failure_of(
      [&]() -> platform::Task<void> { holder = co_await current_holder(home); });
  if (holder && holder->port == port) throw cmd::main::CommandFailed(already_running(home, holder));
  std::rethrow_exception(held);
}

}  // namespace

std::string tarnwick_daemon_home_for_serve(const std::optional<std::string>& serve) {
  if (serve) return *serve;
  return trelmont::os::home();
}

// This executable's path, which the daemon's sessions run and a detached daemon is started from. It is read
// from /proc/self/exe: where no /proc shows this process, the one line says so, before anything starts.
std::string own_executable() {
  try {
    return trelmont::os::executable();
  } catch (const std::exception& e) {
    throw cmd::main::CommandFailed(
        "The tarnwick daemon needs /proc, which is not mounted here, to find its own executable "
        "(/proc/self/exe: " +
        platform::error_text(e) + "); give the tarnwick executable's path as <exec-path>");
  }
}

// Stops the daemon that serves `serve`: the holder of its daemon.json's lock, known from the lock itself (so
// a daemon whose record was overwritten, or is too large to read, is still found; a record of a dead daemon
// names nobody), with SIGTERM through a descriptor of that process taken while it still holds the lock (so
// no number freed meanwhile is signalled), then waits until it has let go. Says which daemon stopped, or
// that none ran.
platform::Task<void> stop(std::string serve) {
  constexpr std::int64_t kStopWaitMs = 30000;
  auto holder = co_await scrivel::daemon_lock_holder(serve);
  trelmont::fsx::File pidfd;
  if (holder && holder->pid > 0)
    pidfd = trelmont::fsx::File(platform::process::open_process_descriptor(holder->pid));
  // The lock's owner once more, now that the descriptor holds the process.
  if (holder && pidfd.is_open()) {
    auto again = co_await scrivel::daemon_lock_holder(serve);
    if (!again || again->pid != holder->pid) holder.reset();
  }
  if (!holder) {
    platform::terminal::say(stdout, "No tarnwick daemon runs for " + serve + ".");
    co_return;
  }
  const std::string record = tarnwick_daemon_info_path(serve);
  if (holder->pid <= 0)
    throw cmd::main::CommandFailed("The tarnwick daemon for " + serve + " cannot be stopped from here: " +
                                   record + " is locked by a process outside this one's process namespace");
  const int error = pidfd.is_open() ? platform::process::send_signal_through(pidfd.fd(), SIGTERM)
                                    : platform::process::send_signal(holder->pid, SIGTERM);
  if (error != 0 && error != ESRCH)
    throw cmd::main::CommandFailed("The tarnwick daemon with PID " + std::to_string(holder->pid) + " for " +
                                   serve + " could not be stopped: " + trelmont::errno_::Errno(error).text());
  bool gone = false;
  for (std::int64_t waited = 0; waited < kStopWaitMs && !gone; waited += 100) {
    auto now = co_await scrivel::daemon_lock_holder(serve);
    gone = !now || now->pid != holder->pid;
    if (!gone) co_await platform::sleep_ms(100);
  }
  if (!gone)
    throw cmd::main::CommandFailed("The tarnwick daemon with PID " + std::to_string(holder->pid) + " for " +
                                   serve + " did not stop within " + std::to_string(kStopWaitMs / 1000) +
                                   " s");
  if (holder->info)
    platform::terminal::say(stdout, "Stopped the tarnwick daemon with PID " + std::to_string(holder->pid) +
                                        " (port " + std::to_string(holder->info->port) + ") for " + serve +
                                        ".");
  else
    platform::terminal::say(stdout, "Stopped the tarnwick daemon with PID " + std::to_string(holder->pid) +
                                        " for " + serve + ", found by the lock on " + record +
                                        ", which is no daemon record (" + holder->fault + ").");
}

platform::Task<std::int32_t> detach(std::optional<std::string> exec_path, std::optional<std::int32_t> port,
                                    std::optional<std::string> serve) {
  const std::string home = tarnwick_daemon_home_for_serve(serve);
  std::string program = own_executable();
  std::vector<std::string> argv{program, "daemon"};
  if (port) argv.insert(argv.end(), {"--port", std::to_string(*port)});
  if (serve) argv.insert(argv.end(), {"--serve", *serve});
  if (exec_path) argv.push_back(*exec_path);
  co_await refuse_held_port(home, port.value_or(0));
  const pid_t started =
      platform::process::start_detached(platform::process::Outlives::DetachedDaemon, program, argv);
  // The started daemon by its pid and start time, which name it for good.
  const auto started_at = platform::process::start_time_of(started);
  std::int32_t pid = 0;
  bool timed_out = false;
  bool ended = false;
  // The daemon of this version or a newer one that already serves the folder, when one does.
  std::optional<DaemonInfo> serving;
  std::string last_failure;
  std::exception_ptr lasting;
  try {
    co_await platform::with_timeout_void(60000, [&]() -> platform::Task<void> {
      for (;;) {
        bool up = false;
        if (auto failure = co_await platform::failure_of([&]() -> platform::Task<void> {
              if (auto holder = co_await current_holder(home)) {
                if (co_await answers_health(holder->port)) {
                  pid = holder->pid;
                  up = true;
                  // Another daemon of this version or a newer one serves: the one started here would
                  // only say so and end, or, were that one to stop first, take the lock in its place.
                  if (holder->pid != started && holder->version >= internal::buildinfo::version())
                    serving = holder;
                }
              } else if (!started_at || platform::process::start_time_of(started) != started_at) {
                // Nobody holds daemon.json and the started daemon is gone: it failed.
                ended = true;
              }
            })) {
          // Until the new daemon has written its record, reading it fails: that is the wait, not an error.
          // The last such failure is told only when the wait ends without a daemon. A running daemon's
          // record that does not parse or is refused unread (past its bound, no regular file), or a daemon
          // folder that is not used, ends the wait at once with the line the foreground gives: the new
          // daemon cannot start beside it, and no wait changes that.
          if (lasting_failure(failure)) {
            lasting = failure;
            co_return;
          }
          last_failure = platform::error_text(failure);
          co_await platform::sleep_ms(500);
        } else if (up || ended) {
          co_return;
        } else {
          co_await platform::sleep_ms(50);
        }
      }
    });
  } catch (const platform::TimeoutError&) {
    timed_out = true;
  }
  // A start that fails, or finds another daemon serving, leaves nothing running: the daemon it started,
  // which has not answered (it may still wait for the lock, and would take it once the running daemon
  // stops), is stopped.
  if (lasting || timed_out || serving) co_await stop_started(started, started_at);
  if (lasting) std::rethrow_exception(lasting);
  // Refused as a start on the port that daemon listens on is: it started nothing that runs.
  if (serving) throw cmd::main::CommandFailed(already_running(home, serving));
  if (timed_out) {
    co_await logger().error("Timeout waiting for daemon to start." +
                            (last_failure.empty() ? std::string() : " Last failure: " + last_failure));
    throw platform::TimeoutError();
  }
  if (ended) {
    // Most often the port, taken since it was looked at.
    co_await refuse_held_port(home, port.value_or(0));
    throw cmd::main::CommandFailed(
        "The detached tarnwick daemon (PID " + std::to_string(started) +
        ") ended before it answered; `tarnwick daemon` without --detach shows why");
  }
  co_return pid;
}

platform::Task<void> start(cmd::main::argument::Args args) {
  auto options = parse_options(args);
  // A daemon folder a clone planted (a link, another user's folder) stops the start before anything is
  // read, made or started, the detached one's too.
  co_await scrivel::check_daemon_folder(options.serve);
  if (options.stop) {
    co_await stop(options.serve);
    co_return;
  }
  auto model = co_await model::load(options.serve, options.serve, std::nullopt);
  if (!model) throw NoModel();
  if (options.detach) {
    auto pid = co_await detach(options.exec_path, options.port, options.serve);
    co_await logger().info("Detached tarnwick daemon with PID " + std::to_string(pid) + ".");
    co_return;
  }
  // Credentials leave the environment before anything starts: shell children inherit none, and no other
  // process of the user reads them from /proc/<pid>/environ. The daemon's own reads still see them.
  trelmont::os::seal_credentials();
  auto exec_path = options.exec_path ? *options.exec_path : own_executable();
  std::optional<std::unique_ptr<Daemon>> created;
  if (auto failure = co_await platform::failure_of(
          Daemon::create(exec_path, options.port, options.serve, options.serve, options.serve), created))
    std::rethrow_exception(cmd::main::port_in_use_or(failure, options.port));
  std::unique_ptr<Daemon> daemon = std::move(*created);
  if (!daemon) {
    // The home's daemon.json is held: name the daemon that holds it, so the user can reach or stop it.
    std::optional<DaemonInfo> holder;
    try {  // caught by hand: only a platform::Error is passed over
      holder = co_await current_holder(options.serve);
    } catch (const platform::Error&) {
      if (platform::is_cancellation(std::current_exception())) throw;
    }
    throw cmd::main::CommandFailed(already_running(options.serve, holder));
  }
  // A daemon that a signal ended (its log says so) exits 128 + the signal, after its children's stop.
  if (auto signal = co_await daemon->serve())
    co_await cmd::main::exit_for_signal(std::nullopt, "DaemonEndedBySignal", *signal);
}

}  // namespace cmd::daemon
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
