#pragma once
// Pipelines: a named sequence of stages, each one agent run, run one after another. A stage's input may
// quote earlier stages' results through "${<stage>}.output" placeholders. Records are values: every change
// builds a new one, and the manager stores it under the same id.

#include <algorithm>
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
#include "platform/json.hpp"
#include "trelmont/uuid/generator.hpp"

namespace gateway::server {

enum class PipelineStatus { Pending, Running, Completed, Failed, Cancelled };

std::string_view pipeline_status_name(PipelineStatus status);

struct PipelineStage {
  std::string name;
  std::string message;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> input_template;
  PipelineStatus status = PipelineStatus::Pending;
  std::optional<protocol::Json> result;
  std::optional<std::string> error;
  std::optional<std::int32_t> started_at;
  std::optional<std::int32_t> completed_at;

  PipelineStage start(std::int32_t now) const;
  PipelineStage complete(protocol::Json value, std::int32_t now) const;
  PipelineStage fail(std::string text, std::int32_t now) const;
  // The message without a template; else the template with the first occurrence of each completed stage's
  // placeholder (in completion order) replaced by its result's compact JSON text. Nothing is evaluated.
  std::string resolve_input(const boost::json::object& results) const;
  protocol::Json to_json() const;
};

PipelineStage pipeline_stage(std::string name, std::string message, std::optional<std::string> model,
                             std::optional<std::string> cwd, std::optional<std::string> input_template);

struct Pipeline {
  std::string pipeline_id;
  std::string name;
  std::vector<PipelineStage> stages;
  std::int32_t current_stage = 0;
  PipelineStatus status = PipelineStatus::Pending;
  boost::json::object results;
  std::int32_t created_at = 0;
  std::optional<std::int32_t> started_at;
  std::optional<std::int32_t> completed_at;
  boost::json::object metadata;

  Pipeline start(std::int32_t now) const;
  Pipeline advance_stage(const std::string& stage_name, protocol::Json value, std::int32_t now) const;
  Pipeline fail_stage(const std::string& stage_name, std::string error, std::int32_t now) const;
  Pipeline cancel(std::int32_t now) const;
  bool is_done() const;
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
      : uuids_(std::move(uuids)), finished_kept_(finished_kept) {}

  Pipeline create(std::string name, std::vector<PipelineStage> stages, boost::json::object metadata,
                  std::int32_t now);
  std::optional<Pipeline> get(const std::string& id) const;
  const std::vector<Pipeline>& list() const { return pipelines_; }
  std::optional<Pipeline> start_pipeline(const std::string& id, std::int32_t now);
  std::optional<Pipeline> advance_stage(const std::string& id, const std::string& stage_name,
                                        protocol::Json value, std::int32_t now);
  std::optional<Pipeline> fail_stage(const std::string& id, const std::string& stage_name, std::string error,
                                     std::int32_t now);
  std::optional<Pipeline> cancel_pipeline(const std::string& id, std::int32_t now);

 private:
  Pipeline* find(const std::string& id);
  const Pipeline& store(Pipeline& slot, Pipeline next);
  void trim();

  trelmont::uuid::Generator uuids_;
  std::size_t finished_kept_;
  std::vector<Pipeline> pipelines_;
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

// The decoder of a JSON object of JSON values.
boost::json::object decode_json_object(const protocol::Json& v, const protocol::Path& path);

// The array's items decoded with T::from_json, each at its index; an error when the value is no array.
template <class T>
std::vector<T> decode_record_list(const protocol::Json& value, const protocol::Path& at) {
  if (!value.is_array()) protocol::decode_fail(at, std::string(platform::json::kExpectedArray));
  std::vector<T> list;
  const auto& items = value.get_array();
  for (std::size_t i = 0; i < items.size(); ++i)
    list.push_back(T::from_json(items[i], protocol::with_index(at, i)));
  return list;
}

// Removes the oldest finished records (creation order) until at most `kept` finished ones remain.
template <class T>
void drop_oldest_finished(std::vector<T>& records, std::size_t kept) {
  auto finished = static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [](const T& r) { return r.is_done(); }));
  for (auto it = records.begin(); finished > kept && it != records.end();) {
    if (it->is_done()) {
      it = records.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

}  // namespace gateway::server
