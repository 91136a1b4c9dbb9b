#include "job/ui/node.hpp"

#include <boost/json/object.hpp>

namespace job {

const char* job_ui_node_kind_name(JobUiNodeKind kind) {
  switch (kind) {
    case JobUiNodeKind::Proposal:
      return "Proposal";
    case JobUiNodeKind::Workflow:
      return "Workflow";
    case JobUiNodeKind::Split:
      return "Split";
    case JobUiNodeKind::Merge:
      return "Merge";
    case JobUiNodeKind::Step:
      return "Step";
    case JobUiNodeKind::ChildRun:
      return "ChildRun";
    case JobUiNodeKind::Artifact:
      return "Artifact";
    case JobUiNodeKind::Memory:
      return "Memory";
  }
  return "Workflow";
}

boost::json::value to_json(JobUiNodeKind kind) { return boost::json::value(job_ui_node_kind_name(kind)); }

boost::json::value JobUiNode::to_json() const {
  boost::json::object o;
  auto optional_text = [&o](std::string_view key, const std::optional<std::string>& value) {
    if (value) o[key] = *value;
  };
  o["id"] = id;
  optional_text("parent_id", parent_id);
  o["kind"] = job::to_json(kind);
  o["title"] = title;
  o["status"] = status;
  optional_text("summary", summary);
  optional_text("detail", detail);
  optional_text("run_id", run_id);
  optional_text("step_id", step_id);
  optional_text("artifact_id", artifact_id);
  optional_text("memory_id", memory_id);
  if (created_at) o["created_at"] = *created_at;
  if (updated_at) o["updated_at"] = *updated_at;
  o["provisional"] = provisional;
  o["metadata"] = metadata;
  return o;
}

std::string workflow_node_id(std::string_view run_id) { return "workflow:" + std::string(run_id); }
std::string split_node_id(std::string_view run_id) { return "split:" + std::string(run_id); }
std::string merge_node_id(std::string_view run_id) { return "merge:" + std::string(run_id); }

std::string ui_status_text(RunStatus status) { return "\"" + std::string(run_status_name(status)) + "\""; }

}  // namespace job
