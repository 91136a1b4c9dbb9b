/*
 * Moves a pipeline through its stages and builds the input for the next one. Each transition
 * copies the record, changes the copy and returns it; the manager's methods run these transitions
 * inside RunTable::update, which stores the outcome. current_stage is the shared cursor: it
 * selects the stage to start, complete or fail, and a value equal to the stage count means nothing
 * is left. Results are collected by stage name as stages advance, and resolve_input reads them to
 * fill the next stage's template.
 */
#include "gateway/server/runs/pipeline.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <functional>

#include "internal/jsonx/record.hpp"
#include "platform/json/value.hpp"

namespace gs = gateway::server;

// Written out as a specialization because the field list is joined from groups shared with other
// run records, with the stage's own name and input_template placed among them.
template <>
struct internal::jsonx::RecordForm<gs::PipelineStage> {
  using R = gs::PipelineStage;
  static constexpr std::string_view name = "PipelineStage";
  static constexpr auto fields =
      std::tuple_cat(std::tuple{field("name", &R::name)}, gs::run_step_request_fields<R>(),
                     std::tuple{field("input_template", &R::input_template)},
                     gs::run_step_outcome_fields<R>(), gs::run_step_times_fields<R>());
};

template <>
struct internal::jsonx::RecordForm<gs::Pipeline> {
  using R = gs::Pipeline;
  static constexpr std::string_view name = "Pipeline";
  static constexpr auto fields =
      std::tuple_cat(std::tuple{field("pipeline_id", &R::pipeline_id), field("name", &R::name),
                                field("stages", &R::stages), field("current_stage", &R::current_stage)},
                     gs::run_record_state_fields<R>());
};

namespace internal::jsonx {

JSONX_RECORD_FORM(gs::PipelineStageParams, field("name", &R::name), field("message", &R::message),
                  field("model", &R::model), field("cwd", &R::cwd),
                  field("input_template", &R::input_template));

// metadata is read through decode_json_object, while the other fields use their default decoding.
JSONX_RECORD_FORM(gs::CreatePipelineParams, field("name", &R::name), field("stages", &R::stages),
                  field<Via<std::identity{}, gs::decode_json_object>>("metadata", &R::metadata));

JSONX_RECORD_FORM(gs::AdvanceStageParams, field("stage_name", &R::stage_name), field("result", &R::result));

JSONX_RECORD_FORM(gs::FailStageParams, field("stage_name", &R::stage_name), field("error", &R::error));

}  // namespace internal::jsonx

namespace gateway::server {

JSONX_RECORD_WRITERS(PipelineStage, Pipeline)

namespace {

using protocol::Json;
using protocol::Path;

// Takes 64 bits so that a caller can pass current_stage + 1 without overflowing. The sign is
// tested before the cast, which would turn a negative index into a huge one.
bool index_valid(const Pipeline& p, std::int64_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < p.stages.size();
}

}  // namespace

PipelineStage pipeline_stage(std::string name, std::string message, std::optional<std::string> model,
                             std::optional<std::string> cwd, std::optional<std::string> input_template) {
  PipelineStage s;
  s.name = std::move(name);
  s.message = std::move(message);
  s.model = std::move(model);
  s.cwd = std::move(cwd);
  s.input_template = std::move(input_template);
  return s;
}

// Builds one placeholder per result and replaces it with the result's JSON text, so strings keep
// their quotes: with build's result "ok", the template Check ${build}.output becomes Check "ok".
// Note that .output stands outside the braces. A placeholder whose stage has no result yet stays
// in the text as written.
std::string PipelineStage::resolve_input(const boost::json::object& results) const {
  if (!input_template) return message;
  std::string text = *input_template;
  for (const auto& [key, value] : results) {
    const std::string placeholder = "${" + std::string(key) + "}.output";
    const auto at = text.find(placeholder);
    if (at == std::string::npos) continue;
    text.replace(at, placeholder.size(), platform::json::write(value));
  }
  return text;
}

// The new pipeline points at stage 0 but starts nothing; that is left to start.
Pipeline pipeline(std::string id, std::string name, std::vector<PipelineStage> stages,
                  boost::json::object metadata, std::int32_t now) {
  Pipeline p;
  p.pipeline_id = std::move(id);
  p.name = std::move(name);
  p.stages = std::move(stages);
  p.created_at = now;
  p.metadata = std::move(metadata);
  return p;
}

Pipeline Pipeline::start(std::int32_t now) const {
  Pipeline p = started(now);
  // With no stages, only the pipeline record itself is started.
  if (index_valid(p, current_stage)) {
    auto& stage = p.stages[static_cast<std::size_t>(current_stage)];
    stage = stage.start(now);
  }
  return p;
}

// Completes the current stage, starts the one after it, stores the result and moves the cursor.
// The name check guards only the completion: with another name the current stage keeps its status,
// yet the result is stored under that name and the cursor still moves. has_current_stage lets a
// caller test the name beforehand.
Pipeline Pipeline::advance_stage(const std::string& stage_name, Json value, std::int32_t now) const {
  Pipeline p = *this;
  if (index_valid(p, current_stage)) {
    auto& stage = p.stages[static_cast<std::size_t>(current_stage)];
    if (stage.name == stage_name) stage = stage.complete(value, now);
  }
  // Uses the old cursor, since p.current_stage moves only below. The next stage starts in the same
  // step, so no separate start call is needed between stages.
  if (index_valid(p, std::int64_t{current_stage} + 1)) {
    auto& next = p.stages[static_cast<std::size_t>(current_stage) + 1];
    next = next.start(now);
  }
  // The move must come after complete(value, now), which needs the value intact.
  p.results[stage_name] = std::move(value);
  p.current_stage = current_stage + 1;
  // With two stages, advancing from index 1 gives 2, which is past the end, so the pipeline
  // completes. The sign test keeps a negative cursor, which is also invalid, from counting as
  // finished.
  if (!index_valid(p, p.current_stage) && p.current_stage >= 0) {
    p.status = PipelineStatus::Completed;
    p.completed_at = now;
  }
  return p;
}

// Marks the current stage failed only when the name matches, but ends the whole pipeline as Failed
// either way. Later stages are not touched here.
Pipeline Pipeline::fail_stage(const std::string& stage_name, std::string error, std::int32_t now) const {
  Pipeline p = *this;
  if (index_valid(p, current_stage)) {
    auto& stage = p.stages[static_cast<std::size_t>(current_stage)];
    if (stage.name == stage_name) stage = stage.fail(std::move(error), now);
  }
  return p.ended(PipelineStatus::Failed, now);
}

bool Pipeline::has_current_stage(const std::string& stage_name) const {
  const auto* stage = current_stage_info();
  return stage != nullptr && stage->name == stage_name;
}

// The pointer refers into this record's own stages, so it must not outlive the record; take care
// with the copies that the manager returns.
const PipelineStage* Pipeline::current_stage_info() const {
  if (!index_valid(*this, current_stage)) return nullptr;
  return &stages[static_cast<std::size_t>(current_stage)];
}

std::optional<std::pair<std::string, std::string>> Pipeline::get_next_task() const {
  const auto* stage = current_stage_info();
  if (stage == nullptr) return std::nullopt;
  // The input is resolved anew on each call from the results stored so far.
  return std::make_pair(stage->name, stage->resolve_input(results));
}

std::size_t Pipeline::completed_stages() const {
  return static_cast<std::size_t>(std::count_if(stages.begin(), stages.end(), [](const PipelineStage& s) {
    return s.status == PipelineStatus::Completed;
  }));
}

// Counts stages by status and not by cursor: one completed stage of four gives 0.25, even while
// the second is running. The empty case is answered first to avoid dividing zero by zero.
double Pipeline::progress() const {
  if (stages.empty()) return 0.0;
  return static_cast<double>(completed_stages()) / static_cast<double>(stages.size());
}

Json Pipeline::next_task_json() const {
  boost::json::object o;
  auto next = get_next_task();
  if (!next) {
    // Past the last stage: the share done, which is all of a pipeline's stages but none of no stages.
    o.emplace("has_next", false);
    o.emplace("progress", progress());
    return o;
  }
  o.emplace("has_next", true);
  o.emplace("stage_name", next->first);
  o.emplace("input", next->second);
  o.emplace("progress", progress());
  return o;
}

Pipeline PipelineManager::create(std::string name, std::vector<PipelineStage> stages,
                                 boost::json::object metadata, std::int32_t now) {
  // The id is generated here, so callers learn it from the returned record.
  return pipelines_.add(
      pipeline(uuids_.v4().to_string(), std::move(name), std::move(stages), std::move(metadata), now));
}

std::optional<Pipeline> PipelineManager::get(const std::string& id) const { return pipelines_.get(id); }

std::optional<Pipeline> PipelineManager::start_pipeline(const std::string& id, std::int32_t now) {
  return pipelines_.update(id, [&](const Pipeline& p) { return p.start(now); });
}

std::optional<Pipeline> PipelineManager::advance_stage(const std::string& id, const std::string& stage_name,
                                                       Json value, std::int32_t now) {
  // The callback moves value out, so it can pass the result on only once.
  return pipelines_.update(
      id, [&](const Pipeline& p) { return p.advance_stage(stage_name, std::move(value), now); });
}

std::optional<Pipeline> PipelineManager::fail_stage(const std::string& id, const std::string& stage_name,
                                                    std::string error, std::int32_t now) {
  return pipelines_.update(
      id, [&](const Pipeline& p) { return p.fail_stage(stage_name, std::move(error), now); });
}

std::optional<Pipeline> PipelineManager::cancel_pipeline(const std::string& id, std::int32_t now) {
  // cancel comes from the RunRecord base; Pipeline adds no handling of its stages to it.
  return pipelines_.update(id, [&](const Pipeline& p) { return p.cancel(now); });
}

JSONX_RECORD_READERS(PipelineStageParams, CreatePipelineParams, AdvanceStageParams, FailStageParams)

}  // namespace gateway::server
