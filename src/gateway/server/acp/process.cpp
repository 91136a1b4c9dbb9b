// The backend process of an ACP run as a child of the gateway's process manager: started from the launch
// plan, registered with its live output while it runs, and turned into the run's outcome when it ends.

#include "platform/process/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <utility>

#include "acp/execute.hpp"
#include "acp/launch.hpp"
#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "oauth/codex/credentials.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace gateway::server {

namespace {

// The run lock of an ACP run: acp_runs/<hex of the run id>.lock beside the ACP state file, held by the
// gateway process that runs the run's backend for as long as the backend runs. The system ends a process's
// locks when it dies, so a run recorded running whose lock is free has no backend any more. The id is
// written in hex so that any id makes one file name.
std::string acp_run_lock_path(const std::string& home, const std::string& run_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char c : run_id.substr(0, 100)) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 15]);
  }
  if (run_id.size() > 100) name += "-" + std::to_string(std::hash<std::string>{}(run_id));
  return (std::filesystem::path(acp::acp_state_path(home)).parent_path() / "acp_runs" / (name + ".lock"))
      .string();
}

// The run locks' folder, beneath the checked folders of the home's state folder (made 0700 there, never
// through a link planted meanwhile); none for a lock path outside a state folder.
std::optional<trelmont::fsx::PrivateFolder> run_lock_folder(const std::string& lock_path) {
  return trelmont::fsx::open_state_folder(trelmont::pathx::dirname(lock_path),
                                          trelmont::fsx::LooseFolder::SetBack);
}

// A lock is this user's alone (0600), opened beneath its checked folder.
platform::Task<trelmont::fsx::LockedFile> acquire_acp_run_lock(std::string path) {
  auto folder = co_await platform::run_blocking([path] { return run_lock_folder(path); });
  const trelmont::fsx::LockOptions options{.wait_ms = 0, .mode = 0600};
  if (folder)
    co_return co_await trelmont::fsx::LockedFile::acquire_beneath(
        std::move(*folder), std::string(trelmont::pathx::basename(path)), options);
  co_await platform::run_blocking_void([path] {
    try {
      trelmont::fsx::make_directory_blocking(trelmont::pathx::dirname(path), true, true);
    } catch (const platform::OsError&) {
      // ignored: the lock's own open names what is missing.
    }
  });
  co_return co_await trelmont::fsx::LockedFile::acquire(path, options);
}

// Whether the locked file is a regular file of this user that no one else may write: only such a record is
// believed.
bool own_record(const trelmont::fsx::LockedFile& lock) {
  struct stat st{};
  return ::fstat(lock.file().fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes the lock file while it is still held, then lets the lock go.
platform::Task<void> drop_acp_run_lock(trelmont::fsx::LockedFile lock) {
  std::string path = lock.path();
  co_await platform::run_blocking_void([path] {
    try {
      if (auto folder = run_lock_folder(path)) {
        folder->remove(std::string(trelmont::pathx::basename(path)));
        return;
      }
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      // NOLINTNEXTLINE(bugprone-empty-catch): a lock left behind is taken again by the next run
    } catch (const std::exception&) {
    }
  });
  lock.release();
}

constexpr std::string_view kAcpRunInterrupted =
    "ACP run interrupted: the gateway running its backend ended before the backend did";

}  // namespace

platform::Task<void> AcpHttp::settle_interrupted_acp_runs() {
  for (const auto& run : gateway_.acp_runtime().list_runs()) {
    if (run.status != "running" && run.status != "cancelling") continue;
    if (active_acp_processes_.contains(run.id)) continue;
    std::optional<trelmont::fsx::LockedFile> lock;
    try {
      lock.emplace(co_await acquire_acp_run_lock(acp_run_lock_path(gateway_.acp_runtime().home(), run.id)));
    } catch (const trelmont::fsx::LockBusy&) {
      continue;  // another gateway runs its backend
    }
    // The backend's processes, as the dead gateway recorded them, end before the run is settled: the backend
    // died with its gateway, but what it started did not. Only processes that carry the recorded marker are
    // signalled, so a record naming another group harms nothing.
    std::optional<acp::BackendGroup> group;
    try {
      if (own_record(*lock))
        group =
            acp::parse_backend_group_record(co_await lock->read_text(trelmont::fsx::bounds::kJobFileBytes));
      // NOLINTNEXTLINE(bugprone-empty-catch): a lock that cannot be read records no group
    } catch (const std::exception&) {
    }
    if (group && !group->marker.empty())
      co_await platform::run_blocking_void(
          [marker = group->marker] { platform::process::end_marked_processes({marker}, 5000); });
    const std::string error(kAcpRunInterrupted);
    const std::int32_t at = protocol::low32(gateway_.now_ms());
    co_await finalize_acp_session_after_run(run.session_id, "failed", at, error);
    co_await gateway_.acp_runtime().finish_run(run.id, "failed", at, std::nullopt, error);
    co_await gateway_.logger().warn("ACP run " + run.id + " settled as failed: " + error);
    co_await drop_acp_run_lock(std::move(*lock));
  }
}

void AcpHttp::kill_backend_groups() const {
  for (const auto& [run_id, process] : active_acp_processes_) process.kill_group(SIGKILL);
}

void AcpHttp::register_active_acp_run(const std::string& run_id, internal::spawn::Process process,
                                      std::shared_ptr<internal::spawn::Buffer> stdout_buffer,
                                      std::shared_ptr<internal::spawn::Buffer> stderr_buffer) {
  active_acp_processes_.insert_or_assign(run_id, std::move(process));
  active_acp_outputs_.insert_or_assign(run_id,
                                       AcpLiveOutput{std::move(stdout_buffer), std::move(stderr_buffer)});
}

void AcpHttp::clear_active_acp_run(const std::string& run_id) {
  active_acp_processes_.erase(run_id);
  active_acp_outputs_.erase(run_id);
}

void AcpHttp::mark_acp_run_cancel_requested(const std::string& run_id) {
  acp_cancel_requests_[run_id] = true;
}

bool AcpHttp::consume_acp_run_cancel_requested(const std::string& run_id) {
  return acp_cancel_requests_.erase(run_id) > 0;
}

platform::Task<std::variant<AcpProcessOutcome, std::string>> AcpHttp::execute_managed_acp_process(
    std::string run_id, acp::AcpLaunchPlan plan, acp::AcpRunRequest request) {
  // The credentials are looked at on every call, whatever the backend; only the plain "codex" program needs
  // them here, a path or another program brings its own.
  const bool credentials =
      co_await oauth::codex::credentials_exist_for_workspace_root(oauth::codex::get_home());
  if (plan.backend == "codex" && plan.command == "codex" && !credentials)
    co_return std::string(acp::kCodexCredentialsMissing);

  auto prepared = acp::prepare_launch_command(plan, request);
  if (auto* error = std::get_if<acp::LaunchError>(&prepared)) co_return error->text;
  auto command = std::get<acp::LaunchCommand>(std::move(prepared));

  // Capped per stream, so the live view, the result and the stored session hold at most the cap each.
  auto stdout_buffer = internal::spawn::Buffer::create(output_cap_bytes_);
  auto stderr_buffer = internal::spawn::Buffer::create(output_cap_bytes_);
  internal::spawn::SpawnOptions options;
  options.stdout = stdout_buffer;
  options.stderr = stderr_buffer;
  options.cwd = plan.cwd;
  // A backend ends with the gateway, a killed one included (as every child does), so no backend runs on for
  // a run nobody watches.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : command.env) env.insert_or_assign(name, value);
  // Every process of the backend carries the run's marker, by which the next gateway finds what a killed
  // one left running.
  const auto marker = platform::process::new_work_marker();
  env.insert_or_assign(std::string(platform::process::kWorkMarkerVariable), marker);
  options.env = std::move(env);

  // Held while the backend runs, so that a later gateway start can tell a live run from one whose gateway
  // died.
  std::optional<trelmont::fsx::LockedFile> run_lock;
  try {
    run_lock.emplace(co_await acquire_acp_run_lock(acp_run_lock_path(gateway_.acp_runtime().home(), run_id)));
  } catch (const trelmont::fsx::LockBusy& busy) {
    co_return "Failed to start ACP backend: " + busy.text();
  }

  std::optional<internal::spawn::Process> process;
  std::string start_failure;
  if (auto failed = co_await platform::failure_of(
          process_manager_->spawn(command.command, command.args, std::move(options)), process))
    start_failure = platform::error_text(failed);
  if (!process) {
    co_await drop_acp_run_lock(std::move(*run_lock));
    co_return "Failed to start ACP backend: " + start_failure;
  }

  // The backend leads a process group of its own: recorded in the run lock, where the next gateway finds it
  // if this one dies before the backend's group has ended.
  const auto pgid = process->system_pid();
  std::string unrecorded;
  if (auto failed = co_await platform::failure_of([&]() -> platform::Task<void> {
        if (pgid <= 0) throw platform::Failure("the backend has no process id");
        co_await run_lock->replace(
            acp::backend_group_record({pgid, platform::process::start_time_of(pgid).value_or(0), marker}));
      }))
    unrecorded = platform::error_text(failed);
  if (!unrecorded.empty())
    co_await gateway_.logger().warn("Could not record the process group of ACP run " + run_id + ": " +
                                    unrecorded);
  register_active_acp_run(run_id, *process, stdout_buffer, stderr_buffer);
  std::int32_t exit_status = 0;
  // Caught by hand: the backend's group is ended and the run lock dropped on a cancel too.
  std::exception_ptr wait_failure;
  try {
    exit_status = co_await process->wait();
  } catch (...) {
    wait_failure = std::current_exception();
  }
  // The backend's group goes with it, whether it ended or is given up on (a gateway that stops): nothing
  // the backend started runs on unwatched.
  process->kill_group(SIGKILL);
  clear_active_acp_run(run_id);
  co_await drop_acp_run_lock(std::move(*run_lock));
  if (wait_failure) {
    // No outcome is built; the flag of a cancel that came in goes with the run.
    consume_acp_run_cancel_requested(run_id);
    std::rethrow_exception(wait_failure);
  }
  std::string stdout_text = stdout_buffer->to_string();
  std::string stderr_text = stderr_buffer->to_string();
  const bool cancelled = consume_acp_run_cancel_requested(run_id);
  co_return acp_process_outcome(plan, command.command, command.args, cancelled, exit_status, stdout_text,
                                stderr_text);
}

}  // namespace gateway::server
