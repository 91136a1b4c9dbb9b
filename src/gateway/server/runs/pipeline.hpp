#pragma once
// Pipelines: a named sequence of stages, each one agent run, run one after another. A stage's input may
// quote earlier stages' results through "${<stage>}.output" placeholders. Records are values: every change
// builds a new one, and the manager stores it under the same id.

#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/protocol/decode.hpp"
#include "gateway/server/runs/agent_run.hpp"
#include "gateway/server/runs/runner.hpp"
#include "platform/json/value.hpp"
#include "trelmont/uuid/generator.hpp"

namespace gateway::server {

using PipelineStatus = RunStatus;

inline std::string_view pipeline_status_name(PipelineStatus status) { return run_status_name(status); }

struct PipelineStage : RunStep<PipelineStage> {
  std::string name;
  std::optional<std::string> input_template;

  // The message without a template; else the template with the first occurrence of each completed stage's
  // placeholder (in completion order) replaced by its result's compact JSON text. Nothing is evaluated.
  std::string resolve_input(const boost::json::object& results) const;
  protocol::Json to_json() const;
};

PipelineStage pipeline_stage(std::string name, std::string message, std::optional<std::string> model,
                             std::optional<std::string> cwd, std::optional<std::string> input_template);

struct Pipeline : RunRecord<Pipeline> {
  std::string pipeline_id;
  std::string name;
  std::vector<PipelineStage> stages;
  std::int32_t current_stage = 0;

  Pipeline start(std::int32_t now) const;
  Pipeline advance_stage(const std::string& stage_name, protocol::Json value, std::int32_t now) const;
  Pipeline fail_stage(const std::string& stage_name, std::string error, std::int32_t now) const;
  bool has_current_stage(const std::string& stage_name) const;
  const PipelineStage* current_stage_info() const;
  // The current stage's name and resolved input, or none past the last stage.
  std::optional<std::pair<std::string, std::string>> get_next_task() const;
  std::size_t completed_stages() const;
  double progress() const;
  // {"has_next": true, "stage_name", "input", "progress"} or {"has_next": false, "progress": 1}.
  protocol::Json next_task_json() const;
  protocol::Json to_json() const;
};

Pipeline pipeline(std::string id, std::string name, std::vector<PipelineStage> stages,
                  boost::json::object metadata, std::int32_t now);

// All pipelines of the gateway in creation order. Past `finished_kept` finished pipelines, the oldest
// finished one is dropped.
class PipelineManager {
 public:
  explicit PipelineManager(trelmont::uuid::Generator uuids, std::size_t finished_kept = kDefaultFinishedKept)
      : uuids_(std::move(uuids)), pipelines_(finished_kept) {}

  Pipeline create(std::string name, std::vector<PipelineStage> stages, boost::json::object metadata,
                  std::int32_t now);
  std::optional<Pipeline> get(const std::string& id) const;
  const std::vector<Pipeline>& list() const { return pipelines_.list(); }
  std::optional<Pipeline> start_pipeline(const std::string& id, std::int32_t now);
  std::optional<Pipeline> advance_stage(const std::string& id, const std::string& stage_name,
                                        protocol::Json value, std::int32_t now);
  std::optional<Pipeline> fail_stage(const std::string& id, const std::string& stage_name, std::string error,
                                     std::int32_t now);
  std::optional<Pipeline> cancel_pipeline(const std::string& id, std::int32_t now);

 private:
  trelmont::uuid::Generator uuids_;
  RunTable<Pipeline, &Pipeline::pipeline_id> pipelines_;
};

// Request records of the pipeline routes.
struct PipelineStageParams {
  std::string name;
  std::string message;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> input_template;
  static PipelineStageParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct CreatePipelineParams {
  std::string name;
  std::vector<PipelineStageParams> stages;
  boost::json::object metadata;
  static CreatePipelineParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct AdvanceStageParams {
  std::string stage_name;
  protocol::Json result;
  static AdvanceStageParams from_json(const protocol::Json& v, const protocol::Path& path);
};

struct FailStageParams {
  std::string stage_name;
  std::string error;
  static FailStageParams from_json(const protocol::Json& v, const protocol::Path& path);
};

// The gateway session a stage's agent runs work in: "pipeline:" + pipeline id + ":" + stage name.
std::string pipeline_stage_session_key(const std::string& pipeline_id, const std::string& stage_name);

}  // namespace gateway::server
