#include "job/store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "job/paths.hpp"
#include "job/store/io.hpp"
#include "platform/disk_full.hpp"
#include "platform/text/shown.hpp"
#include "trelmont/fsx/atomic.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/lock.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/fsx/state_file.hpp"
#include "trelmont/fsx/sys.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;
using trelmont::pathx::join;

StoreFileRefused::StoreFileRefused(const std::string& path, const std::string& load_error)
    : platform::Failure("Refusing to overwrite " + path +
                        ": the file failed to load and its records are not in memory (" + load_error + ")") {}

namespace detail {

Task<std::string> read_store_file(std::string path) {
  co_return trelmont::fsx::as_text(
      co_await trelmont::fsx::read_record_file(std::move(path), trelmont::fsx::bounds::kJobFileBytes));
}

void raise_load_failure(const std::string& message, const std::string& error_text) {
  throw platform::Failure("job::load_json_file FAILED: " + message + ": " + error_text);
}

boost::json::value parse_store_text(const std::string& text, const std::string& message) {
  try {
    return platform::json::parse(text);
  } catch (const platform::json::ParseError& e) {
    raise_load_failure(message, e.text());
  }
}

}  // namespace detail

Task<std::optional<RunsIndexFile>> try_load_runs_index_file(std::string path) {
  co_return co_await try_load_json_file<RunsIndexFile>(std::move(path));
}

// ---- paths ----

std::string SystemStore::store_lock_file() const { return join(root, ".store.lock"); }
std::string SystemStore::definitions_file() const { return join(root, "definitions.json"); }
std::string SystemStore::job_proposals_file() const { return join(root, "job_proposals.json"); }
std::string SystemStore::notification_preferences_file() const {
  return join(root, "notification_preferences.json");
}
std::string SystemStore::chat_bindings_file() const { return join(root, "chat_bindings.json"); }
std::string SystemStore::memories_file() const { return join(root, "memories.json"); }
std::string SystemStore::controller_states_file() const { return join(root, "controller_states.json"); }
std::string SystemStore::controller_iterations_file() const {
  return join(root, "controller_iterations.json");
}
std::string SystemStore::controller_lineage_file() const { return join(root, "controller_lineage.json"); }
std::string SystemStore::controller_decisions_file() const { return join(root, "controller_decisions.json"); }
std::string SystemStore::runs_dir() const { return join(root, "runs"); }
std::string SystemStore::index_dir() const { return join(root, "index"); }
std::string SystemStore::artifacts_dir() const { return join(root, "artifacts"); }
std::string SystemStore::runs_index_file() const { return join(index_dir(), "runs.json"); }
std::string SystemStore::artifacts_index_file() const { return join(index_dir(), "artifacts.json"); }

std::string SystemStore::run_dir(std::string_view run_id) const {
  check_path_component("run id", run_id);
  return join(runs_dir(), run_id);
}
std::string SystemStore::run_meta_file(std::string_view run_id) const {
  return join(run_dir(run_id), "meta.json");
}
std::string SystemStore::run_events_file(std::string_view run_id) const {
  return join(run_dir(run_id), "events.jsonl");
}
std::string SystemStore::step_dir(std::string_view run_id) const { return join(run_dir(run_id), "steps"); }
std::string SystemStore::step_meta_file(std::string_view run_id, std::string_view step_id) const {
  return join(step_dir(run_id), safe_step_file_segment(step_id) + ".json");
}

// ---- directories and the lock ----

Task<void> SystemStore::ensure_directories() {
  // One trip to the worker pool for the four, once: every locked operation and every event append starts
  // here, and a failed locked operation makes them again.
  if (directories_made_) co_return;
  co_await store_io::make_store_folders({root, runs_dir(), artifacts_dir(), index_dir()});
  directories_made_ = true;
}

Task<void> SystemStore::with_store_lock(std::function<Task<void>()> body) {
  co_await with_store_lock_waiting(lock_wait_ms, std::move(body));
}

Task<void> SystemStore::with_store_lock_waiting(std::int64_t wait_ms, std::function<Task<void>()> body) {
  co_await ensure_directories();
  try {
    auto lock =
        co_await trelmont::fsx::LockedFile::acquire(store_lock_file(), {.wait_ms = wait_ms, .mode = 0644});
    co_await body();
  } catch (...) {
    directories_made_ = false;  // a directory removed meanwhile is made again by the next operation
    throw;
  }
}

void SystemStore::check_writable(const std::string& path) const {
  if (auto it = refused_files_.find(path); it != refused_files_.end())
    throw StoreFileRefused(path, it->second);
}

// ---- saves ----

Task<void> SystemStore::save_definition(JobDefinition definition) {
  if (definition.schedule && definition.schedule->interval_minutes &&
      *definition.schedule->interval_minutes > kMaxScheduleIntervalMinutes)
    throw InvalidDefinition("Schedule interval of job " + definition.id + " is " +
                            std::to_string(*definition.schedule->interval_minutes) +
                            " minutes; the largest interval is " +
                            std::to_string(kMaxScheduleIntervalMinutes) + " minutes");
  std::string key = definition.id;
  // A definition is the user's intent: one whose save failed is not kept in memory either, so no scheduler
  // or later save acts on a definition the caller was told was refused.
  std::optional<JobDefinition> previous;
  if (const auto* stored = definitions.find(key)) previous = *stored;
  definitions.set(key, std::move(definition));
  try {
    co_await with_store_lock([&]() -> Task<void> { co_await save_definitions_unlocked(&key, nullptr); });
  } catch (...) {
    if (previous)
      definitions.set(key, std::move(*previous));
    else
      definitions.erase(key);
    throw;
  }
}

Task<void> SystemStore::save_workflow(WorkflowDefinition workflow) {
  std::string key = workflow.id;
  workflows.set(key, std::move(workflow));
  co_await with_store_lock([&]() -> Task<void> { co_await save_definitions_unlocked(nullptr, &key); });
}

Task<void> SystemStore::save_definitions_index() {
  co_await with_store_lock([this]() -> Task<void> { co_await save_definitions_index_unlocked(); });
}

Task<void> SystemStore::save_definitions_index_unlocked() {
  co_await save_definitions_unlocked(nullptr, nullptr);
}

namespace {

// One call on the worker pool: the directories (their failures show as the write's), then the record.
Task<void> write_record_file(std::vector<std::string> dirs, std::string path, std::string text) {
  co_await platform::run_blocking([&] {
    store_io::make_directories_quietly_blocking(dirs);
    trelmont::fsx::write_record_blocking(path, text, 0644);
  });
}

}  // namespace

SystemStore::RecordPlace SystemStore::record_place(const JobRun& run) const {
  std::string dir = run_dir(run.id);
  std::string steps = join(dir, "steps");
  std::string file = join(dir, "meta.json");
  return {.dirs = {std::move(dir), std::move(steps)}, .file = std::move(file)};
}

SystemStore::RecordPlace SystemStore::record_place(const JobStepRun& step) const {
  return {.dirs = {step_dir(step.run_id)}, .file = step_meta_file(step.run_id, step.step_id)};
}

template <class Record>
Task<void> SystemStore::write_record_files_unlocked(const Record& record, std::string text) {
  RecordPlace place = record_place(record);
  co_await write_record_file(std::move(place.dirs), std::move(place.file), std::move(text));
}

// The run and step saves keep the runs index's state in step with the map and the files (job/store.hpp), so
// that the index refresh needs no scan. A failure anywhere leaves files the state cannot vouch for; it is
// dropped and the next refresh scans.
struct SystemStore::RunSaveInFlight {
  SystemStore& store;
  std::string run_id;
  RunSaveInFlight(SystemStore& owner, std::string id) : store(owner), run_id(std::move(id)) {
    ++store.run_saves_in_flight_[run_id];
  }
  RunSaveInFlight(const RunSaveInFlight&) = delete;
  RunSaveInFlight& operator=(const RunSaveInFlight&) = delete;
  ~RunSaveInFlight() {
    auto it = store.run_saves_in_flight_.find(run_id);
    if (it != store.run_saves_in_flight_.end() && --it->second <= 0) store.run_saves_in_flight_.erase(it);
  }
};

template <class Record>
Task<void> SystemStore::write_record_and_note_unlocked(const Record& record, std::string text,
                                                       bool reads_back) {
  co_await write_record_files_unlocked(record, std::move(text));
  note_file_written(record, reads_back);
  co_await refresh_runs_index_unlocked(false);
}

template <class Record>
Task<bool> SystemStore::write_record_with_index(const Record& record, std::string text, RecordFollowUp& then,
                                                std::exception_ptr& then_failure) {
  bool at_once = false;
  try {
    // Noted as written first, so that an index written with the record holds its place; the same note
    // again after the write is harmless. A failure drops the state.
    bool reads_back = scan_reads_back(record, text);
    note_file_written(record, reads_back);
    RecordPlace place = record_place(record);
    at_once = co_await write_record_and_index_at_once(place.dirs, place.file, text, then, then_failure);
    if (!at_once)
      co_await with_store_lock([&]() -> Task<void> {
        co_await write_record_and_note_unlocked(record, std::move(text), reads_back);
      });
  } catch (...) {
    forget_runs_index();
    throw;
  }
  co_return at_once;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once by the saves
Task<void> SystemStore::save_run_record_unlocked(const JobRun& run) {
  std::string text = json_text(run);
  runs.set(run.id, run);
  note_run_in_memory(run, text);
  bool reads_back = scan_reads_back(run, text);
  co_await write_record_and_note_unlocked(run, std::move(text), reads_back);
}

Task<bool> SystemStore::save_run_if(JobRun run, std::function<bool(const std::optional<JobRun>&)> keep,
                                    RecordFollowUp then) {
  RunSaveInFlight in_flight(*this, run.id);
  const bool finished = run_status_is_terminal(run.status);
  bool kept = false;
  try {
    co_await with_store_lock([&]() -> Task<void> {
      std::optional<JobRun> on_disk;
      try {
        on_disk = JobRun::from_json(
            platform::json::parse(trelmont::fsx::as_text(co_await trelmont::fsx::read_record_file(
                run_meta_file(run.id), trelmont::fsx::bounds::kJobFileBytes))));
      } catch (const std::exception&) {
        on_disk.reset();  // missing or unreadable: the caller decides without it
      }
      if (!keep(on_disk)) co_return;
      kept = true;
      // A run's end event goes to its log before the record that says it ended, so that a process killed
      // between the two leaves a Running record whose log tells how it ended (the settle of interrupted
      // runs ends it so), never an ended record without its end event.
      if (finished) {
        for (JobRunEvent& event : then.events) co_await append_run_event(std::move(event));
        then.events.clear();
      }
      co_await save_run_record_unlocked(run);
    });
  } catch (...) {
    forget_runs_index();
    throw;
  }
  if (!kept) co_return false;
  co_await finish_run_save(std::move(then), true, finished, nullptr);
  co_return true;
}

Task<void> SystemStore::save_run(JobRun run, RecordFollowUp then) {
  // An ended run's events are appended before its record, under the lock (see save_run_if).
  if (run_status_is_terminal(run.status) && !then.events.empty()) {
    (void)co_await save_run_if(
        std::move(run), [](const std::optional<JobRun>& /*on_disk*/) { return true; }, std::move(then));
    co_return;
  }
  RunSaveInFlight in_flight(*this, run.id);
  std::string text = json_text(run);
  const bool finished = run_status_is_terminal(run.status);
  runs.set(run.id, run);
  note_run_in_memory(run, text);
  std::exception_ptr then_failure;
  const bool at_once = co_await write_record_with_index(run, std::move(text), then, then_failure);
  co_await finish_run_save(std::move(then), !at_once, finished, then_failure);
}

namespace {

// Claims runs/<id>/ by making it: true when this call made it, false when an entry of that name exists.
// In the home's state folder it is made in runs/ opened beneath the checked way (with runs/'s own mode,
// 0700), never by its path.
bool claim_run_dir_blocking(const std::string& dir) {
  const std::string parent = trelmont::pathx::dirname(dir);
  const auto split = trelmont::fsx::split_at_state_folder(parent);
  if (split && trelmont::fsx::is_home_suite(split->suite)) {
    const auto runs = trelmont::fsx::open_state_folder(parent);
    struct stat st{};
    if (::fstat(runs->fd(), &st) != 0) throw platform::OsError(errno, "stat", runs->path());
    const std::string name(trelmont::pathx::basename(dir));
    if (::mkdirat(runs->fd(), trelmont::fsx::sys::c_path(name, "mkdir"), st.st_mode & 0777) == 0) return true;
    if (errno == EEXIST) return false;
    throw platform::OsError(errno, "mkdir", dir);
  }
  if (::mkdir(trelmont::fsx::sys::c_path(dir, "mkdir"), 0755) == 0) return true;
  if (errno == EEXIST) return false;
  throw platform::OsError(errno, "mkdir", dir);
}

// Removes a run directory that claim_run_dir_blocking made and whose record could not be written: its steps/
// and itself, both empty; whatever fails is left (an empty directory holds no run).
void remove_claimed_run_dir_blocking(const std::string& dir) {
  if (dir.empty()) return;
  (void)::rmdir(join(dir, "steps").c_str());
  (void)::rmdir(dir.c_str());
}

}  // namespace

Task<JobRun> SystemStore::save_new_run(JobRun run) {
  const bool finished = run_status_is_terminal(run.status);
  std::string claimed;   // the directory this call made for the run
  bool in_map = false;   // the run was put into the map under the id it claimed
  bool written = false;  // its record reached its file
  std::exception_ptr failure;
  try {
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once
    co_await with_store_lock([&]() -> Task<void> {
      // Decided against runs/ as it is now, under the lock: another process's run of the same id made its
      // directory there, whatever this process loaded.
      const std::string base = run.id;
      std::string candidate = base;
      for (std::size_t i = 1;; ++i) {
        if (!runs.contains(candidate)) {
          std::string dir = run_dir(candidate);
          if (co_await platform::run_blocking([&] { return claim_run_dir_blocking(dir); })) {
            claimed = std::move(dir);
            break;
          }
        }
        candidate = base + "-" + std::to_string(i);
      }
      run.id = std::move(candidate);
      std::string text = json_text(run);
      runs.set(run.id, run);
      in_map = true;
      note_run_in_memory(run, text);
      const bool reads_back = scan_reads_back(run, text);
      std::exception_ptr unwritten;
      try {
        co_await write_record_files_unlocked(run, std::move(text));
        written = true;
      } catch (...) {
        unwritten = std::current_exception();
      }
      if (unwritten) {
        // Nothing of the run is on disk (a full disk, say): its claimed directory goes again, while the
        // lock is held, so that no process ever finds a part of it.
        co_await platform::run_blocking_void([&claimed] { remove_claimed_run_dir_blocking(claimed); });
        std::rethrow_exception(unwritten);
      }
      note_file_written(run, reads_back);
      co_await refresh_runs_index_unlocked(false);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    forget_runs_index();
    if (!written || platform::is_cancellation(failure)) {
      // A run that is not stored is not kept in the map either: no one lists, cancels or starts it.
      if (!written && in_map) runs.erase(run.id);
      std::rethrow_exception(failure);
    }
    // The record is stored, so the run is: only the runs index, which the next refresh rebuilds from the
    // run directories, could not follow.
  }
  if (finished) trelmont::fsx::request_durability_barrier();
  co_return run;
}

Task<void> SystemStore::finish_run_save(RecordFollowUp then, bool follow_up, bool finished,
                                        std::exception_ptr then_failure) {
  // The follow-up (the checkpoint, the events) is written before the barrier starts, so that it goes to
  // the device with the finished run's records.
  if (follow_up) {
    // Caught by hand: the barrier below is requested on a cancel too.
    try {
      co_await run_follow_up(std::move(then));
    } catch (...) {
      then_failure = std::current_exception();
    }
  }
  // A finished run's records (and whatever else was written since the last barrier) go to the device, in
  // the background.
  if (finished) trelmont::fsx::request_durability_barrier();
  if (then_failure) std::rethrow_exception(then_failure);
}

Task<void> SystemStore::run_follow_up(RecordFollowUp then) {
  if (then.blocking) co_await platform::run_blocking_void(std::move(then.blocking));
  for (JobRunEvent& event : then.events) co_await append_run_event(std::move(event));
}

Task<void> SystemStore::flush() {
  // The store lock is taken even when no index write is pending: a held-back write of the runs index holds
  // it while its text is on the way to the file, so the flush ends after that write, not before it.
  co_await with_store_lock([this]() -> Task<void> {
    if (runs_index_pending_) co_await refresh_runs_index_unlocked(true);
  });
  co_await flush_controller_files();
  co_await trelmont::fsx::durability_barrier();
}

Task<void> SystemStore::save_step_run(JobStepRun step, RecordFollowUp then) {
  RunSaveInFlight in_flight(*this, step.run_id);
  std::string text = json_text(step);
  step_runs.set(step_run_key(step), step);
  note_step_in_memory(step, text);
  std::exception_ptr then_failure;
  const bool at_once = co_await write_record_with_index(step, std::move(text), then, then_failure);
  if (!at_once) co_await run_follow_up(std::move(then));
  if (then_failure) std::rethrow_exception(then_failure);
}

Task<void> SystemStore::save_reconciled_run_unlocked(JobRun run) {
  std::string text = json_text(run);
  runs.set(run.id, run);
  note_run_in_memory(run, text);
  try {
    std::string dir = run_dir(run.id);
    bool reads_back = scan_reads_back(run, text);
    co_await write_record_file({dir}, join(dir, "meta.json"), std::move(text));
    note_file_written(run, reads_back);
  } catch (...) {
    forget_runs_index();
    throw;
  }
}

Task<void> SystemStore::save_reconciled_step_run_unlocked(JobStepRun step) {
  std::string text = json_text(step);
  step_runs.set(step_run_key(step), step);
  note_step_in_memory(step, text);
  try {
    bool reads_back = scan_reads_back(step, text);
    co_await write_record_files_unlocked(step, std::move(text));
    note_file_written(step, reads_back);
  } catch (...) {
    forget_runs_index();
    throw;
  }
}

// ---- the recoveries' question ----

SystemStore::RootRun SystemStore::root_run_of(std::string_view run_id) const {
  std::string current(run_id);
  std::set<std::string> seen{current};
  for (;;) {
    const JobRun* run = runs.find(current);
    if (!run || !run->parent_run_id) return {current, true};
    if (!runs.contains(*run->parent_run_id)) return {current, false};
    if (!seen.insert(*run->parent_run_id).second) return {current, true};
    current = *run->parent_run_id;
  }
}

Task<bool> SystemStore::run_may_have_executor_unlocked(std::string run_id) const {
  const RootRun owner = root_run_of(run_id);
  if (!owner.complete) co_return true;  // its root is not loaded: cannot tell
  try {
    co_return (co_await trelmont::fsx::query_lock_owner(join(run_dir(owner.run_id), ".run.lock")))
        .has_value();
  } catch (const std::exception&) {
    co_return true;
  }
}

// ---- loading ----

Task<void> SystemStore::load() { co_await load_with(std::nullopt); }

Task<void> SystemStore::load_runs_only(std::vector<std::string> run_ids) {
  co_await load_with(std::move(run_ids));
}

bool SystemStore::run_id_taken(std::string_view id) const {
  return runs.contains(id) || std::binary_search(listed_run_dirs_.begin(), listed_run_dirs_.end(), id);
}

Task<void> SystemStore::load_with(std::optional<std::vector<std::string>> only_runs) {
  co_await with_store_lock([this, &only_runs]() -> Task<void> {
    // Held-back controller saves reach their files before the maps are rebuilt from them. A file that
    // cannot take them (unreadable meanwhile) is left as it is; the load below reports it.
    if (controller_pending_) {
      try {
        co_await write_pending_controller_files_unlocked(nullptr);
      } catch (const std::exception&) {
        controller_pending_ = 0;
      }
    }
    clear_map(definitions);
    clear_map(workflows);
    clear_map(runs);
    clear_map(step_runs);
    clear_map(artifacts);
    clear_map(memories);
    clear_map(chat_bindings);
    clear_map(notification_preferences);
    clear_map(job_proposals);
    clear_map(controller_states);
    clear_map(controller_iterations);
    clear_map(controller_lineage_edges);
    clear_map(controller_decisions);
    forget_runs_index();
    runs_partial_ = only_runs.has_value();
    listed_run_dirs_.clear();

    LoadState state;
    // The definitions and the runs are independent reads of their own maps; they run side by side. The
    // definitions' load catches its own failures (kept in `state`), so the group is awaited before a failure
    // of the runs step ends the load.
    platform::TaskGroup definitions_load;
    definitions_load.spawn_ignoring_failure(load_definitions_unlocked(state));
    // Caught by hand: the definitions' load is waited for on any failure of the runs', an abort too.
    std::exception_ptr runs_failure;
    try {
      if (only_runs)
        co_await load_listed_runs_unlocked(std::move(*only_runs));
      else
        co_await load_runs_unlocked();
    } catch (...) {
      runs_failure = std::current_exception();
    }
    co_await definitions_load.wait();
    if (runs_failure) std::rethrow_exception(runs_failure);

    co_await load_entity_files_unlocked(state);

    // The index is written once, at the end, from the places the runs step kept and the recoveries' saves
    // (no second scan: the store lock keeps other writers out). When a recovery fails, the index written
    // instead holds the runs and step runs of the maps as the load left them.
    // Caught by hand: the index is written again on any failure, an abort too.
    std::exception_ptr recovery_failure;
    try {
      co_await reconcile_delegate_parent_runs_unlocked();
      co_await reconcile_materialized_analysis_outputs_unlocked();
    } catch (...) {
      recovery_failure = std::current_exception();
    }
    if (recovery_failure) {
      loaded_runs_index_text_.clear();
      forget_runs_index();
      co_await write_loaded_runs_index_unlocked();
      std::rethrow_exception(recovery_failure);
    }
    // The index is what the run files say, kept for the next load: a full disk that keeps it from being
    // written fails nothing that was read. The next refresh scans and writes it.
    if (auto unwritten = co_await platform::failure_of(write_index_after_load_unlocked())) {
      if (!platform::is_disk_full(unwritten)) std::rethrow_exception(unwritten);
      forget_runs_index();
      // Said once on standard error (the failure names the file): the store works on, but saves fail
      // until space is freed.
      static std::once_flag said;
      std::call_once(said, [&] {
        const std::string line =
            "Job store: " + platform::error_text(unwritten) + "; saves fail until space is freed";
        platform::terminal::say(stderr, line);
      });
    }

    if (state.first_failure) std::rethrow_exception(state.first_failure);
  });
}

// ---- queries ----

namespace {

template <class V>
std::optional<V> copy_of(const OrderedMap<V>& map, std::string_view key) {
  if (const V* v = map.find(key)) return *v;
  return std::nullopt;
}

}  // namespace

std::optional<JobDefinition> SystemStore::get_definition(std::string_view id) const {
  return copy_of(definitions, id);
}
std::vector<JobDefinition> SystemStore::list_definitions() const { return definitions.values(); }
std::optional<WorkflowDefinition> SystemStore::get_workflow(std::string_view id) const {
  return copy_of(workflows, id);
}
std::optional<JobRun> SystemStore::get_run(std::string_view id) const { return copy_of(runs, id); }
std::vector<JobRun> SystemStore::list_runs() const { return runs.values(); }
std::optional<JobStepRun> SystemStore::get_step_run(std::string_view run_id, std::string_view step_id) const {
  return copy_of(step_runs, step_run_key(run_id, step_id));
}
std::vector<JobStepRun> SystemStore::list_step_runs(std::string_view run_id) const {
  std::vector<JobStepRun> out;
  for (const auto& [key, step] : step_runs)
    if (step.run_id == run_id) out.push_back(step);
  return out;
}
std::optional<JobProposal> SystemStore::get_job_proposal(std::string_view id) const {
  return copy_of(job_proposals, id);
}
std::vector<JobProposal> SystemStore::list_job_proposals() const { return job_proposals.values(); }
std::optional<JobProposal> SystemStore::find_job_proposal_by_message_id(std::string_view message_id) const {
  for (const auto& [key, proposal] : job_proposals) {
    if (proposal.presented_message_id && *proposal.presented_message_id == message_id) return proposal;
  }
  return std::nullopt;
}
std::optional<JobNotificationPreference> SystemStore::get_notification_preference(std::string_view id) const {
  return copy_of(notification_preferences, id);
}
std::optional<ChatBinding> SystemStore::get_chat_binding(std::string_view id) const {
  return copy_of(chat_bindings, id);
}
std::optional<MemoryRecord> SystemStore::get_memory(std::string_view id) const {
  return copy_of(memories, id);
}
std::vector<MemoryRecord> SystemStore::list_memories() const { return memories.values(); }

}  // namespace job
