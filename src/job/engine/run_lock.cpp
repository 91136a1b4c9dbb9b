/*
 * Keeps a run's lock in two layers: the file lock that other processes meet, and a count by path
 * that tells this process what it holds or is taking. acquire_run_lock raises the count, tries the
 * file and takes the count back on failure; on success a RunLock owns both until its destructor.
 */
#include "job/engine/run_lock.hpp"

#include <map>
#include <utility>

#include "job/store/io.hpp"
#include "trelmont/pathx/pathx.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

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

namespace {

// The run locks this process holds or is taking, by path, with the number of tasks at each.
std::map<std::string, int>& held_run_locks() {
  static auto* held =
      new std::map<std::string, int>;  // NOLINT(cppcoreguidelines-owning-memory): process-wide
  return *held;
}

// Erases the entry at zero, since run_lock_held_here only asks whether the path is present: with
// two tasks the count goes 2, 1, gone.
void let_go(const std::string& path) {
  auto& held = held_run_locks();
  auto it = held.find(path);
  if (it != held.end() && --it->second <= 0) held.erase(it);
}

}  // namespace

RunLock::RunLock(trelmont::fsx::LockedFile file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

RunLock::RunLock(RunLock&& other) noexcept : file_(std::move(other.file_)), path_(std::move(other.path_)) {
  // A moved-from string has unspecified contents; clearing it keeps the count from being lowered
  // twice.
  other.path_.clear();
}

RunLock::~RunLock() {
  // The file goes first, so the path is never reported free while its lock is still held.
  file_.release();
  if (!path_.empty()) let_go(path_);
}

Task<RunLock> acquire_run_lock(const SystemStore& store, std::string run_id) {
  std::string path = run_lock_file(store, run_id);
  co_await store_io::make_directories_quietly({store.run_dir(run_id)});
  // Counted before the wait below, so a task still queueing already shows as taking the lock.
  ++held_run_locks()[path];
  std::optional<trelmont::fsx::LockedFile> file;
  std::optional<std::int32_t> busy_owner;
  bool busy = false;
  try {
    file.emplace(co_await trelmont::fsx::LockedFile::acquire(path, {.wait_ms = 0, .mode = 0644}));
  } catch (const trelmont::fsx::LockBusy& refused) {
    busy = true;
    busy_owner = refused.owner();
  } catch (...) {
    let_go(path);
    throw;
  }
  if (busy) {
    let_go(path);
    throw RunLockBusy(std::move(run_id), busy_owner);
  }
  co_return RunLock(std::move(*file), std::move(path));
}

bool run_lock_held_here(const SystemStore& store, std::string_view run_id) {
  return held_run_locks().contains(run_lock_file(store, run_id));
}

std::string run_lock_owner_run(const SystemStore& store, std::string_view run_id) {
  return store.root_run_of(run_id).run_id;
}

}  // namespace job
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
