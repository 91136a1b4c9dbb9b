#include "gateway/client/payloads.hpp"

#include <boost/json.hpp>
#include <utility>

namespace gateway::client {

namespace {

using boost::json::array;
using boost::json::object;
using protocol::ObjectReader;
using protocol::required;

template <class T>
Json list_json(const std::vector<T>& items) {
  array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// A list member: a JSON array whose elements are read in order, each at its index below the member's path.
template <class T>
auto list_reader() {
  return [](const Json& v, const Path& path) {
    if (!v.is_array()) protocol::decode_fail(path, std::string(platform::json::kExpectedArray));
    std::vector<T> out;
    const auto& items = v.get_array();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      out.push_back(T::from_json(items[i], protocol::with_index(path, i)));
    return out;
  };
}

template <class T>
auto record_reader() {
  return [](const Json& v, const Path& path) { return T::from_json(v, path); };
}

}  // namespace

Json JobsListPayload::to_json() const {
  object o;
  o.emplace("jobs", list_json(jobs));
  return o;
}
JobsListPayload JobsListPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "JobsListPayload");
  auto jobs = r.take("jobs", list_reader<job::JobDefinition>());
  return {required(r, jobs, "jobs")};
}

Json JobPayload::to_json() const {
  object o;
  o.emplace("job", job.to_json());
  return o;
}
JobPayload JobPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "JobPayload");
  auto job = r.take("job", record_reader<job::JobDefinition>());
  return {required(r, job, "job")};
}

Json JobMutationPayload::to_json() const {
  object o;
  o.emplace("status", status);
  if (job) o.emplace("job", job->to_json());
  if (run) o.emplace("run", run->to_json());
  return o;
}
JobMutationPayload JobMutationPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "JobMutationPayload");
  auto status = r.text("status");
  auto job = r.take("job", record_reader<job::JobDefinition>());
  auto run = r.take("run", record_reader<job::JobRun>());
  JobMutationPayload out;
  out.status = required(r, status, "status");
  out.job = std::move(job);
  out.run = std::move(run);
  return out;
}

Json JobRunsPayload::to_json() const {
  object o;
  o.emplace("runs", list_json(runs));
  return o;
}
JobRunsPayload JobRunsPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "JobRunsPayload");
  auto runs = r.take("runs", list_reader<job::JobRun>());
  return {required(r, runs, "runs")};
}

Json JobRunDetails::to_json() const {
  object o;
  o.emplace("run", run.to_json());
  o.emplace("steps", list_json(steps));
  o.emplace("artifacts", list_json(artifacts));
  return o;
}
JobRunDetails JobRunDetails::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "JobRunDetails");
  auto run = r.take("run", record_reader<job::JobRun>());
  auto steps = r.take("steps", list_reader<job::JobStepRun>());
  auto artifacts = r.take("artifacts", list_reader<job::ArtifactRecord>());
  JobRunDetails out;
  out.steps = required(r, steps, "steps");
  out.run = required(r, run, "run");
  out.artifacts = required(r, artifacts, "artifacts");
  return out;
}

Json RunInfo::to_json() const {
  object o;
  o.emplace("run_id", run_id);
  o.emplace("session_key", session_key);
  o.emplace("status", status);
  o.emplace("created_at", created_at);
  if (completed_at) o.emplace("completed_at", *completed_at);
  if (result) o.emplace("result", *result);
  if (error) o.emplace("error", error->to_json());
  return o;
}
RunInfo RunInfo::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "RunInfo");
  auto run_id = r.text("run_id");
  auto session_key = r.text("session_key");
  auto status = r.text("status");
  auto created_at = r.int32("created_at");
  auto completed_at = r.int32("completed_at");
  auto result = r.json("result");
  auto error = r.take("error", record_reader<protocol::ErrorShape>());
  RunInfo out;
  out.status = required(r, status, "status");
  out.session_key = required(r, session_key, "session_key");
  out.run_id = required(r, run_id, "run_id");
  out.created_at = required(r, created_at, "created_at");
  out.completed_at = completed_at;
  out.result = std::move(result);
  out.error = std::move(error);
  return out;
}

Json RunsListPayload::to_json() const {
  object o;
  o.emplace("runs", list_json(runs));
  return o;
}
RunsListPayload RunsListPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "RunsListPayload");
  auto runs = r.take("runs", list_reader<RunInfo>());
  return {required(r, runs, "runs")};
}

Json ChannelsListPayload::to_json() const {
  object o;
  o.emplace("channels", list_json(channels));
  return o;
}
ChannelsListPayload ChannelsListPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "ChannelsListPayload");
  auto channels = r.take("channels", list_reader<channel::ChannelDock>());
  return {required(r, channels, "channels")};
}

Json ChannelMutationPayload::to_json() const {
  object o;
  o.emplace("status", status);
  o.emplace("channel_id", channel_id);
  if (account_id) o.emplace("account_id", *account_id);
  return o;
}
ChannelMutationPayload ChannelMutationPayload::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "ChannelMutationPayload");
  auto status = r.text("status");
  auto channel_id = r.text("channel_id");
  auto account_id = r.text("account_id");
  ChannelMutationPayload out;
  out.status = required(r, status, "status");
  out.channel_id = required(r, channel_id, "channel_id");
  out.account_id = std::move(account_id);
  return out;
}

}  // namespace gateway::client
