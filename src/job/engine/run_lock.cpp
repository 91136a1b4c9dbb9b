#include "job/engine/run_lock.hpp"

#include <set>
#include <utility>

#include "job/store/io.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

RunLockBusy::RunLockBusy(std::string run_id, std::optional<std::int32_t> owner)
    : run_id_(std::move(run_id)), owner_(owner) {}

std::string RunLockBusy::text() const {
  return "Job run " + run_id_ + " is already being executed by " +
         (owner_ ? "process " + std::to_string(*owner_) : std::string("another process"));
}

std::string run_lock_file(const SystemStore& store, std::string_view run_id) {
  return trelmont::pathx::join(store.run_dir(run_id), ".run.lock");
}

Task<trelmont::fsx::LockedFile> acquire_run_lock(const SystemStore& store, std::string run_id) {
  std::string path = run_lock_file(store, run_id);
  co_await store_io::make_directories_quietly({store.run_dir(run_id)});
  try {
    co_return co_await trelmont::fsx::LockedFile::acquire(path, {.wait_ms = 0, .mode = 0644});
  } catch (const trelmont::fsx::LockBusy& busy) {
    throw RunLockBusy(std::move(run_id), busy.owner());
  }
}

std::string run_lock_owner_run(const SystemStore& store, std::string_view run_id) {
  std::string current(run_id);
  std::set<std::string> seen{current};
  for (;;) {
    std::optional<JobRun> run = store.get_run(current);
    if (!run || !run->parent_run_id || !store.get_run(*run->parent_run_id)) return current;
    if (!seen.insert(*run->parent_run_id).second) return current;  // a loop of parents: stop where it closes
    current = *run->parent_run_id;
  }
}

}  // namespace job
