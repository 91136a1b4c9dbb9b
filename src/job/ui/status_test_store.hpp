/*
 * Every builder fills a record, saves it by blocking until the store's task is done, and so leaves
 * it readable for the next statement. Runs, steps and definitions are also handed back to the
 * caller.
 */
#pragma once
// A job store in a temporary directory with small builders for the records the chat and status tests
// save into it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "job/engine/run_events.hpp"
#include "job/engine/workflow.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/run.hpp"

namespace job::testing {

// The store's path comes from the directory, so the directory must be declared first. Destruction
// runs in reverse, which ends the store before its directory.
struct TestStore {
  testsupport::TempDir dir;
  SystemStore store{dir.file("jobs")};

  JobDefinition definition(std::string id, boost::json::value config = boost::json::object(),
                           std::optional<std::string> workflow_id = std::nullopt) {
    JobDefinition d;
    d.id = std::move(id);
    d.kind = "job.proposal";
    d.config = std::move(config);
    d.workflow_id = std::move(workflow_id);
    platform::block_on(store.save_definition(d));
    return d;
  }
  void workflow(std::string id, std::initializer_list<std::string> steps) {
    WorkflowDefinition w;
    w.id = std::move(id);
    w.kind = "job.proposal";
    // All steps share one kind; tests choose only their ids and order.
    for (const auto& step : steps)
      w.steps.push_back(WorkflowStepDefinition{step, "job.analysis", nullptr, std::nullopt});
    platform::block_on(store.save_workflow(std::move(w)));
  }
  // A run saved as given; `edit` changes it before the save.
  template <class Edit>
  JobRun run(std::string id, std::string job_id, RunStatus status, Edit edit) {
    JobRun r;
    r.id = std::move(id);
    r.job_id = std::move(job_id);
    r.status = status;
    // Runs after the fixed fields are set, so a test can override any of them, and the returned
    // record holds what was saved.
    edit(r);
    platform::block_on(store.save_run(r));
    return r;
  }
  JobRun run(std::string id, std::string job_id, RunStatus status) {
    return run(std::move(id), std::move(job_id), status, [](JobRun&) {});
  }
  template <class Edit>
  JobStepRun step(const std::string& run_id, std::string step_id, RunStatus status, Edit edit) {
    JobStepRun s;
    // Must be built before step_id is moved from. Run "r1" and step "a" give "r1:a".
    s.id = run_id + ":" + step_id;
    s.run_id = run_id;
    s.step_id = std::move(step_id);
    s.status = status;
    edit(s);
    platform::block_on(store.save_step_run(s));
    return s;
  }
  JobStepRun step(const std::string& run_id, std::string step_id, RunStatus status) {
    return step(run_id, std::move(step_id), status, [](JobStepRun&) {});
  }
  void event(const std::string& run_id, std::string type, std::string message) {
    JobRunEvent e;
    e.run_id = run_id;
    // Fixed, so events fit runs whose job id is "job".
    e.job_id = "job";
    e.event_type = std::move(type);
    e.message = std::move(message);
    e.data = boost::json::object();
    platform::block_on(store.append_run_event(std::move(e)));
  }
};

}  // namespace job::testing
