#include "job/ui/node.hpp"

#include <boost/json/object.hpp>

#include "internal/jsonx/record.hpp"

// A graph node's JSON form, members in write order; absent optional members are left out.
namespace internal::jsonx {

// The node kind as its case name (only ever written).
struct NodeKindWord {
  static boost::json::value encode(job::JobUiNodeKind kind) { return job::to_json(kind); }
};

JSONX_RECORD_FORM(job::JobUiNode, field("id", &R::id), field("parent_id", &R::parent_id),
                  field<NodeKindWord>("kind", &R::kind), field("title", &R::title),
                  field("status", &R::status), field("summary", &R::summary), field("detail", &R::detail),
                  field("run_id", &R::run_id), field("step_id", &R::step_id),
                  field("artifact_id", &R::artifact_id), field("memory_id", &R::memory_id),
                  field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                  field("provisional", &R::provisional), field("metadata", &R::metadata));

}  // namespace internal::jsonx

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

JSONX_RECORD_WRITERS(JobUiNode)

std::string workflow_node_id(std::string_view run_id) { return "workflow:" + std::string(run_id); }
std::string split_node_id(std::string_view run_id) { return "split:" + std::string(run_id); }
std::string merge_node_id(std::string_view run_id) { return "merge:" + std::string(run_id); }

std::string ui_status_text(RunStatus status) { return "\"" + std::string(run_status_name(status)) + "\""; }

}  // namespace job
