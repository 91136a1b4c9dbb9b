#pragma once
// The run lock: one execution of a run at a time, across processes. The process that executes a run holds
// an fcntl lock on runs/<run id>/.run.lock (trelmont::fsx::LockedFile) for the whole execution; a second
// executor, in another process, is refused at once with RunLockBusy. Within one process a second
// execution of the same run waits for the first to let the lock go (the gateway stops the older one).
//
// The lock also tells whether a run marked Running still has an executor: the operating system ends a
// process's locks when it dies, so a Running run whose lock is free is one that nobody executes any more
// (job/engine/interrupted.hpp settles those). A child run is executed by its parent's execution, so its
// executor is told by the lock of its root run.

#include <optional>
#include <string>
#include <string_view>

#include "job/store/store.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/fsx/lock.hpp"

namespace job {

// Another process executes the run. Text: "Job run <id> is already being executed by process <pid>" (or
// "... by another process" when the system cannot name it).
class RunLockBusy : public platform::Error {
 public:
  RunLockBusy(std::string run_id, std::optional<std::int32_t> owner);
  std::string text() const override;
  const std::string& run_id() const { return run_id_; }

 private:
  std::string run_id_;
  std::optional<std::int32_t> owner_;
};

// runs/<run id>/.run.lock under the store's root; raises InvalidStoreId for an id that is not one path
// component.
std::string run_lock_file(const SystemStore& store, std::string_view run_id);

// A held run lock; this process knows it holds it (run_lock_held_here) until it goes.
class RunLock {
 public:
  RunLock(trelmont::fsx::LockedFile file, std::string path);
  RunLock(RunLock&&) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

 private:
  trelmont::fsx::LockedFile file_;
  std::string path_;  // empty once moved from
};

// Makes the run's directory when missing and takes its lock without waiting for another process (tasks of
// this process queue). Raises RunLockBusy, or platform::OsError when the file cannot be opened or locked.
platform::Task<RunLock> acquire_run_lock(const SystemStore& store, std::string run_id);
// Whether a task of this process holds (or is taking) the run's lock. Event loop only.
bool run_lock_held_here(const SystemStore& store, std::string_view run_id);

// The run whose lock tells whether `run_id` has an executor: the run itself, or for a child run its root
// ancestor (parent_run_id followed through the store's map; a parent missing from the map ends the walk).
std::string run_lock_owner_run(const SystemStore& store, std::string_view run_id);

}  // namespace job
