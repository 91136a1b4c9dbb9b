#include "job/proposal/records.hpp"

namespace job {

using platform::json::DecodeError;

namespace {

// These messages are the system's established output, misspelling of "deserializing" included: clients
// match on them, so the spelling is intended.
constexpr std::string_view kTagSuffix = " when derserializing JobProposalStatus";

boost::json::array strings_to_json(const std::vector<std::string>& texts) {
  boost::json::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

void put_optional(boost::json::object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

}  // namespace

std::string_view job_proposal_status_name(JobProposalStatus status) {
  switch (status) {
    case JobProposalStatus::Draft:
      return "Draft";
    case JobProposalStatus::Confirmed:
      return "Confirmed";
    case JobProposalStatus::Rejected:
      return "Rejected";
  }
  return "Draft";
}

boost::json::value job_proposal_status_to_json(JobProposalStatus status) {
  return boost::json::string(job_proposal_status_name(status));
}

JobProposalStatus job_proposal_status_from_json(const boost::json::value& v, const JsonPath& path) {
  std::string_view tag;
  if (const auto* s = v.if_string()) {
    tag = *s;
  } else if (const auto* a = v.if_array()) {
    if (a->empty()) throw DecodeError("Missing tag in array[0]" + std::string(kTagSuffix), path);
    const auto* first = (*a)[0].if_string();
    if (!first) throw DecodeError("Expected string tag at array[0]" + std::string(kTagSuffix), path);
    tag = *first;
  } else {
    throw DecodeError("Expected string or array for tag in enum" + std::string(kTagSuffix), path);
  }
  if (tag == "Draft") return JobProposalStatus::Draft;
  if (tag == "Confirmed") return JobProposalStatus::Confirmed;
  if (tag == "Rejected") return JobProposalStatus::Rejected;
  throw DecodeError("Unknown enum constructor " + std::string(tag) + " when deserializing JobProposalStatus",
                    path);
}

boost::json::value JobProposalStep::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["title"] = title;
  o["prompt"] = prompt;
  o["kind"] = kind;
  o["metadata"] = metadata;
  put_optional(o, "child_profile", child_profile);
  put_optional(o, "execution_mode", execution_mode);
  put_optional(o, "execution_target", execution_target);
  if (include_parent_outputs) o["include_parent_outputs"] = *include_parent_outputs;
  if (max_depth) o["max_depth"] = *max_depth;
  return o;
}

JobProposalStep JobProposalStep::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "JobProposalStep");
  auto id = r.get<std::string>("id");
  auto title = r.get<std::string>("title");
  auto prompt = r.get<std::string>("prompt");
  auto kind = r.get<std::string>("kind");
  auto metadata = r.get<boost::json::value>("metadata");
  auto child_profile = r.get<std::string>("child_profile");
  auto execution_mode = r.get<std::string>("execution_mode");
  auto execution_target = r.get<std::string>("execution_target");
  auto include_parent_outputs = r.get<bool>("include_parent_outputs");
  auto max_depth = r.get<std::int32_t>("max_depth");
  r.require({"title", "prompt", "metadata", "kind", "id"});
  return JobProposalStep{std::move(*id),
                         std::move(*title),
                         std::move(*prompt),
                         std::move(*kind),
                         owned_json(*metadata),
                         std::move(child_profile),
                         std::move(execution_mode),
                         std::move(execution_target),
                         include_parent_outputs,
                         max_depth};
}

std::vector<JobProposalStep> job_proposal_steps_from_json(const boost::json::value& v, const JsonPath& path) {
  return internal::jsonx::decode_array<JobProposalStep>(v, path);
}

boost::json::value job_proposal_steps_to_json(const std::vector<JobProposalStep>& steps) {
  boost::json::array out;
  for (const auto& step : steps) out.push_back(step.to_json());
  return out;
}

boost::json::value JobProposal::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["title"] = title;
  o["request_text"] = request_text;
  o["summary"] = summary;
  o["revision_history"] = strings_to_json(revision_history);
  put_optional(o, "suggested_family", suggested_family);
  put_optional(o, "profile_id", profile_id);
  put_optional(o, "profile_role", profile_role);
  o["profile_metadata"] = profile_metadata;
  o["status"] = job_proposal_status_to_json(status);
  o["steps"] = job_proposal_steps_to_json(steps);
  o["tags"] = strings_to_json(tags);
  put_optional(o, "channel_id", channel_id);
  put_optional(o, "account_id", account_id);
  put_optional(o, "recipient", recipient);
  put_optional(o, "thread_id", thread_id);
  put_optional(o, "presented_message_id", presented_message_id);
  put_optional(o, "job_id", job_id);
  put_optional(o, "workflow_id", workflow_id);
  put_optional(o, "last_run_id", last_run_id);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

JobProposal JobProposal::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "JobProposal");
  JobProposal p;
  auto id = r.get<std::string>("id");
  auto title = r.get<std::string>("title");
  auto request_text = r.get<std::string>("request_text");
  auto summary = r.get<std::string>("summary");
  auto revision_history = r.get<std::vector<std::string>>("revision_history");
  p.suggested_family = r.get<std::string>("suggested_family");
  p.profile_id = r.get<std::string>("profile_id");
  p.profile_role = r.get<std::string>("profile_role");
  auto profile_metadata = r.get<boost::json::value>("profile_metadata");
  auto status = r.get<JobProposalStatus>("status");
  auto steps = r.get<std::vector<JobProposalStep>>("steps");
  auto tags = r.get<std::vector<std::string>>("tags");
  p.channel_id = r.get<std::string>("channel_id");
  p.account_id = r.get<std::string>("account_id");
  p.recipient = r.get<std::string>("recipient");
  p.thread_id = r.get<std::string>("thread_id");
  p.presented_message_id = r.get<std::string>("presented_message_id");
  p.job_id = r.get<std::string>("job_id");
  p.workflow_id = r.get<std::string>("workflow_id");
  p.last_run_id = r.get<std::string>("last_run_id");
  auto created_at = r.get<std::int32_t>("created_at");
  auto updated_at = r.get<std::int32_t>("updated_at");
  r.require({"updated_at", "title", "tags", "summary", "steps", "status", "revision_history", "request_text",
             "profile_metadata", "id", "created_at"});
  p.id = std::move(*id);
  p.title = std::move(*title);
  p.request_text = std::move(*request_text);
  p.summary = std::move(*summary);
  p.revision_history = std::move(*revision_history);
  p.profile_metadata = owned_json(*profile_metadata);
  p.status = *status;
  p.steps = std::move(*steps);
  p.tags = std::move(*tags);
  p.created_at = *created_at;
  p.updated_at = *updated_at;
  return p;
}

}  // namespace job
