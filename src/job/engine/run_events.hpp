#pragma once
// The event log of a run: runs/<run id>/events.jsonl, one compact JSON event per line in the order of
// appending, lines separated by a single line feed, no line feed after the last one.
//
// Appends (SystemStore::append_run_event) do not take the store lock: a caller may hold it. Within the
// process every log has one descriptor, opened with O_APPEND, and its appends queue for it, so each event
// is written whole, as one write of "\n" + line (the line alone into an empty log), and no event is lost
// or interleaved, however many tasks append at once. Between processes each append holds the log's own
// lock (an open-file-description fcntl lock on events.jsonl, waited for at most 10 s) while it looks at
// the log's end and writes, so appends of several processes never join, cut or lose a line either. The
// log is opened without following a final symbolic link. A log holding only white space is truncated and
// gets the line alone. Before its first append in this
// process, a log whose last line is not valid JSON (torn by a crash during its write) is cut back to the
// line feed before that line, so the next event does not land after half a line.
//
// Listing (SystemStore::list_run_events) reads the whole file and decodes every non-blank line (trimmed of
// tabs, line feeds, carriage returns and spaces). A line that is not valid JSON is taken for one torn by a
// crash and skipped: silently when it is the last, with one Warn record of run_events_logger() naming the
// file and the line number otherwise. A valid JSON line that is not an event fails the listing with
// "Failed to parse run event from <path>: <error text>".

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pino/logger.hpp"
#include "job/store/records.hpp"

namespace job {

class SystemStore;

struct JobRunEvent {
  std::string run_id;
  std::string job_id;
  std::string event_type;  // a dotted name: "job.started", "step.failed", "child_run.succeeded", ...
  JobTime timestamp = 0;
  std::optional<std::string> step_id;
  std::optional<RunStatus> status;
  std::string message;
  boost::json::value data;  // an object of the event's details (null stays null)

  boost::json::value to_json() const;
  // Missing-key order: timestamp, run_id, message, job_id, event_type, data.
  static JobRunEvent from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobRunEvent&, const JobRunEvent&) = default;
};

// The ways a run ends: its status, the event that logs the end, and the word a summary of an end recovered
// after its executor died uses ("Recovered workflow failure from ..."). One table for whoever logs, reads
// or recovers an end.
struct RunEndKind {
  RunStatus status;
  std::string_view event_type;
  std::string_view word;
};
inline constexpr std::array<RunEndKind, 3> kRunEndKinds = {{
    {RunStatus::Succeeded, "job.completed", "completion"},
    {RunStatus::Failed, "job.failed", "failure"},
    {RunStatus::Cancelled, "job.cancelled", "cancellation"},
}};
// The recoveries that fill the step records of a run whose executor is gone from what its work left (a
// delegate step's child run, an analysis step's result file in the workspace): the name a step record it
// fills keeps as its recovered_by, the first words of the log line it adds there, and what a run closed
// from such steps was recovered from ("Recovered workflow completion from terminal delegate child runs").
// The recoveries fill step records only; the rule for runs without an executor (job/engine/interrupted.hpp)
// closes the run.
struct StepRecoverySource {
  std::string_view name;
  std::string_view log_prefix;
  std::string_view source;
};
inline constexpr StepRecoverySource kDelegateStepRecovery = {
    "delegate_child_run", "reconciled from child run ", "terminal delegate child runs"};
inline constexpr StepRecoverySource kAnalysisOutputStepRecovery = {"materialized_analysis_output",
                                                                   "reconciled materialized analysis output ",
                                                                   "materialized analysis outputs"};
// What a run whose steps are all `steps` was closed from: the source of the first step whose recovered_by
// names a recovery, else "terminal step runs" (also for a name no recovery has).
std::string_view recovered_from(const std::vector<JobStepRun>& steps);

// The kind of a terminal status (Succeeded for any status that is not Failed or Cancelled).
const RunEndKind& run_end_kind(RunStatus status);
// The kind an event logs; none for an event that is no run end.
const RunEndKind* run_end_kind_of_event(std::string_view event_type);

// How a run ended by its event log: its last end event ("job.completed" Succeeded, "job.failed" Failed,
// "job.cancelled" Cancelled) after its last start ("job.started", "job.resumed"), with the status it ended
// in; none when the log holds no end of the latest execution.
std::optional<std::pair<JobRunEvent, RunStatus>> logged_run_end(const std::vector<JobRunEvent>& events);

// Whether the log shows that an execution of the run started ("job.started" or "job.resumed"): such a run
// is never started again from its first step, whatever its record says.
bool logged_run_start(const std::vector<JobRunEvent>& events);

// The logger of the run event logs: name "Job", threshold Info, console transport until replaced.
const internal::pino::Logger& run_events_logger();
// Replaces it and returns the one it replaced.
internal::pino::Logger set_run_events_logger(internal::pino::Logger replacement);

namespace detail {

// The logs of some events, held for appending in a call on the worker pool that does other work too (a
// record save, so that a step's record and its event cost one trip): each log's turn is taken without
// waiting, so that no other append of this process comes between. The appends are those of
// append_run_event (the run's directory, the open, the check for a torn last line, the line).
class HeldRunEventLogs {
 public:
  HeldRunEventLogs() = default;
  HeldRunEventLogs(const HeldRunEventLogs&) = delete;
  HeldRunEventLogs& operator=(const HeldRunEventLogs&) = delete;
  ~HeldRunEventLogs() { release(); }

  // On the event loop: takes the turn of each event's log; false, holding nothing, when another append
  // holds or waits for one of them. Raises InvalidStoreId for a bad run id, holding nothing.
  bool try_hold(const SystemStore& store, const std::vector<JobRunEvent>& events);
  // On a worker thread, with the turns held: appends the events in order. Raises the first failure (the
  // events after it are not appended).
  void append_blocking();
  // On the event loop: gives the turns back, closing the logs that no other append uses. Idempotent.
  void release() noexcept;

 private:
  struct Log;
  std::vector<std::shared_ptr<Log>> logs_;                  // one per log, in order of first use
  std::vector<std::pair<std::size_t, std::string>> lines_;  // (index into logs_, line) in event order
};

}  // namespace detail

}  // namespace job
