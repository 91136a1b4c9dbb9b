#include "job/controller/records.hpp"

namespace job {

namespace {

void put_optional(boost::json::object& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

boost::json::array text_list(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

boost::json::value JobControllerState::to_json() const {
  boost::json::object o;
  o["controller_job_id"] = controller_job_id;
  o["controller_run_id"] = controller_run_id;
  o["family"] = family;
  put_optional(o, "profile_id", profile_id);
  o["objective"] = objective;
  o["active_iteration_ids"] = text_list(active_iteration_ids);
  o["accepted_iteration_ids"] = text_list(accepted_iteration_ids);
  o["rejected_iteration_ids"] = text_list(rejected_iteration_ids);
  put_optional(o, "best_iteration_id", best_iteration_id);
  o["frontier"] = text_list(frontier);
  o["metadata"] = metadata;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

JobControllerState JobControllerState::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, type_name);
  JobControllerState s;
  auto controller_job_id = r.get<std::string>("controller_job_id");
  auto controller_run_id = r.get<std::string>("controller_run_id");
  auto family = r.get<std::string>("family");
  s.profile_id = r.get<std::string>("profile_id");
  auto objective = r.get<std::string>("objective");
  auto active = r.get<std::vector<std::string>>("active_iteration_ids");
  auto accepted = r.get<std::vector<std::string>>("accepted_iteration_ids");
  auto rejected = r.get<std::vector<std::string>>("rejected_iteration_ids");
  s.best_iteration_id = r.get<std::string>("best_iteration_id");
  auto frontier = r.get<std::vector<std::string>>("frontier");
  auto metadata = r.get<boost::json::value>("metadata");
  auto created_at = r.get<std::int32_t>("created_at");
  auto updated_at = r.get<std::int32_t>("updated_at");
  r.require({"updated_at", "rejected_iteration_ids", "objective", "metadata", "frontier", "family",
             "created_at", "controller_run_id", "controller_job_id", "active_iteration_ids",
             "accepted_iteration_ids"});
  s.controller_job_id = std::move(*controller_job_id);
  s.controller_run_id = std::move(*controller_run_id);
  s.family = std::move(*family);
  s.objective = std::move(*objective);
  s.active_iteration_ids = std::move(*active);
  s.accepted_iteration_ids = std::move(*accepted);
  s.rejected_iteration_ids = std::move(*rejected);
  s.frontier = std::move(*frontier);
  s.metadata = owned_json(*metadata);
  s.created_at = *created_at;
  s.updated_at = *updated_at;
  return s;
}

boost::json::value JobControllerIteration::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["controller_job_id"] = controller_job_id;
  o["controller_run_id"] = controller_run_id;
  put_optional(o, "parent_iteration_id", parent_iteration_id);
  o["title"] = title;
  o["hypothesis"] = hypothesis;
  o["status"] = status;
  put_optional(o, "decision", decision);
  o["child_job_ids"] = text_list(child_job_ids);
  o["child_run_ids"] = text_list(child_run_ids);
  o["metadata"] = metadata;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

JobControllerIteration JobControllerIteration::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, type_name);
  JobControllerIteration it;
  auto id = r.get<std::string>("id");
  auto controller_job_id = r.get<std::string>("controller_job_id");
  auto controller_run_id = r.get<std::string>("controller_run_id");
  it.parent_iteration_id = r.get<std::string>("parent_iteration_id");
  auto title = r.get<std::string>("title");
  auto hypothesis = r.get<std::string>("hypothesis");
  auto status = r.get<std::string>("status");
  it.decision = r.get<std::string>("decision");
  auto child_jobs = r.get<std::vector<std::string>>("child_job_ids");
  auto child_runs = r.get<std::vector<std::string>>("child_run_ids");
  auto metadata = r.get<boost::json::value>("metadata");
  auto created_at = r.get<std::int32_t>("created_at");
  auto updated_at = r.get<std::int32_t>("updated_at");
  r.require({"updated_at", "title", "status", "metadata", "id", "hypothesis", "created_at",
             "controller_run_id", "controller_job_id", "child_run_ids", "child_job_ids"});
  it.id = std::move(*id);
  it.controller_job_id = std::move(*controller_job_id);
  it.controller_run_id = std::move(*controller_run_id);
  it.title = std::move(*title);
  it.hypothesis = std::move(*hypothesis);
  it.status = std::move(*status);
  it.child_job_ids = std::move(*child_jobs);
  it.child_run_ids = std::move(*child_runs);
  it.metadata = owned_json(*metadata);
  it.created_at = *created_at;
  it.updated_at = *updated_at;
  return it;
}

boost::json::value JobControllerDecision::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["controller_job_id"] = controller_job_id;
  o["controller_run_id"] = controller_run_id;
  o["iteration_id"] = iteration_id;
  o["step_id"] = step_id;
  o["verdict"] = verdict;
  put_optional(o, "reason", reason);
  put_optional(o, "next_action", next_action);
  o["metadata"] = metadata;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

JobControllerDecision JobControllerDecision::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, type_name);
  JobControllerDecision d;
  auto id = r.get<std::string>("id");
  auto controller_job_id = r.get<std::string>("controller_job_id");
  auto controller_run_id = r.get<std::string>("controller_run_id");
  auto iteration_id = r.get<std::string>("iteration_id");
  auto step_id = r.get<std::string>("step_id");
  auto verdict = r.get<std::string>("verdict");
  d.reason = r.get<std::string>("reason");
  d.next_action = r.get<std::string>("next_action");
  auto metadata = r.get<boost::json::value>("metadata");
  auto created_at = r.get<std::int32_t>("created_at");
  auto updated_at = r.get<std::int32_t>("updated_at");
  r.require({"verdict", "updated_at", "step_id", "metadata", "iteration_id", "id", "created_at",
             "controller_run_id", "controller_job_id"});
  d.id = std::move(*id);
  d.controller_job_id = std::move(*controller_job_id);
  d.controller_run_id = std::move(*controller_run_id);
  d.iteration_id = std::move(*iteration_id);
  d.step_id = std::move(*step_id);
  d.verdict = std::move(*verdict);
  d.metadata = owned_json(*metadata);
  d.created_at = *created_at;
  d.updated_at = *updated_at;
  return d;
}

boost::json::value JobControllerLineageEdge::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["controller_job_id"] = controller_job_id;
  o["from_iteration_id"] = from_iteration_id;
  o["to_iteration_id"] = to_iteration_id;
  o["edge_kind"] = edge_kind;
  o["metadata"] = metadata;
  o["created_at"] = created_at;
  return o;
}

JobControllerLineageEdge JobControllerLineageEdge::from_json(const boost::json::value& v,
                                                             const JsonPath& path) {
  RecordReader r(v, path, type_name);
  JobControllerLineageEdge e;
  auto id = r.get<std::string>("id");
  auto controller_job_id = r.get<std::string>("controller_job_id");
  auto from = r.get<std::string>("from_iteration_id");
  auto to = r.get<std::string>("to_iteration_id");
  auto edge_kind = r.get<std::string>("edge_kind");
  auto metadata = r.get<boost::json::value>("metadata");
  auto created_at = r.get<std::int32_t>("created_at");
  r.require({"to_iteration_id", "metadata", "id", "from_iteration_id", "edge_kind", "created_at",
             "controller_job_id"});
  e.id = std::move(*id);
  e.controller_job_id = std::move(*controller_job_id);
  e.from_iteration_id = std::move(*from);
  e.to_iteration_id = std::move(*to);
  e.edge_kind = std::move(*edge_kind);
  e.metadata = owned_json(*metadata);
  e.created_at = *created_at;
  return e;
}

}  // namespace job
