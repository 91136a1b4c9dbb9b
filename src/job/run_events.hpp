#pragma once
// The event log of a run: runs/<run id>/events.jsonl, one compact JSON event per line in the order of
// appending, lines separated by a single line feed, no line feed after the last one.
//
// Appends (SystemStore::append_run_event) do not take the store lock: a caller may hold it. Within the
// process every log has one descriptor, opened with O_APPEND, and its appends queue for it, so each event
// is written whole, as one write of "\n" + line (the line alone into an empty log), and no event is lost
// or interleaved, however many tasks append at once. Appends of other processes land whole too (O_APPEND).
// A log holding only white space is truncated and gets the line alone.
//
// Listing (SystemStore::list_run_events) reads the whole file and decodes every non-blank line (trimmed of
// tabs, line feeds, carriage returns and spaces). A last line that is not valid JSON is taken for one torn
// by a crash during its write and skipped; any other bad line fails the listing with
// "Failed to parse run event from <path>: <error text>".

#include <optional>
#include <string>

#include "job/records.hpp"

namespace job {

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

}  // namespace job
