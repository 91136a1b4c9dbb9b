/*
 * Converts run statuses, triggers and the stored records to and from JSON. Enums travel as words
 * looked up in name tables, and the record forms list the members that the generic codecs handle.
 * Runs and step runs also have append_json, which writes compact text straight into a string
 * without building a JSON value first. Its member order follows the record forms, so a member
 * added to one of these two records has to be added in both places.
 */
#include "job/store/records.hpp"

#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"
#include "job/store/record_reader.hpp"

namespace job {

using platform::json::DecodeError;

namespace {

// Indexed by the numeric value of RunStatus, so the order here must match the enum. These words
// are stored in files: renaming one makes existing records undecodable.
constexpr std::array<const char*, 6> kStatusNames = {"Pending",   "Running", "WaitingForInput",
                                                     "Succeeded", "Failed",  "Cancelled"};
// Also indexed by enum value. Custom must stay last, because decoding leaves the last entry out of
// its plain word search.
constexpr std::array<const char*, 5> kTriggerNames = {"Manual", "Scheduled", "Webhook", "Recovery", "Custom"};

// Marked noreturn so that the decoders can end with this call and need no return value after it.
[[noreturn]] void unknown_constructor(std::string_view tag, std::string_view type, const JsonPath& path) {
  throw DecodeError(
      "Unknown enum constructor " + std::string(tag) + " when deserializing " + std::string(type), path);
}

}  // namespace

// Precondition: the status is one of the six named values, since the index is not checked.
const char* run_status_name(RunStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

boost::json::value run_status_to_json(RunStatus status) {
  return boost::json::string(run_status_name(status));
}

// The position of the matching word becomes the enum value: "WaitingForInput" is found at index 2.
// The comparison is exact, so "running" in lower case is refused.
RunStatus run_status_from_json(const boost::json::value& v, const JsonPath& path) {
  const std::string tag = internal::jsonx::enum_tag(v, path, "RunStatus");
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (tag == kStatusNames[i]) return static_cast<RunStatus>(i);
  unknown_constructor(tag, "RunStatus", path);
}

// Lists the settled statuses by name, so a status added to the enum counts as unsettled until it
// is added here.
bool run_status_is_terminal(RunStatus status) {
  return status == RunStatus::Succeeded || status == RunStatus::Failed || status == RunStatus::Cancelled;
}

boost::json::value TriggerSource::to_json() const {
  // Custom carries text, so it is written as a pair such as ["Custom","nightly"]; the other kinds
  // are a bare word.
  if (kind == Kind::Custom) return boost::json::array{"Custom", custom};
  return boost::json::string(kTriggerNames[static_cast<std::size_t>(kind)]);
}

TriggerSource TriggerSource::from_json(const boost::json::value& v, const JsonPath& path) {
  const std::string tag = internal::jsonx::enum_tag(v, path, "TriggerSource");
  if (tag == "Custom") {
    const auto* a = v.if_array();
    // The Custom tag is accepted only in a two-element array; a longer or shorter one is refused,
    // so no payload is dropped or invented.
    if (!a || a->size() != 2)
      throw DecodeError(
          "Expected array to deserialize enum TriggerSource constructor Custom when derserializing "
          "TriggerSource",
          path);
    // The path gains index 1, so a payload that is not a string is reported at the element itself
    // and not at the whole trigger.
    JsonPath payload = path;
    payload.emplace_back(std::size_t{1});
    return custom_trigger(internal::jsonx::Decoder<std::string>::decode((*a)[1], payload));
  }
  // Stops one short of the table: indexes 0 to 3 are tried, and Custom has been dealt with above.
  for (std::size_t i = 0; i + 1 < kTriggerNames.size(); ++i)
    if (tag == kTriggerNames[i]) return TriggerSource{static_cast<Kind>(i), {}};
  unknown_constructor(tag, "TriggerSource", path);
}

}  // namespace job

// The stored records' JSON forms, members in write order; `missing_order` is the order in which a missing
// required member is reported.
namespace internal::jsonx {

using RunStatusWords = Via<job::run_status_to_json, job::run_status_from_json>;

JSONX_RECORD_FORM(job::SchedulePolicy, field("kind", &R::kind),
                  field("interval_minutes", &R::interval_minutes), field("timezone", &R::timezone));

JSONX_RECORD_FORM(job::JobDefinition, field("id", &R::id), field("kind", &R::kind),
                  field("enabled", &R::enabled), field("config", &R::config), field("schedule", &R::schedule),
                  field("retry_policy", &R::retry_policy), field("workflow_id", &R::workflow_id),
                  field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                  field("tags", &R::tags));
// Covers required members: a definition without both id and kind is reported as missing kind,
// which comes earlier here.
JSONX_MISSING_ORDER(job::JobDefinition, "updated_at", "tags", "kind", "id", "enabled", "created_at",
                    "config");

// The status goes through RunStatusWords, so files hold its word and not the enum's number.
JSONX_RECORD_FORM(job::JobRun, field("id", &R::id), field("job_id", &R::job_id),
                  field("trigger", &R::trigger), field("parent_run_id", &R::parent_run_id),
                  field("parent_step_id", &R::parent_step_id), field("depth", &R::depth),
                  field("workspace_dir", &R::workspace_dir), field<RunStatusWords>("status", &R::status),
                  field("attempt", &R::attempt), field("retry_of", &R::retry_of),
                  field("started_at", &R::started_at), field("finished_at", &R::finished_at),
                  field("summary", &R::summary), field("error", &R::error));
JSONX_MISSING_ORDER(job::JobRun, "trigger", "status", "job_id", "id", "depth", "attempt");

JSONX_RECORD_FORM(job::JobStepRun, field("id", &R::id), field("run_id", &R::run_id),
                  field("step_id", &R::step_id), field<RunStatusWords>("status", &R::status),
                  field("started_at", &R::started_at), field("finished_at", &R::finished_at),
                  field("metrics", &R::metrics), field("logs", &R::logs),
                  field("retry_count", &R::retry_count), field("summary", &R::summary),
                  field("output", &R::output),  // a present null is kept as a present value
                  field("error", &R::error), field("recovered_by", &R::recovered_by));
JSONX_MISSING_ORDER(job::JobStepRun, "step_id", "status", "run_id", "retry_count", "metrics", "logs", "id");

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(SchedulePolicy, JobDefinition, JobRun, JobStepRun)

namespace {

// Writes the comma before a member, not after it, so the last member needs no special case. The
// key is not escaped and must be a plain literal.
void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}
// The longest value, -2147483648, takes 11 characters, so the 16-byte buffer cannot overflow.
// to_chars adds no terminator; the end pointer gives the length.
void append_int(std::string& out, std::int32_t value) {
  char buffer[16];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}
void append_text(std::string& out, bool& first, std::string_view key, const std::string& value) {
  append_key(out, first, key);
  platform::json::write_string(out, value);
}
// An absent value writes nothing and leaves first unchanged, so the next member still gets the
// right comma. A present empty string is written as "".
void append_text(std::string& out, bool& first, std::string_view key,
                 const std::optional<std::string>& value) {
  if (value) append_text(out, first, key, *value);
}
void append_int(std::string& out, bool& first, std::string_view key, std::int32_t value) {
  append_key(out, first, key);
  append_int(out, value);
}
void append_int(std::string& out, bool& first, std::string_view key,
                const std::optional<std::int32_t>& value) {
  if (value) append_int(out, first, key, *value);
}
// The word goes out without escaping, which works because the status names are plain letters.
void append_status(std::string& out, bool& first, RunStatus status) {
  append_key(out, first, "status");
  out += '"';
  out += run_status_name(status);
  out += '"';
}

}  // namespace

// Appends to out without clearing it, so a caller can build larger text around the record. Absent
// optional members are left out, not written as null.
void append_json(std::string& out, const JobRun& run) {
  bool first = true;
  out += '{';
  append_text(out, first, "id", run.id);
  append_text(out, first, "job_id", run.job_id);
  append_key(out, first, "trigger");
  // Repeats the two shapes of TriggerSource::to_json by hand; a change to one needs the same
  // change here, or the two texts differ. Only the custom text is escaped, since it is free input.
  if (run.trigger.kind == TriggerSource::Kind::Custom) {
    out += "[\"Custom\",";
    platform::json::write_string(out, run.trigger.custom);
    out += ']';
  } else {
    out += '"';
    out += kTriggerNames[static_cast<std::size_t>(run.trigger.kind)];
    out += '"';
  }
  append_text(out, first, "parent_run_id", run.parent_run_id);
  append_text(out, first, "parent_step_id", run.parent_step_id);
  append_int(out, first, "depth", run.depth);
  append_text(out, first, "workspace_dir", run.workspace_dir);
  append_status(out, first, run.status);
  append_int(out, first, "attempt", run.attempt);
  append_text(out, first, "retry_of", run.retry_of);
  append_int(out, first, "started_at", run.started_at);
  append_int(out, first, "finished_at", run.finished_at);
  append_text(out, first, "summary", run.summary);
  append_text(out, first, "error", run.error);
  out += '}';
}

// Metrics and logs are written even when empty, because both are required members when the record
// is read back.
void append_json(std::string& out, const JobStepRun& step) {
  bool first = true;
  out += '{';
  append_text(out, first, "id", step.id);
  append_text(out, first, "run_id", step.run_id);
  append_text(out, first, "step_id", step.step_id);
  append_status(out, first, step.status);
  append_int(out, first, "started_at", step.started_at);
  append_int(out, first, "finished_at", step.finished_at);
  append_key(out, first, "metrics");
  out += platform::json::write(step.metrics);
  append_key(out, first, "logs");
  out += '[';
  // The index decides the comma: two logs a and b give ["a","b"], and none gives [].
  for (std::size_t i = 0; i < step.logs.size(); ++i) {
    if (i) out += ',';
    platform::json::write_string(out, step.logs[i]);
  }
  out += ']';
  append_int(out, first, "retry_count", step.retry_count);
  append_text(out, first, "summary", step.summary);
  // Tests whether an output is present, not what it holds: a present JSON null is written as
  // "output":null, while an absent output leaves the member out.
  if (step.output) {
    append_key(out, first, "output");
    out += platform::json::write(*step.output);
  }
  append_text(out, first, "error", step.error);
  append_text(out, first, "recovered_by", step.recovered_by);
  out += '}';
}

// Builds the map key of a step run from the raw ids: "r1" and "Collect Sources" give "r1:Collect
// Sources", 2 + 1 + 15 = 18 characters, reserved up front to avoid regrowth.
std::string step_run_key(std::string_view run_id, std::string_view step_id) {
  std::string key;
  key.reserve(run_id.size() + 1 + step_id.size());
  key.append(run_id).append(":").append(step_id);
  return key;
}

}  // namespace job
