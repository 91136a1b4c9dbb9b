#pragma once
// The job UI's node graph: the node record with its JSON form, the ids of the workflow, split and merge
// nodes of a run, and the status text that nodes show (a state's name written as a JSON string literal).

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "job/store/records.hpp"

namespace job {

enum class JobUiNodeKind : std::uint8_t {
  Proposal,
  Workflow,
  Split,
  Merge,
  Step,
  ChildRun,
  Artifact,
  Memory
};
const char* job_ui_node_kind_name(JobUiNodeKind kind);
boost::json::value to_json(JobUiNodeKind kind);

struct JobUiNode {
  std::string id;
  std::optional<std::string> parent_id;
  JobUiNodeKind kind = JobUiNodeKind::Workflow;
  std::string title;
  std::string status;
  std::optional<std::string> summary;
  std::optional<std::string> detail;
  std::optional<std::string> run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> memory_id;
  std::optional<JobTime> created_at;
  std::optional<JobTime> updated_at;
  bool provisional = false;
  boost::json::value metadata;

  // Keys in field order; absent optional members are left out.
  boost::json::value to_json() const;
  friend bool operator==(const JobUiNode&, const JobUiNode&) = default;
};

std::string workflow_node_id(std::string_view run_id);
std::string split_node_id(std::string_view run_id);
std::string merge_node_id(std::string_view run_id);

// The run status's name in double quotes, as a JSON string literal writes it ("\"Running\"").
std::string ui_status_text(RunStatus status);

}  // namespace job
