#pragma once
// The run lifecycle: carries one stored run around the workflow engine, from its workspace to the commit
// that records how it ended.
//
//   co_await job::execute_run_lifecycle(manager, run_id, now, [&] { return make_engine(manager); },
//                                       resume_instruction, control, hooks);
//
// In order: look up the run (unknown: a warning, nothing else); take the run lock (job/engine/run_lock.hpp:
// RunLockBusy when another process executes the run) and hold it to the end; take in the run's records as
// their files hold them, read whole whatever this process read of them before (SystemStore::take_in_run),
// waiting for a store lock another process holds (past its bound: a warning and RunRecordUnread, the run not
// executed; a run that ended meanwhile raises RunAlreadyEnded; a run read Running, or Pending while its log
// or its step records show it started, whose execution is gone, is settled by the rule of
// job/engine/interrupted.hpp, its line warned and
// on_run_finished called, then RunAlreadyEnded raised with the status it was given: it is never executed
// again; a child run whose root run another execution holds raises RunLockBusy); look up its job
// definition (missing: the run is finished Failed, "Job execution failed" / "Missing job definition: <job
// id>", without a workspace); prepare the run workspace; a definition without workflow_id finishes the run
// Failed ("Job <job id> has no workflow_id") with the workspace left uncommitted; otherwise log the start,
// call on_run_started (not for a run resumed from WaitingForInput), build the engine and execute the run.
// Then, by what the engine gave:
//   an outcome        commit "tarnwick: run finished \"<status>\"", log the completion;
//   a failure text    commit "tarnwick: run ended with error", warn;
//   a raised error    warn "Job run <id> crashed before completion: <error text>", finish the run Failed
//                     ("Job execution crashed", that text as its error), commit "tarnwick: job crashed".
// Each ends with the isolation clean-up and on_run_finished for the run as it is then (skipped when the run
// has vanished from the store). No hook is called on the early exits.
//
// The engine's errors (building it included) are absorbed as a crash, except a cancellation of the calling
// task, which propagates: the run then stays as the engine left it, for the store's recovery at the next
// load. Everything else raised (the store, workspace preparation, commits, the clean-up, finishing a run, a
// hook) ends the lifecycle with that error, once the run is settled Failed with it ("Job execution crashed"),
// the run lock still held; a settle that a full disk refuses is tried again until there is space, so the
// run's end keeps its cause.

#include <functional>
#include <optional>
#include <string>

#include "job/engine/engine.hpp"
#include "job/time.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"

namespace job {

class RuntimeManager;

// The run ended (in another process) before this execution took its lock. Text: "Job run <id> is already
// terminal: \"<status>\"".
class RunAlreadyEnded : public platform::Error {
 public:
  RunAlreadyEnded(std::string run_id, RunStatus status);
  std::string text() const override;

 private:
  std::string run_id_;
  RunStatus status_;
};

// The run's record could not be read again under its run lock (another process held the store lock past
// its bound): the run is not executed now and stays as its file says, for a later start. Text: "Job run
// <id> was not started: its record could not be read again: <cause>; it is left for later".
class RunRecordUnread : public platform::Error {
 public:
  RunRecordUnread(std::string run_id, std::string cause);
  std::string text() const override;
  const std::string& run_id() const { return run_id_; }

 private:
  std::string run_id_;
  std::string cause_;
};

// Callers keep the manager alive until the lifecycle ends (it is the front end's long-lived run manager).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<void> execute_run_lifecycle(RuntimeManager& manager, std::string run_id,
                                           std::function<JobTime()> now,
                                           std::function<WorkflowEngine()> make_engine,
                                           std::optional<std::string> resume_instruction = {},
                                           WorkflowExecutionControl control = {},
                                           RunExecutionHooks hooks = {},
                                           std::optional<boost::json::value> input = {});
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
