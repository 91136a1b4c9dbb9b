#pragma once
// The job store: every job definition, workflow, run, step run and the records of later subsystems, kept as
// JSON files under one root directory and mirrored in insertion-ordered in-memory maps. docs/job-store.md
// has its design: the files, entity files reconciled with other processes, the runs index, coalesced writes.
//
// Use:
//   job::SystemStore store(job::tarnwick_jobs_root(workspace));   // touches nothing on disk
//   co_await store.load();             // once per process, before serving; rebuilds every map from disk
//   store.get_run(id); store.list_runs(); ...   // queries: synchronous, memory only, never fail
//   co_await store.save_run(run);      // map first, then the files under the store lock
//
// Every rewrite is an atomic replace. Saves change the map before they take the store lock (an fcntl lock on
// .store.lock; one held by another process is waited for up to lock_wait_ms, 10 s unless set, then fails
// the operation with trelmont::fsx::LockBusy), so a failed save leaves the map changed and its file catches
// up with the next successful save of that file. A new run's id is decided under the lock against the run
// directories on disk (save_new_run). The lock is not re-entrant: code that runs while it is held (inside
// `with_store_lock`, the load's recoveries) uses only the `_unlocked` operations. Everything runs on the
// event loop; the maps are touched only there. Ids that become path components are refused by InvalidStoreId
// before any file is touched (job/paths.hpp).

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/engine/run_events.hpp"
#include "job/engine/workflow.hpp"
#include "job/ordered_map.hpp"
#include "job/store/entity_files.hpp"
#include "job/store/raw_record.hpp"
#include "job/store/records.hpp"

namespace job {
namespace detail {
struct SeenEntityFiles;
struct SeenRunFiles;
}  // namespace detail
}  // namespace job
#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The shortest time between two rewrites of the runs index while runs execute.
inline constexpr std::int64_t kRunsIndexIntervalMs = 100;
// The shortest time between two rewrites of the controller files while controller runs execute.
inline constexpr std::int64_t kControllerFilesIntervalMs = 100;

// The largest schedule interval whose length in milliseconds fits a 32-bit job time difference.
inline constexpr std::int32_t kMaxScheduleIntervalMinutes = 35791;

// A save refused because the file it would rewrite failed to load.
class StoreFileRefused : public platform::Failure {
 public:
  StoreFileRefused(const std::string& path, const std::string& load_error);
};

// A definition refused before it is stored (a schedule interval beyond kMaxScheduleIntervalMinutes).
class InvalidDefinition : public platform::Failure {
 public:
  using platform::Failure::Failure;
};

// Reads a store file and decodes it as T. A read failure (missing file, no permission, not a regular file,
// invalid UTF-8) is raised unchanged; a parse or decode failure raises platform::Failure with the text
// "job::load_json_file FAILED: " + message + ": " + the parse error's text or the decoding error's
// decode_text().
template <class T>
platform::Task<T> load_json_file(std::string path, std::string message);
// The same, giving nothing for every failure (the failure is dropped).
template <class T>
platform::Task<std::optional<T>> try_load_json_file(std::string path);
platform::Task<std::optional<RunsIndexFile>> try_load_runs_index_file(std::string path);

// What a run or step record save writes after the record, in the same call on the worker pool when it can
// (so that a change of a run, its record, the job's checkpoint and its events, costs one trip to the pool,
// not one per file): first `blocking` (on a worker thread: another record of the same change, such as the
// job's checkpoint), then `events`, each appended to its run's log as append_run_event does. The order and
// the outcome are those of separate calls after the save: when the record's write fails, neither is done;
// when `blocking` fails, no event is appended; their failure is raised once the record's save is complete.
// When one call is not possible (the store lock or one of the logs is busy, no index state is kept), they
// are done one after the other once the record is written. A run record that says the run ended is the
// exception: its events (its end event) are appended first, under the store lock, then the record is
// written, then `blocking` runs; so a record that says it ended always has its end event in the log.
struct RecordFollowUp {
  std::function<void()> blocking;
  std::vector<JobRunEvent> events;
};

// The default of SystemStore::lock_wait_ms: long enough for the brief saves of the other processes that
// share a store (a command, a detached run, a second gateway).
inline constexpr std::int64_t kStoreLockWaitMs = 10000;

class SystemStore {
 public:
  // A store over `root` with thirteen empty maps; touches nothing.
  explicit SystemStore(std::string root);
  ~SystemStore();
  SystemStore(const SystemStore&) = delete;
  SystemStore& operator=(const SystemStore&) = delete;

  // ---- the record: the root and the maps, in this order. The maps are mutated in place and never
  // replaced; read them freely on the event loop, change them only through the saves. ----
  const std::string root;
  // The bound on a load's or save's wait for the store lock (see the top of this file); 0 fails at once.
  std::int64_t lock_wait_ms = kStoreLockWaitMs;
  // Called on the event loop as each rewrite of a controller file begins, just before it takes the records
  // it writes from its map; none by default. Tests set it to make a save meet a rewrite under way.
  std::function<void()> on_controller_rewrite;
  OrderedMap<JobDefinition> definitions;                           // key: id
  OrderedMap<WorkflowDefinition> workflows;                        // key: id
  OrderedMap<JobRun> runs;                                         // key: id
  OrderedMap<JobStepRun> step_runs;                                // key: step_run_key(run_id, step_id)
  OrderedMap<ArtifactRecord> artifacts;                            // key: id
  OrderedMap<MemoryRecord> memories;                               // key: id
  OrderedMap<ChatBinding> chat_bindings;                           // key: id
  OrderedMap<JobNotificationPreference> notification_preferences;  // key: id
  OrderedMap<JobProposal> job_proposals;                           // key: id
  OrderedMap<JobControllerState> controller_states;                // key: controller_run_id
  OrderedMap<JobControllerIteration> controller_iterations;        // key: id
  OrderedMap<JobControllerLineageEdge> controller_lineage_edges;   // key: id
  OrderedMap<JobControllerDecision> controller_decisions;          // key: id

  // ---- paths (pure text; the run paths raise InvalidStoreId for an id that is not one path component) ----
  std::string store_lock_file() const;
  std::string definitions_file() const;
  std::string job_proposals_file() const;
  std::string notification_preferences_file() const;
  std::string chat_bindings_file() const;
  std::string memories_file() const;
  std::string controller_states_file() const;
  std::string controller_iterations_file() const;
  std::string controller_lineage_file() const;
  std::string controller_decisions_file() const;
  std::string runs_dir() const;
  std::string index_dir() const;
  std::string artifacts_dir() const;
  std::string runs_index_file() const;
  std::string artifacts_index_file() const;
  std::string run_dir(std::string_view run_id) const;
  std::string run_meta_file(std::string_view run_id) const;
  std::string run_events_file(std::string_view run_id) const;
  std::string step_dir(std::string_view run_id) const;
  std::string step_meta_file(std::string_view run_id, std::string_view step_id) const;

  // ---- directories and the lock ----

  // Creates the root (with its ancestors), runs/, artifacts/ and index/ (store_io::make_store_folders:
  // under the home 0700, each beneath the one above it); every failure is ignored (the next file operation
  // reports it) but a RefusedEntry of a folder on the way. Once per store: later calls do nothing until a
  // locked operation fails.
  platform::Task<void> ensure_directories();
  // ensure_directories, then takes the store lock, runs `body`, and releases the lock (also when the body
  // raises). Raises LockBusy (another process holds it past lock_wait_ms), the lock file's open error, or the
  // body's error unchanged.
  platform::Task<void> with_store_lock(std::function<platform::Task<void>()> body);
  template <class T>
  platform::Task<T> with_store_lock(std::function<platform::Task<T>()> body);
  // with_store_lock waiting `wait_ms` instead of lock_wait_ms for a lock another process holds.
  platform::Task<void> with_store_lock_waiting(std::int64_t wait_ms,
                                               std::function<platform::Task<void>()> body);

  // ---- loading ----

  // Under the store lock: empties all maps, reads definitions.json, the runs (load_runs_index_best_effort,
  // cached to index/runs.json), index/artifacts.json, memories, chat bindings, notification preferences,
  // proposals and the four controller files (each optional file only when it exists), runs the recoveries
  // of unfinished runs, and rebuilds index/runs.json (left as it is when it already holds the rebuilt text).
  // A failed entity file leaves its maps empty, is marked refused for saves, and its failure is raised at the
  // end ("Failed to load job memories: ..."); the lock failure, the runs step, the index writes and the
  // recoveries end the load at once with their own error, except a full disk that keeps the rebuilt index
  // from being written: what was read stays loaded and the next refresh writes the index.
  platform::Task<void> load();
  // The load of a process about a few runs (a command-line process working on one run): as load(), but of
  // runs/ only the listed runs' directories are read, with the run each one names as its parent, and its
  // parent's, on up; the other run directories are only listed, so that run_id_taken() knows their ids. The
  // recoveries see only the runs read. The runs index is neither read nor written while the store is
  // loaded so (it caches every run, which such a store does not hold): it keeps its text until the next
  // full load, which rebuilds it from runs/. A later load() loads everything again.
  platform::Task<void> load_runs_only(std::vector<std::string> run_ids);
  // Whether a run of this id is in the map or, after load_runs_only, has a directory under runs/.
  bool run_id_taken(std::string_view id) const;
  // The files whose last load failed, with the failure's text.
  const std::map<std::string, std::string>& refused_files() const { return refused_files_; }

  // ---- saves (map first, then the file work under the store lock) ----

  // Raises InvalidDefinition, before storing anything, for a schedule interval above
  // kMaxScheduleIntervalMinutes. Unlike the other saves, a failed one also gives the map back its earlier
  // definition (none for a new id), so nothing acts later on a definition whose save was refused.
  platform::Task<void> save_definition(JobDefinition definition);
  platform::Task<void> save_workflow(WorkflowDefinition workflow);
  // Creates runs/<id>/ and its steps/ (errors ignored), writes meta.json, refreshes the runs index (held
  // back within kRunsIndexIntervalMs of the last rewrite). A terminal status then starts the durability
  // barrier in the background (trelmont::fsx::request_durability_barrier).
  // `then`: RecordFollowUp.
  platform::Task<void> save_run(JobRun run, RecordFollowUp then = {});
  // Creates the run's steps/ (errors ignored), writes the step file, refreshes the runs index (held back
  // within kRunsIndexIntervalMs of the last rewrite); no meta.json.
  platform::Task<void> save_step_run(JobStepRun step, RecordFollowUp then = {});
  // Writes a runs index and controller files the coalescing held back (under the store lock), then runs the
  // durability barrier
  // (trelmont::fsx::durability_barrier). Raises the first failure.
  platform::Task<void> flush();
  platform::Task<void> save_job_proposal(JobProposal proposal);
  // Saves `proposal` as a new one, never over another: under the store lock, with the proposals file taken
  // in as other processes saved it, an id that a stored proposal has becomes id + "-1", "-2", ..., the
  // first that is free. Gives the proposal as saved.
  platform::Task<JobProposal> save_new_job_proposal(JobProposal proposal);
  platform::Task<void> save_notification_preference(JobNotificationPreference preference);
  platform::Task<void> save_chat_binding(ChatBinding binding);
  platform::Task<void> save_memory(MemoryRecord memory);
  platform::Task<void> save_controller_state(JobControllerState state);
  platform::Task<void> save_controller_iteration(JobControllerIteration iteration);
  platform::Task<void> save_controller_lineage_edge(JobControllerLineageEdge edge);
  platform::Task<void> save_controller_decision(JobControllerDecision decision);
  // Writes the controller files the coalescing held back, under the store lock, then starts the durability
  // barrier in the background. Raises the lock's or the write's failure (the files stay pending).
  platform::Task<void> flush_controller_files();
  // Whole-file rewrites from the maps as they are (reconciled like every entity file save).
  platform::Task<void> save_definitions_index();
  platform::Task<void> save_job_proposals();
  platform::Task<void> save_notification_preferences();
  platform::Task<void> save_chat_bindings();
  platform::Task<void> save_memories();

  // Saves `run` as a new run, never over another run, also one another process stores at the same moment:
  // under the store lock, an id that a run of the map has or that names an entry under runs/ becomes
  // id + "-1", "-2", ..., the first that is free; its directory is made (the mkdir that succeeds is the
  // claim of the id on disk) and the record written as save_run writes it. Gives the run as saved.
  // All or nothing: when the record cannot be written (a full disk), the directory made for it is removed
  // and the map does not keep the run, and the failure is raised; once the record is written the run is
  // saved, and a failed refresh of the runs index is left to the next refresh, which scans.
  platform::Task<JobRun> save_new_run(JobRun run);

  // A run save decided under the store lock: `keep` is called there with the run's record as its file
  // holds it then (none when it cannot be read) and refuses the save by answering false; the map, the
  // file and `then` are then left as they were and the result is false. Otherwise as save_run, true.
  platform::Task<bool> save_run_if(JobRun run, std::function<bool(const std::optional<JobRun>&)> keep,
                                   RecordFollowUp then = {});

  // ---- what other processes saved (store/freshness.cpp) ----

  // Takes in what other processes saved since this process last read or wrote the files: under the store
  // lock, the entity files whose stamp changed (definitions, proposals, notification preferences, chat
  // bindings, memories), merged with this process's changes as the reconciled saves merge them, and the
  // run and step records whose files changed (a run directory whose meta.json or steps/ has a new
  // stamp), each file's record replacing the map's. A run or step this process is saving is left to that
  // save. True when a map changed. A lock another process holds gives false at once, nothing read.
  platform::Task<bool> take_in_changes();
  // The same for one run's meta.json and step files alone, waiting lock_wait_ms for a lock another
  // process holds and raising LockBusy past it (nothing read): an executor decides with it whether the run
  // is still to be executed, so it never goes on with an older record.
  platform::Task<bool> take_in_run(std::string run_id);

  // ---- writes for a caller that holds the store lock ----

  platform::Task<void> save_definitions_index_unlocked();
  // The reconciled saves of the load's recoveries: map, directory (errors ignored), file; no index refresh.
  platform::Task<void> save_reconciled_run_unlocked(JobRun run);
  platform::Task<void> save_reconciled_step_run_unlocked(JobStepRun step);
  // Raises StoreFileRefused when `path` failed its last load; for writers of store files outside this class
  // (the artifacts index).
  void check_writable(const std::string& path) const;

  // ---- artifacts (job/artifact_store.hpp) ----

  // The artifact's directory under artifacts/ and its files. Raise InvalidArtifactName for an empty id and
  // for a file name that is empty, ".", "..", "record.json", or holds "/" or a NUL character.
  std::string artifact_dir(std::string_view id) const;
  std::string artifact_content_file(std::string_view id, std::string_view file_name) const;
  std::string artifact_record_file(std::string_view id) const;
  // Map first; then, under the store lock, the artifact's directory (errors ignored), its record.json and
  // the artifacts index. Raises the first failure (the lock's included).
  platform::Task<void> save_artifact(ArtifactRecord record);
  // Rewrites index/artifacts.json from the map; StoreFileRefused when the index failed its last load.
  platform::Task<void> save_artifacts_index_unlocked();
  // Every record in map order, or those of one run.
  std::vector<ArtifactRecord> list_artifacts(const std::optional<std::string>& run_id = std::nullopt) const;
  std::optional<ArtifactRecord> get_artifact(std::string_view id) const;

  // ---- the run event log (job/run_events.hpp); neither takes the store lock ----

  // Appends the event as the last line of its run's log, creating the store's directories and the run's
  // directory on the way (their failures ignored). Raises InvalidStoreId for a bad run id before touching
  // anything, and the file-system error of the open or the write.
  // Durability: the line is written (visible to every process, kept when this one is killed) before the
  // call returns, but not flushed to the device by it. The log joins the files that the next durability
  // barrier flushes (trelmont::fsx::join_durability_barrier): the one a save of a run record that says
  // the run ended starts in the background (save_run, save_run_if, save_new_run), flush(), and the barrier
  // at exit() or return from main. A power failure may lose the events appended since the last barrier,
  // as it may the records saved since.
  platform::Task<void> append_run_event(JobRunEvent event);
  // The run's events in file order; empty when it has no log (nothing is created). Raises InvalidStoreId,
  // the read error, or "Failed to parse run event from <path>: <error>".
  platform::Task<std::vector<JobRunEvent>> list_run_events(std::string run_id);

  // ---- runs index ----

  // Scans runs/: each directory's meta.json and steps/*.json (regular files), unreadable or undecodable
  // files skipped, duplicates kept; listing order (shorter names first). Missing runs/ gives empty lists.
  platform::Task<RunsIndexFile> runs_index_from_disk();
  // Scan, merge the in-memory runs and step runs over it (memory wins, keeps the scan's place, new keys
  // appended), write index/runs.json. Always scans; the scan replaces what the saves keep for the index.
  platform::Task<void> save_runs_index_unlocked();
  platform::Task<void> write_runs_index_cache_unlocked(const RunsIndexFile& index);
  // Whether a rewrite of the runs index was held back and not yet written.
  bool runs_index_pending() const { return runs_index_pending_; }
  // Scan, merged over the records of a readable index/runs.json (the scan wins in the index's place;
  // records only in the index first, then scan-only ones); the bare scan when the index is missing or bad.
  platform::Task<RunsIndexFile> load_runs_index_best_effort();

  // ---- recoveries run by the load (lock held) ----

  // Whether the run may have a live executor, for the recoveries, which leave such a run to it: true when
  // another process holds the run lock (runs/<id>/.run.lock) of its root run (parent_run_id followed
  // through the map: a child run is executed by its root's execution), when a parent is not in the map (a
  // load of a few runs cannot tell), or when the lock cannot be asked about.
  platform::Task<bool> run_may_have_executor_unlocked(std::string run_id) const;
  // Fills the "job.delegate" step records of parents whose children ended
  // (job/subplan/delegate_reconcile.hpp); step records only, the rule for runs without an executor closes the
  // run.
  platform::Task<void> reconcile_delegate_parent_runs_unlocked();
  // The runs started by the step of the run, newest first (finished_at, else started_at, else 0).
  std::vector<JobRun> delegate_child_runs_for_step(std::string_view run_id, std::string_view step_id) const;
  // Finishes "job.analysis" steps of unfinished runs from result files in their workspaces
  // (job/analysis/recovery.hpp); step records only, the rule for runs without an executor closes the run.
  platform::Task<void> reconcile_materialized_analysis_outputs_unlocked();

  // ---- queries: memory only, synchronous; a result is a copy ----

  std::optional<JobDefinition> get_definition(std::string_view id) const;
  std::vector<JobDefinition> list_definitions() const;
  std::optional<WorkflowDefinition> get_workflow(std::string_view id) const;
  std::optional<JobRun> get_run(std::string_view id) const;
  // The run whose run lock a run's execution holds: its root, parent_run_id followed through the map (a
  // loop of parents stops where it closes). `complete` is false when a parent on the way is not in the map
  // (a load of a few runs), and run_id is then the last run reached.
  struct RootRun {
    std::string run_id;
    bool complete = true;
  };
  RootRun root_run_of(std::string_view run_id) const;
  std::vector<JobRun> list_runs() const;
  std::optional<JobStepRun> get_step_run(std::string_view run_id, std::string_view step_id) const;
  // Step runs whose run_id equals `run_id` exactly, in map order.
  std::vector<JobStepRun> list_step_runs(std::string_view run_id) const;
  std::optional<JobProposal> get_job_proposal(std::string_view id) const;
  std::vector<JobProposal> list_job_proposals() const;
  // The first proposal, in map order, whose "presented_message_id" is a string equal to `message_id`.
  std::optional<JobProposal> find_job_proposal_by_message_id(std::string_view message_id) const;
  std::optional<JobNotificationPreference> get_notification_preference(std::string_view id) const;
  std::optional<ChatBinding> get_chat_binding(std::string_view id) const;
  std::optional<MemoryRecord> get_memory(std::string_view id) const;
  // Every memory, archived ones included.
  std::vector<MemoryRecord> list_memories() const;

 private:
  struct LoadState {
    std::exception_ptr first_failure;
  };
  // The entity files' part of the load (store_entity_files.cpp): each file read once, its stamp and text
  // remembered for the reconciled saves.
  template <class File, class Record>
  platform::Task<void> load_list_file(LoadState& state, std::string path, std::string message,
                                      OrderedMap<Record>& map);
  platform::Task<void> load_definitions_unlocked(LoadState& state);
  platform::Task<void> load_entity_files_unlocked(LoadState& state);
  template <class File, class Record>
  platform::Task<void> rewrite_list_file_unlocked(std::string path, OrderedMap<Record>& map,
                                                  const std::string* changed_key = nullptr);

  // ---- the coalesced controller saves (store_entity_files.cpp) ----
  template <class Record>
  platform::Task<void> save_controller_record(std::string path, OrderedMap<Record>& map, Record record,
                                              unsigned file_bit);
  // Rewrites each pending controller file as a record; `present` tells, after every suspension, whether the
  // store is still there (a background write outlives it).
  platform::Task<void> write_pending_controller_files_unlocked(std::function<bool()> present);
  struct HeldBackControllerFiles;
  static platform::Task<void> write_held_back_controller_files(std::shared_ptr<HeldBackControllerFiles> held,
                                                               std::int64_t delay_ms);
  // The store's destruction: the pending files, without the lock; failures are dropped.
  void write_pending_controller_files_at_end() noexcept;
  unsigned controller_pending_ = 0;  // a bit per controller file whose rewrite was held back
  // A bit per controller file saved since its current (or last) rewrite began: that rewrite leaves it
  // pending, as its text may lack the record.
  unsigned controller_saved_in_rewrite_ = 0;
  std::int64_t controller_written_ms_ = 0;  // steady clock of the last controller rewrite (0: none yet)
  std::shared_ptr<HeldBackControllerFiles> held_back_controller_;
  template <class File, class Record>
  platform::Task<void> save_into_list_file(std::string path, OrderedMap<Record>& map, Record record);
  platform::Task<void> save_definitions_unlocked(const std::string* definition_key,
                                                 const std::string* workflow_key);
  // Where a run's or step's record file goes: the directories made first (a run's own and its steps
  // directory; a step's directory) and the file itself.
  struct RecordPlace {
    std::vector<std::string> dirs;
    std::string file;
  };
  RecordPlace record_place(const JobRun& run) const;
  RecordPlace record_place(const JobStepRun& step) const;
  // The record files of a run or step (store.cpp); `text` is the record's compact JSON.
  template <class Record>
  platform::Task<void> write_record_files_unlocked(const Record& record, std::string text);
  // Under the store lock: the record files, the note that they were written (`reads_back`: scan_reads_back
  // of `text`) and the runs index refresh, held back like refresh_runs_index_unlocked(false).
  template <class Record>
  platform::Task<void> write_record_and_note_unlocked(const Record& record, std::string text,
                                                      bool reads_back);
  // Under the store lock: the run into the map and the runs index's state, then its record written and
  // noted (write_record_and_note_unlocked). save_run_if and save_new_run end with it.
  platform::Task<void> save_run_record_unlocked(const JobRun& run);
  // The save of a run's or step's record file with the runs index (store.cpp): noted as written first, in
  // one call when write_record_and_index_at_once takes it (true), else under the store lock with a
  // refresh_runs_index_unlocked(false) (false, `then` left to the caller). A failure drops the state.
  template <class Record>
  platform::Task<bool> write_record_with_index(const Record& record, std::string text, RecordFollowUp& then,
                                               std::exception_ptr& then_failure);

  // ---- the runs index kept between saves (runs_index.cpp) ----

  // What the index is written from: the place of every record that the last scan found or that this
  // process's saves wrote since, the JSON text of each key's record (the map's, else the scanned one), and
  // the map's records without a place, in map order.
  struct RunsIndexState;
  // After a map's record changed (before its file is written): keeps its text for the index.
  void note_run_in_memory(const JobRun& run, const std::string& text);
  void note_step_in_memory(const JobStepRun& step, const std::string& text);
  // Whether a scan would read `text`, written as the record's file, back as a record of the same key
  // (within the size bound, valid UTF-8, decodable). Meaningful only while a state is kept.
  bool scan_reads_back(const JobRun& run, const std::string& text) const;
  bool scan_reads_back(const JobStepRun& step, const std::string& text) const;
  // After its file was written: the file's place now holds the record (`reads_back`: scan_reads_back of
  // the text written), else the state is dropped.
  void note_file_written(const JobRun& run, bool reads_back);
  void note_file_written(const JobStepRun& step, bool reads_back);
  // Writes index/runs.json from the kept state; scans (save_runs_index_unlocked) when there is none or a map
  // holds a key that the state does not know. Unless `now`, a rewrite within kRunsIndexIntervalMs of the
  // last one is held back (pending) instead.
  platform::Task<void> refresh_runs_index_unlocked(bool now = true);
  // A run or step record save in one call on the worker pool when the store lock is free for it
  // (trelmont::fsx::try_with_lock_held): under the lock, `dirs`, the record file and, unless held back
  // like refresh_runs_index_unlocked(false), the runs index from the kept state, which must already note the
  // record file as written. False, with nothing done, when the lock is not free for it or no state is kept
  // (the caller then saves under with_store_lock). With `then`, its follow-up in the same call once the
  // lock and the events' logs are free (else false); a failure of the follow-up goes to `then_failure`
  // (the record's save is complete), and `then` is emptied once done.
  platform::Task<bool> write_record_and_index_at_once(std::vector<std::string> dirs, std::string path,
                                                      std::string text, RecordFollowUp& then,
                                                      std::exception_ptr& then_failure);
  // The follow-up on its own, after the record's save (the one-call path was not taken).
  platform::Task<void> run_follow_up(RecordFollowUp then);
  // The end of a run's save: the follow-up when `follow_up` (its failure joins `then_failure`), the
  // background durability barrier when the run is `finished`, then `then_failure` raised when there is one.
  platform::Task<void> finish_run_save(RecordFollowUp then, bool follow_up, bool finished,
                                       std::exception_ptr then_failure);
  // Leaves the index rewrite pending and schedules the write of a held-back index (`since_ms`: since the
  // last rewrite).
  void hold_back_runs_index(std::int64_t since_ms);
  // The write of a held-back index once the interval has passed (runs_index.cpp).
  struct HeldBackIndex;
  static platform::Task<void> write_held_back_index(std::shared_ptr<HeldBackIndex> held,
                                                    std::int64_t delay_ms);
  // Drops the kept state, so that the next refresh scans again: after a failed save, whose files may not be
  // what the state would say.
  void forget_runs_index();

  // The runs step of the load: the scan and the stored index into the maps; keeps the scan's places.
  platform::Task<void> load_runs_unlocked();
  // The runs step of load_runs_only.
  platform::Task<void> load_listed_runs_unlocked(std::vector<std::string> run_ids);
  platform::Task<void> load_with(std::optional<std::vector<std::string>> only_runs);
  // Set by load_runs_only: the maps hold only some runs, and the runs index is left alone.
  bool runs_partial_ = false;
  std::vector<std::string> listed_run_dirs_;  // sorted; the run directories load_runs_only listed
  platform::Task<std::optional<RunsIndexFile>> read_runs_index_for_load();
  // read_runs_index_for_load in two halves, so that the load reads the file beside its scan and decodes it
  // after: the parsed file (none when it is missing or does not parse), its text kept for the load's write;
  // then its records, decoded in slices side by side (none when any fails: the file is then unusable).
  // With `known` (each scanned key's compact text), an item whose compact text is the scanned text of its
  // key is that record, so it is not decoded: the result holds only its key's fields (id; run_id and
  // step_id), as the load takes the scan's record for such a key anyway.
  struct KnownTexts;
  platform::Task<std::optional<boost::json::value>> read_runs_index_document();
  // read_runs_index_document in two halves: the file's text (none when it is missing or cannot be read),
  // then its parse (none when it does not parse), which keeps the text for the load's write. The load reads
  // the text beside its scan and parses it only when it is not the text the scan alone gives.
  platform::Task<std::optional<std::string>> read_runs_index_text();
  platform::Task<std::optional<boost::json::value>> parse_runs_index_text(std::string text);
  static platform::Task<std::optional<RunsIndexFile>> decode_runs_index(const boost::json::value& document,
                                                                        const KnownTexts* known);
  static RunsIndexFile merge_scan_over_index(std::optional<RunsIndexFile> stored, RunsIndexFile scanned);
  platform::Task<void> write_loaded_runs_index_unlocked();
  // The load's last step: the index from the kept state, not rewritten when the file read by this load
  // already holds that text; a refresh without a kept state.
  platform::Task<void> write_index_after_load_unlocked();
  platform::Task<void> write_runs_index_text(std::string text);

  // Entity files' part of take_in_changes (store_entity_files.cpp), the lock held.
  platform::Task<bool> take_in_entity_files_unlocked();
  // The runs' part (freshness.cpp): every run directory, or only `only` when given.
  platform::Task<bool> take_in_runs_unlocked(std::optional<std::string> only);
  // Per run id, the saves of its run or step records under way; take_in_* leaves those runs alone.
  std::map<std::string, int> run_saves_in_flight_;
  struct RunSaveInFlight;
  // Per run id, the stamps of meta.json and steps/ as take_in_* last read them.
  std::shared_ptr<detail::SeenRunFiles> seen_runs_;
  detail::SeenEntityFiles& seen_files();
  // Directories made by the first locked operation; a failed one makes them again.
  bool directories_made_ = false;

  std::map<std::string, std::string> refused_files_;
  std::unique_ptr<RunsIndexState> runs_index_;  // none: the next refresh scans
  bool runs_index_pending_ = false;             // a rewrite was held back
  std::int64_t runs_index_written_ms_ = 0;      // steady clock of the last rewrite (0: none yet)
  std::string loaded_runs_index_text_;          // during a load: index/runs.json as it read it
  // Shared only for its deleter, so that this header needs no complete type.
  std::shared_ptr<detail::SeenEntityFiles> seen_files_;
  // The scheduled write of a held-back index and the store it writes for (none once the store is gone).
  std::shared_ptr<HeldBackIndex> held_back_;
};

// ---- template definitions ----

namespace detail {
// A store file's text (trelmont::fsx::read_record_file: regular files only, bounded, strict UTF-8).
platform::Task<std::string> read_store_file(std::string path);
// Parses and decodes; raises the load_json_file failure text.
boost::json::value parse_store_text(const std::string& text, const std::string& message);
[[noreturn]] void raise_load_failure(const std::string& message, const std::string& error_text);
}  // namespace detail

template <class T>
platform::Task<T> load_json_file(std::string path, std::string message) {
  std::string text = co_await detail::read_store_file(path);
  // Parsing and decoding are pure work; large files stay off the event loop.
  co_return co_await platform::run_blocking([&]() -> T {
    boost::json::value v = detail::parse_store_text(text, message);
    try {
      return T::from_json(v, JsonPath{});
    } catch (const platform::json::DecodeError& e) {
      detail::raise_load_failure(message, e.decode_text());
    }
  });
}

template <class T>
platform::Task<std::optional<T>> try_load_json_file(std::string path) {
  try {
    co_return co_await load_json_file<T>(std::move(path), "");
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

template <class T>
platform::Task<T> SystemStore::with_store_lock(std::function<platform::Task<T>()> body) {
  std::optional<T> result;
  co_await with_store_lock([&]() -> platform::Task<void> { result.emplace(co_await body()); });
  co_return std::move(*result);
}

}  // namespace job
