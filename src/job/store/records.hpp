#pragma once
// The plain records of the job system: a job definition with its schedule, one run of a job with what
// started it, one executed step of a run, and the state runs and steps share. They are stored as JSON (the
// definitions file, each run's meta.json, one file per step run, the runs index), sent and received by the
// gateway's job API, and refer to one another only by id.
//
// JSON forms: objects with keys in declaration order; absent optional fields are left out (never null); ints
// are plain decimal numbers. Decoding (`from_json(value, path)`, path = the value's place in its document,
// empty for a whole document) follows job/record_reader.hpp: the first wrongly typed present key wins, then
// the first missing required key in a fixed order per record; errors are platform::json::DecodeError, whose
// decode_text() is the form users see, e.g.
//   JsonDecodeError((/status, Unknown enum constructor Done when deserializing RunStatus))
//
// Times are job times (job/time.hpp): the low 32 bits of epoch milliseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "job/engine/workflow.hpp"
#include "job/time.hpp"
#include "platform/json/value.hpp"

namespace job {

using JsonPath = internal::jsonx::Path;
// The state of a run and of a step run, in this order. JSON: the case name as a string.
enum class RunStatus : std::uint8_t { Pending, Running, WaitingForInput, Succeeded, Failed, Cancelled };

const char* run_status_name(RunStatus status);
boost::json::value run_status_to_json(RunStatus status);
// A string tag, or an array whose first element is the tag (other elements ignored). Messages: "Missing tag
// in array[0] when derserializing RunStatus", "Expected string tag at array[0] when derserializing
// RunStatus", "Expected string or array for tag in enum when derserializing RunStatus", "Unknown enum
// constructor <tag> when deserializing RunStatus".
RunStatus run_status_from_json(const boost::json::value& v, const JsonPath& path = {});
// Succeeded, Failed and Cancelled.
bool run_status_is_terminal(RunStatus status);

// What started a run. JSON: the case name as a string; Custom as ["Custom", payload].
struct TriggerSource {
  enum class Kind : std::uint8_t { Manual, Scheduled, Webhook, Recovery, Custom };
  Kind kind = Kind::Manual;
  std::string custom;  // the payload of Custom; empty otherwise

  static TriggerSource manual() { return {Kind::Manual, {}}; }
  static TriggerSource scheduled() { return {Kind::Scheduled, {}}; }
  static TriggerSource webhook() { return {Kind::Webhook, {}}; }
  static TriggerSource recovery() { return {Kind::Recovery, {}}; }
  static TriggerSource custom_trigger(std::string name) { return {Kind::Custom, std::move(name)}; }

  boost::json::value to_json() const;
  // The enumeration rule of RunStatus with the type name TriggerSource; Custom needs exactly two elements
  // ("Expected array to deserialize enum TriggerSource constructor Custom when derserializing
  // TriggerSource"), its payload read as text at path + "/1".
  static TriggerSource from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const TriggerSource&, const TriggerSource&) = default;
};

struct SchedulePolicy {
  std::string kind;
  std::optional<std::int32_t> interval_minutes;  // the due rule skips a schedule without it or with <= 0
  std::optional<std::string> timezone;

  boost::json::value to_json() const;
  // Missing-key order: kind.
  static SchedulePolicy from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};

struct JobDefinition {
  std::string id;
  std::string kind;  // free text; compiled proposals carry "job.proposal" or "job.controller"
  bool enabled = true;
  boost::json::value config;  // free-form, stored unchanged (null included)
  std::optional<SchedulePolicy> schedule;
  std::optional<RetryPolicy> retry_policy;
  std::optional<std::string> workflow_id;
  JobTime created_at = 0;
  JobTime updated_at = 0;
  std::vector<std::string> tags;

  boost::json::value to_json() const;
  // Missing-key order: updated_at, tags, kind, id, enabled, created_at, config.
  static JobDefinition from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobDefinition&, const JobDefinition&) = default;
};

struct JobRun {
  std::string id;  // also the name of the run's directory under runs/
  std::string job_id;
  TriggerSource trigger;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_step_id;
  std::int32_t depth = 0;
  std::optional<std::string> workspace_dir;
  RunStatus status = RunStatus::Pending;
  std::int32_t attempt = 1;
  std::optional<std::string> retry_of;
  std::optional<JobTime> started_at;
  std::optional<JobTime> finished_at;
  std::optional<std::string> summary;
  std::optional<std::string> error;

  boost::json::value to_json() const;
  // Missing-key order: trigger, status, job_id, id, depth, attempt.
  static JobRun from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobRun&, const JobRun&) = default;
};

struct JobStepRun {
  std::string id;
  std::string run_id;
  std::string step_id;
  RunStatus status = RunStatus::Pending;
  std::optional<JobTime> started_at;
  std::optional<JobTime> finished_at;
  boost::json::value metrics;  // free-form, stored unchanged
  std::vector<std::string> logs;
  std::int32_t retry_count = 0;
  std::optional<std::string> summary;
  std::optional<boost::json::value> output;  // a present null is a present value
  std::optional<std::string> error;
  // The recovery that filled the record from what the step's work left while no executor ran it
  // (StepRecoverySource::name, job/engine/run_events.hpp); none for a step its executor recorded.
  std::optional<std::string> recovered_by;

  boost::json::value to_json() const;
  // Missing-key order: step_id, status, run_id, retry_count, metrics, logs, id.
  static JobStepRun from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const JobStepRun&, const JobStepRun&) = default;
};

// Append the compact JSON text of a run or step run to `out`: the same bytes as
// platform::json::write(record.to_json()), without building the value (the runs index writes many).
void append_json(std::string& out, const JobRun& run);
void append_json(std::string& out, const JobStepRun& step);
// The same text on its own.
template <class Record>
std::string json_text(const Record& record) {
  std::string text;
  append_json(text, record);
  return text;
}

// The key of a step run in the store: run id, ":", step id, without escaping (so run "a:b" with step "c"
// and run "a" with step "b:c" share one key).
std::string step_run_key(std::string_view run_id, std::string_view step_id);
inline std::string step_run_key(const JobStepRun& step) { return step_run_key(step.run_id, step.step_id); }

}  // namespace job

namespace internal::jsonx {
template <>
struct Decoder<job::RunStatus> {
  static job::RunStatus decode(const boost::json::value& v, const Path& path) {
    return job::run_status_from_json(v, path);
  }
};
}  // namespace internal::jsonx
