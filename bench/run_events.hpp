#pragma once
// What the job UI benches share: the finished run r1 of the job "job", its "job.started" event, and its
// step events written straight into its events.jsonl, so that a run of thousands of events is set up at once.
#include <filesystem>
#include <functional>
#include <string>

#include "job/engine/run_events.hpp"
#include "job/store/records.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace bench {

// The run r1 of "job", succeeded, started at 1.
inline job::JobRun finished_run() {
  job::JobRun run;
  run.id = "r1";
  run.job_id = "job";
  run.status = job::RunStatus::Succeeded;
  run.started_at = 1;
  return run;
}

// The "job.started" event of r1.
inline job::JobRunEvent started_event() {
  job::JobRunEvent first;
  first.run_id = "r1";
  first.job_id = "job";
  first.event_type = "job.started";
  first.data = boost::json::object();
  return first;
}

// The events.jsonl below `root` (the last one found; a store with one run has one).
inline std::string events_file_under(const std::string& root) {
  std::string events_file;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.path().filename() == "events.jsonl") events_file = entry.path().string();
  return events_file;
}

// Writes `count` step events of r1 as the lines of `path`: step.started and step.succeeded in turn, each
// Running, with its index in its message and data; event i is of the step `step_of(i)` at `time_of(i)`.
inline void write_step_events(const std::string& path, int count,
                              const std::function<std::string(int)>& step_of,
                              const std::function<job::JobTime(int)>& time_of) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    job::JobRunEvent e = started_event();
    e.event_type = i % 2 ? "step.succeeded" : "step.started";
    e.step_id = step_of(i);
    e.timestamp = time_of(i);
    e.status = job::RunStatus::Running;
    e.message = "step event number " + std::to_string(i);
    e.data = boost::json::object{{"attempt", 1}, {"index", i}};
    if (!text.empty()) text += '\n';
    text += platform::json::write(e.to_json());
  }
  testsupport::write_file(path, text);
}

}  // namespace bench
