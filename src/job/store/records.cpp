#include "job/store/records.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "job/store/record_reader.hpp"

namespace job {

using platform::json::DecodeError;

namespace {

constexpr std::array<const char*, 6> kStatusNames = {"Pending",   "Running", "WaitingForInput",
                                                     "Succeeded", "Failed",  "Cancelled"};
constexpr std::array<const char*, 5> kTriggerNames = {"Manual", "Scheduled", "Webhook", "Recovery", "Custom"};

// The tag of an enumeration value: a string, or the first element of an array.
std::string_view enum_tag(const boost::json::value& v, const JsonPath& path, std::string_view type) {
  if (const auto* s = v.if_string()) return *s;
  if (const auto* a = v.if_array()) {
    if (a->empty())
      throw DecodeError("Missing tag in array[0] when derserializing " + std::string(type), path);
    if (const auto* s = (*a)[0].if_string()) return *s;
    throw DecodeError("Expected string tag at array[0] when derserializing " + std::string(type), path);
  }
  throw DecodeError("Expected string or array for tag in enum when derserializing " + std::string(type),
                    path);
}

[[noreturn]] void unknown_constructor(std::string_view tag, std::string_view type, const JsonPath& path) {
  throw DecodeError(
      "Unknown enum constructor " + std::string(tag) + " when deserializing " + std::string(type), path);
}

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

template <class T>
void put_optional(boost::json::object& o, std::string_view key, const std::optional<T>& value) {
  if (value) o[key] = *value;
}

}  // namespace

const char* run_status_name(RunStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

boost::json::value run_status_to_json(RunStatus status) {
  return boost::json::string(run_status_name(status));
}

RunStatus run_status_from_json(const boost::json::value& v, const JsonPath& path) {
  std::string_view tag = enum_tag(v, path, "RunStatus");
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (tag == kStatusNames[i]) return static_cast<RunStatus>(i);
  unknown_constructor(tag, "RunStatus", path);
}

bool run_status_is_terminal(RunStatus status) {
  return status == RunStatus::Succeeded || status == RunStatus::Failed || status == RunStatus::Cancelled;
}

boost::json::value TriggerSource::to_json() const {
  if (kind == Kind::Custom) return boost::json::array{"Custom", custom};
  return boost::json::string(kTriggerNames[static_cast<std::size_t>(kind)]);
}

TriggerSource TriggerSource::from_json(const boost::json::value& v, const JsonPath& path) {
  std::string_view tag = enum_tag(v, path, "TriggerSource");
  if (tag == "Custom") {
    const auto* a = v.if_array();
    if (!a || a->size() != 2)
      throw DecodeError(
          "Expected array to deserialize enum TriggerSource constructor Custom when derserializing "
          "TriggerSource",
          path);
    JsonPath payload = path;
    payload.emplace_back(std::size_t{1});
    return custom_trigger(internal::jsonx::Decoder<std::string>::decode((*a)[1], payload));
  }
  for (std::size_t i = 0; i + 1 < kTriggerNames.size(); ++i)
    if (tag == kTriggerNames[i]) return TriggerSource{static_cast<Kind>(i), {}};
  unknown_constructor(tag, "TriggerSource", path);
}

boost::json::value SchedulePolicy::to_json() const {
  boost::json::object o;
  o["kind"] = kind;
  put_optional(o, "interval_minutes", interval_minutes);
  put_optional(o, "timezone", timezone);
  return o;
}

SchedulePolicy SchedulePolicy::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "SchedulePolicy");
  auto kind = r.get<std::string>("kind");
  auto interval_minutes = r.get<std::int32_t>("interval_minutes");
  auto timezone = r.get<std::string>("timezone");
  r.require({"kind"});
  return SchedulePolicy{std::move(*kind), interval_minutes, std::move(timezone)};
}

boost::json::value JobDefinition::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["kind"] = kind;
  o["enabled"] = enabled;
  o["config"] = config;
  if (schedule) o["schedule"] = schedule->to_json();
  if (retry_policy) o["retry_policy"] = retry_policy->to_json();
  put_optional(o, "workflow_id", workflow_id);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  o["tags"] = string_array(tags);
  return o;
}

JobDefinition JobDefinition::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "JobDefinition");
  JobDefinition d;
  auto id = r.get<std::string>("id");
  auto kind = r.get<std::string>("kind");
  auto enabled = r.get<bool>("enabled");
  auto config = r.get<boost::json::value>("config");
  d.schedule = r.get<SchedulePolicy>("schedule");
  d.retry_policy = r.get<RetryPolicy>("retry_policy");
  d.workflow_id = r.get<std::string>("workflow_id");
  auto created_at = r.get<std::int32_t>("created_at");
  auto updated_at = r.get<std::int32_t>("updated_at");
  auto tags = r.get<std::vector<std::string>>("tags");
  r.require({"updated_at", "tags", "kind", "id", "enabled", "created_at", "config"});
  d.id = std::move(*id);
  d.kind = std::move(*kind);
  d.enabled = *enabled;
  d.config = owned_json(*config);
  d.created_at = *created_at;
  d.updated_at = *updated_at;
  d.tags = std::move(*tags);
  return d;
}

boost::json::value JobRun::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["job_id"] = job_id;
  o["trigger"] = trigger.to_json();
  put_optional(o, "parent_run_id", parent_run_id);
  put_optional(o, "parent_step_id", parent_step_id);
  o["depth"] = depth;
  put_optional(o, "workspace_dir", workspace_dir);
  o["status"] = run_status_to_json(status);
  o["attempt"] = attempt;
  put_optional(o, "retry_of", retry_of);
  put_optional(o, "started_at", started_at);
  put_optional(o, "finished_at", finished_at);
  put_optional(o, "summary", summary);
  put_optional(o, "error", error);
  return o;
}

JobRun JobRun::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "JobRun");
  JobRun run;
  auto id = r.get<std::string>("id");
  auto job_id = r.get<std::string>("job_id");
  auto trigger = r.get<TriggerSource>("trigger");
  run.parent_run_id = r.get<std::string>("parent_run_id");
  run.parent_step_id = r.get<std::string>("parent_step_id");
  auto depth = r.get<std::int32_t>("depth");
  run.workspace_dir = r.get<std::string>("workspace_dir");
  auto status = r.get<RunStatus>("status");
  auto attempt = r.get<std::int32_t>("attempt");
  run.retry_of = r.get<std::string>("retry_of");
  run.started_at = r.get<std::int32_t>("started_at");
  run.finished_at = r.get<std::int32_t>("finished_at");
  run.summary = r.get<std::string>("summary");
  run.error = r.get<std::string>("error");
  r.require({"trigger", "status", "job_id", "id", "depth", "attempt"});
  run.id = std::move(*id);
  run.job_id = std::move(*job_id);
  run.trigger = std::move(*trigger);
  run.depth = *depth;
  run.status = *status;
  run.attempt = *attempt;
  return run;
}

boost::json::value JobStepRun::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["run_id"] = run_id;
  o["step_id"] = step_id;
  o["status"] = run_status_to_json(status);
  put_optional(o, "started_at", started_at);
  put_optional(o, "finished_at", finished_at);
  o["metrics"] = metrics;
  o["logs"] = string_array(logs);
  o["retry_count"] = retry_count;
  put_optional(o, "summary", summary);
  if (output) o["output"] = *output;
  put_optional(o, "error", error);
  return o;
}

JobStepRun JobStepRun::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "JobStepRun");
  JobStepRun step;
  auto id = r.get<std::string>("id");
  auto run_id = r.get<std::string>("run_id");
  auto step_id = r.get<std::string>("step_id");
  auto status = r.get<RunStatus>("status");
  step.started_at = r.get<std::int32_t>("started_at");
  step.finished_at = r.get<std::int32_t>("finished_at");
  auto metrics = r.get<boost::json::value>("metrics");
  auto logs = r.get<std::vector<std::string>>("logs");
  auto retry_count = r.get<std::int32_t>("retry_count");
  step.summary = r.get<std::string>("summary");
  if (auto output = r.get<boost::json::value>("output")) step.output = owned_json(*output);
  step.error = r.get<std::string>("error");
  r.require({"step_id", "status", "run_id", "retry_count", "metrics", "logs", "id"});
  step.id = std::move(*id);
  step.run_id = std::move(*run_id);
  step.step_id = std::move(*step_id);
  step.status = *status;
  step.metrics = owned_json(*metrics);
  step.logs = std::move(*logs);
  step.retry_count = *retry_count;
  return step;
}

namespace {

void append_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}
void append_int(std::string& out, std::int32_t value) {
  char buffer[16];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}
void append_text(std::string& out, bool& first, std::string_view key, const std::string& value) {
  append_key(out, first, key);
  platform::json::write_string(out, value);
}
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
void append_status(std::string& out, bool& first, RunStatus status) {
  append_key(out, first, "status");
  out += '"';
  out += run_status_name(status);
  out += '"';
}

}  // namespace

void append_json(std::string& out, const JobRun& run) {
  bool first = true;
  out += '{';
  append_text(out, first, "id", run.id);
  append_text(out, first, "job_id", run.job_id);
  append_key(out, first, "trigger");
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
  for (std::size_t i = 0; i < step.logs.size(); ++i) {
    if (i) out += ',';
    platform::json::write_string(out, step.logs[i]);
  }
  out += ']';
  append_int(out, first, "retry_count", step.retry_count);
  append_text(out, first, "summary", step.summary);
  if (step.output) {
    append_key(out, first, "output");
    out += platform::json::write(*step.output);
  }
  append_text(out, first, "error", step.error);
  out += '}';
}

std::string step_run_key(std::string_view run_id, std::string_view step_id) {
  std::string key;
  key.reserve(run_id.size() + 1 + step_id.size());
  key.append(run_id).append(":").append(step_id);
  return key;
}

}  // namespace job
