// Pipelines over HTTP and their execution loop: create, list, get, next task, start, cancel, and the outside
// worker's advance and fail. A started pipeline runs its stages as agent runs, one after another.

#include <boost/json.hpp>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/runs/agent_run_http.hpp"
#include "gateway/server/runs/runs_http.hpp"
#include "job/memory/records.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

HttpError pipeline_not_found(const std::string& id) {
  return http_error(404, "NotFound", "pipeline_not_found", "Pipeline not found: " + id);
}

HttpError stage_mismatch(const std::string& stage_name) {
  return http_error(409, "Conflict", "invalid_stage_transition",
                    "Current pipeline stage does not match: " + stage_name);
}

constexpr std::int64_t kPendingPollMs = 10;

// The pipeline after `change()` of its current stage: 404 for an unknown pipeline (before or after the
// change), 409 when `stage_name` is not its current stage.
template <class Change>
Pipeline change_current_stage(const PipelineManager& pipelines, const std::string& id,
                              const std::string& stage_name, Change change) {
  auto p = found(pipelines.get(id), id, pipeline_not_found);
  if (!p.has_current_stage(stage_name)) throw stage_mismatch(stage_name);
  return found(change(), id, pipeline_not_found);
}

}  // namespace

std::string pipeline_stage_session_key(const std::string& pipeline_id, const std::string& stage_name) {
  return "pipeline:" + pipeline_id + ":" + stage_name;
}

platform::Task<void> RunsHttp::run_pipeline(std::string pipeline_id) {
  auto self = gateway_.shared_from_this();
  for (;;) {
    auto pipeline = gateway_.pipelines().get(pipeline_id);
    if (!pipeline) co_return;
    if (pipeline->status == PipelineStatus::Pending) {
      co_await platform::sleep_ms(kPendingPollMs);
      continue;
    }
    if (pipeline->status != PipelineStatus::Running) co_return;
    const auto* stage = pipeline->current_stage_info();
    if (stage == nullptr) co_return;
    const std::string stage_name = stage->name;
    auto params =
        stage->agent_params(stage->resolve_input(pipeline->results),
                            pipeline_stage_session_key(pipeline_id, stage_name), gateway_.new_uuid());
    const std::string run_id = gateway_.new_uuid();
    auto outcome = co_await execute_agent(run_id, std::move(params));
    // A late outcome of a stage that is no longer current (cancelled, advanced, finished, gone) is dropped.
    auto now = gateway_.pipelines().get(pipeline_id);
    if (!now || now->status != PipelineStatus::Running || !now->has_current_stage(stage_name)) continue;
    settle_outcome(
        std::move(outcome),
        [&](Json result) {
          gateway_.pipelines().advance_stage(pipeline_id, stage_name, std::move(result),
                                             protocol::low32(gateway_.now_ms()));
        },
        [&](const std::string& error) {
          gateway_.pipelines().fail_stage(pipeline_id, stage_name, error, protocol::low32(gateway_.now_ms()));
        });
  }
}

platform::Task<void> RunsHttp::handle_list_pipelines(ResponseWriter& writer) {
  co_await write_json_answer(writer, 200, "OK",
                             counted_list("pipelines", job::records_to_json(gateway_.pipelines().list())));
}

platform::Task<void> RunsHttp::handle_create_pipeline(Request& request, ResponseWriter& writer) {
  auto params = decode_request_params<CreatePipelineParams>(co_await gateway_.read_json_request_body(request),
                                                            "pipeline params");
  std::vector<PipelineStage> stages;
  stages.reserve(params.stages.size());
  for (auto& s : params.stages)
    stages.push_back(pipeline_stage(std::move(s.name), std::move(s.message), std::move(s.model),
                                    std::move(s.cwd), std::move(s.input_template)));
  auto created = gateway_.pipelines().create(std::move(params.name), std::move(stages),
                                             std::move(params.metadata), protocol::low32(gateway_.now_ms()));
  co_await write_json_answer(writer, 201, "Created", created.to_json());
}

platform::Task<void> RunsHttp::handle_get_pipeline(std::string id, ResponseWriter& writer) {
  auto p = found(gateway_.pipelines().get(id), id, pipeline_not_found);
  co_await write_json_answer(writer, 200, "OK", p.to_json());
}

platform::Task<void> RunsHttp::handle_pipeline_next(std::string id, ResponseWriter& writer) {
  auto p = found(gateway_.pipelines().get(id), id, pipeline_not_found);
  co_await write_json_answer(writer, 200, "OK", p.next_task_json());
}

platform::Task<bool> RunsHttp::handle_pipeline_action(Request& request, std::string id, std::string action,
                                                      ResponseWriter& writer) {
  const auto now = protocol::low32(gateway_.now_ms());
  if (action == "start") {
    // One execution per pipeline: a second start while it runs would run every stage again beside the
    // first, and a pipeline that ended has no stage left to start (it would read "running" for good).
    auto current = found(gateway_.pipelines().get(id), id, pipeline_not_found);
    if (current.status == PipelineStatus::Running)
      throw http_error(409, "Conflict", "pipeline_running",
                       "Pipeline " + id + " is already running (started at " +
                           std::to_string(current.started_at.value_or(0)) + ")");
    if (current.status != PipelineStatus::Pending)
      throw http_error(409, "Conflict", "pipeline_ended",
                       "Pipeline " + id +
                           " has already ended: " + std::string(pipeline_status_name(current.status)) +
                           "; create a new pipeline to run it again");
    auto p = found(gateway_.pipelines().start_pipeline(id, now), id, pipeline_not_found);
    co_await gateway_.answer_and_run_detached(write_json_answer_and_close(writer, 200, "OK", p.to_json()),
                                              run_pipeline(id), "Pipeline " + id);
    co_return true;
  }
  if (action == "cancel") {
    auto p = found(gateway_.pipelines().cancel_pipeline(id, now), id, pipeline_not_found);
    cancel_agent_runs_with_session_prefix("pipeline:" + id + ":");
    co_await write_json_answer(writer, 200, "OK", p.to_json());
    co_return true;
  }
  if (action == "advance") {
    auto params = decode_request_params<AdvanceStageParams>(co_await gateway_.read_json_request_body(request),
                                                            "advance params");
    auto advanced = change_current_stage(gateway_.pipelines(), id, params.stage_name, [&] {
      return gateway_.pipelines().advance_stage(id, params.stage_name, std::move(params.result), now);
    });
    co_await write_json_answer(writer, 200, "OK", advanced.to_json());
    co_return true;
  }
  if (action == "fail") {
    auto params = decode_request_params<FailStageParams>(co_await gateway_.read_json_request_body(request),
                                                         "fail params");
    auto failed = change_current_stage(gateway_.pipelines(), id, params.stage_name, [&] {
      return gateway_.pipelines().fail_stage(id, params.stage_name, std::move(params.error), now);
    });
    co_await write_json_answer(writer, 200, "OK", failed.to_json());
    co_return true;
  }
  co_return false;
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
