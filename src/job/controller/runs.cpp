#include "job/controller/runs.hpp"

#include "job/metadata.hpp"
#include "job/store/store.hpp"

namespace job {

namespace {

const boost::json::string* config_string(const boost::json::value& config, std::string_view key) {
  const auto* object = config.if_object();
  if (!object) return nullptr;
  const auto* value = object->if_contains(key);
  return value ? value->if_string() : nullptr;
}

std::string first_line_trimmed(std::string_view text) {
  return std::string(trim_job_text(text.substr(0, text.find('\n'))));
}

// A copy of the map's record of `key`; none when it has none.
template <class Record>
std::optional<Record> copy_of(const OrderedMap<Record>& map, std::string_view key) {
  const Record* record = map.find(key);
  if (!record) return std::nullopt;
  return *record;
}

// The map's records, in map order, whose `field` equals `value`; all of them without a value.
template <class Record>
std::vector<Record> records_where(const OrderedMap<Record>& map, std::string Record::* field,
                                  std::optional<std::string_view> value) {
  std::vector<Record> out;
  for (const auto& [key, record] : map) {
    if (!value || record.*field == *value) out.push_back(record);
  }
  return out;
}

}  // namespace

bool is_controller_definition(const JobDefinition& definition) {
  if (definition.kind == "job.controller") return true;
  const auto* role = config_string(definition.config, "role");
  return role && *role == "controller";
}

std::string controller_family(const JobDefinition& definition) {
  const auto* family = config_string(definition.config, "family");
  return family ? std::string(*family) : std::string("generic");
}

std::optional<std::string> controller_profile_id(const JobDefinition& definition) {
  const auto* id = config_string(definition.config, "profile_id");
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::string controller_objective(const SystemStore& store, const JobDefinition& definition) {
  if (const auto* proposal_id = config_string(definition.config, "proposal_id")) {
    if (auto proposal = store.get_job_proposal(*proposal_id)) return proposal->request_text;
  }
  return definition.id;
}

boost::json::value controller_profile_metadata(const JobDefinition& definition) {
  if (const auto* object = definition.config.if_object()) {
    if (const auto* metadata = object->if_contains("profile_metadata")) return *metadata;
  }
  return boost::json::object();
}

std::string controller_root_iteration_id(std::string_view run_id) {
  return std::string(run_id) + ":iter:root";
}

std::string controller_step_iteration_id(std::string_view run_id, std::string_view step_id) {
  return std::string(run_id) + ":iter:" + std::string(step_id);
}

std::string step_edge_id(std::string_view run_id, std::string_view step_id) {
  return std::string(run_id) + ":edge:root:" + std::string(step_id);
}

std::string controller_step_title(const WorkflowStepDefinition& step) {
  if (const auto* config = step.config.if_object()) {
    if (const auto* metadata = config->if_contains("metadata")) {
      if (const auto* title = config_string(*metadata, "proposal_step_title")) return std::string(*title);
    }
  }
  if (const auto* text = config_string(step.config, "request_text")) return first_line_trimmed(*text);
  if (const auto* prompt = config_string(step.config, "prompt")) return first_line_trimmed(*prompt);
  return step.id;
}

std::string controller_step_hypothesis(const WorkflowStepDefinition& step, std::string_view title) {
  if (const auto* text = config_string(step.config, "request_text")) return std::string(*text);
  if (const auto* prompt = config_string(step.config, "prompt")) return std::string(*prompt);
  return std::string(title);
}

std::vector<std::string> append_unique(const std::vector<std::string>& list, std::string_view value) {
  std::vector<std::string> out = list;
  for (const auto& item : list) {
    if (item == value) return out;
  }
  out.emplace_back(value);
  return out;
}

std::vector<std::string> without_value(const std::vector<std::string>& list, std::string_view value) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (item != value) out.push_back(item);
  }
  return out;
}

std::optional<JobControllerState> get_controller_state(const SystemStore& store, std::string_view run_id) {
  return copy_of(store.controller_states, run_id);
}

std::optional<JobControllerIteration> get_controller_iteration(const SystemStore& store,
                                                               std::string_view iteration_id) {
  return copy_of(store.controller_iterations, iteration_id);
}

std::vector<JobControllerDecision> list_controller_decisions(const SystemStore& store,
                                                             std::optional<std::string_view> run_id) {
  return records_where(store.controller_decisions, &JobControllerDecision::controller_run_id, run_id);
}

std::vector<JobControllerLineageEdge> list_controller_lineage_edges(const SystemStore& store,
                                                                    std::optional<std::string_view> job_id) {
  return records_where(store.controller_lineage_edges, &JobControllerLineageEdge::controller_job_id, job_id);
}

bool controller_edge_exists(const SystemStore& store, std::string_view job_id, std::string_view edge_id) {
  const auto* edge = store.controller_lineage_edges.find(edge_id);
  return edge && edge->controller_job_id == job_id;
}

}  // namespace job
