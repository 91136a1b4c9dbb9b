// Coordinations over HTTP and their runner: create, list, get, results, start, cancel and the outside
// worker's subtask update. A started coordination runs its pending subtasks as parallel agent runs, a
// bounded number at a time.

#include <boost/json.hpp>
#include <exception>
#include <memory>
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

// Passed to `found` as the error maker, so the routes that look up a coordination answer an
// unknown id with the same 404.
HttpError coordination_not_found(const std::string& id) {
  return http_error(404, "NotFound", "coordination_not_found", "Coordination not found: " + id);
}

// The coordination is running and some subtask with the id is still pending or running.
bool can_run_subtask(const Coordinator& coordinator, const std::string& id, const std::string& task_id) {
  // Reads the coordinator anew on each call, because the record may have been replaced since the
  // subtask's coroutine last looked.
  auto c = coordinator.get(id);
  if (!c || c->status != CoordinationStatus::Running) return false;
  for (const auto& s : c->subtasks)
    if (s.task_id == task_id && !s.is_done()) return true;
  return false;
}

}  // namespace

// The coordination id comes before the task id so that one prefix covers all agent runs of a
// coordination; cancelling relies on this layout.
std::string coordination_session_key(const std::string& coordination_id, const std::string& task_id) {
  return "coord:" + coordination_id + ":" + task_id;
}

// Runs one subtask from waiting for a slot to recording its outcome. The subtask is a copy taken
// at the start, used for its message and settings; its current state is read from the coordinator
// instead. When several subtasks share an id, the first outcome settles them all, and the others
// are skipped or their outcomes dropped.
platform::Task<void> RunsHttp::run_coordination_subtask(std::string coordination_id, SubTask subtask,
                                                        std::shared_ptr<platform::Semaphore> slots) {
  // Held in the coroutine's frame, this keeps the gateway alive across the suspensions below.
  auto self = gateway_.shared_from_this();
  // The permit lives to the end of the coroutine, so the slot stays taken for the whole agent run
  // and not just for its start.
  auto permit = co_await slots->acquire_permit();
  // Checked only once the permit is there, since the coordination may have been cancelled or the
  // subtask finished by an outside worker during the wait.
  if (can_run_subtask(gateway_.coordinations(), coordination_id, subtask.task_id)) {
    // Marked as running before the agent starts, so the subtask no longer appears among the
    // pending ones while the run is under way.
    gateway_.coordinations().update_subtask_status(coordination_id, subtask.task_id,
                                                   CoordinationStatus::Running, std::nullopt, std::nullopt,
                                                   protocol::low32(gateway_.now_ms()));
    auto params = subtask.agent_params(
        subtask.message, coordination_session_key(coordination_id, subtask.task_id), gateway_.new_uuid());
    auto outcome = co_await execute_agent(gateway_.new_uuid(), std::move(params));
    // A late outcome (cancelled, finished, or the subtask done meanwhile) is dropped.
    if (can_run_subtask(gateway_.coordinations(), coordination_id, subtask.task_id)) {
      // Taken after the agent has ended, so it is the time of completion and not that of the
      // start.
      const auto now = protocol::low32(gateway_.now_ms());
      settle_outcome(
          std::move(outcome),
          [&](Json result) {
            gateway_.coordinations().update_subtask_status(coordination_id, subtask.task_id,
                                                           CoordinationStatus::Completed, std::move(result),
                                                           std::nullopt, now);
          },
          [&](const std::string& error) {
            gateway_.coordinations().update_subtask_status(
                coordination_id, subtask.task_id, CoordinationStatus::Failed, std::nullopt, error, now);
          });
    }
  }
}

// Works through the subtasks that are pending at this moment and ends when all their coroutines
// have ended.
platform::Task<void> RunsHttp::run_coordination(std::string coordination_id) {
  auto self = gateway_.shared_from_this();
  // A new semaphore is made on each call, so the bound applies within one coordination; how many
  // coordinations may be active is the coordinator's own limit. Shared ownership lets each
  // subtask's coroutine hold the semaphore for as long as it needs it.
  auto slots = std::make_shared<platform::Semaphore>(max_parallel_subtasks_);
  platform::TaskGroup group;
  for (auto& subtask : gateway_.coordinations().get_pending_subtasks(coordination_id))
    group.spawn(run_coordination_subtask(coordination_id, std::move(subtask), slots));
  co_await group.wait();
}

platform::Task<void> RunsHttp::handle_list_coordinations(ResponseWriter& writer) {
  co_await write_json_answer(
      writer, 200, "OK",
      counted_list("coordinations", job::records_to_json(gateway_.coordinations().list())));
}

platform::Task<void> RunsHttp::handle_create_coordination(Request& request, ResponseWriter& writer) {
  // Decoding comes before anything is stored, so a refused body leaves no coordination behind.
  auto params = decode_request_params<CreateCoordinationParams>(
      co_await gateway_.read_json_request_body(request), "coordination params");
  std::vector<SubTask> subtasks;
  subtasks.reserve(params.subtasks.size());
  for (auto& s : params.subtasks)
    subtasks.push_back(sub_task(std::move(s.task_id), std::move(s.message), std::move(s.model),
                                std::move(s.cwd), protocol::low32(gateway_.now_ms())));
  // Creating does not run anything; the subtasks wait until the start route is called.
  auto created =
      gateway_.coordinations().create(std::move(params.parent_agent), std::move(subtasks),
                                      std::move(params.metadata), protocol::low32(gateway_.now_ms()));
  co_await write_json_answer(writer, 201, "Created", created.to_json());
}

platform::Task<void> RunsHttp::handle_get_coordination(std::string id, ResponseWriter& writer) {
  auto c = found(gateway_.coordinations().get(id), id, coordination_not_found);
  co_await write_json_answer(writer, 200, "OK", c.to_json());
}

// Answers at any stage, so before the end the counts and results cover only what has been reported
// so far.
platform::Task<void> RunsHttp::handle_coordination_results(std::string id, ResponseWriter& writer) {
  auto c = found(gateway_.coordinations().get(id), id, coordination_not_found);
  co_await write_json_answer(writer, 200, "OK", c.aggregate_results());
}

platform::Task<void> RunsHttp::handle_start_coordination(std::string id, ResponseWriter& writer) {
  const auto now = protocol::low32(gateway_.now_ms());
  // The limit is tested before the id is looked up, so at capacity even an unknown id gets 429 and
  // not 404. There is no suspension between this test and start_task, so the handler does not give
  // up control between finding room and using it.
  if (!gateway_.coordinations().can_accept_more())
    throw http_error(429, "TooManyRequests", "coordination_limit_reached",
                     "Coordinator is at max_concurrent capacity");
  auto c = found(gateway_.coordinations().start_task(id, now), id, coordination_not_found);
  // The client gets the started record without waiting for the subtasks, which go on in the
  // detached run. run_coordination takes the id by value, so it does not depend on this handler's
  // copy.
  co_await gateway_.answer_and_run_detached(write_json_answer_and_close(writer, 200, "OK", c.to_json()),
                                            run_coordination(id), "Coordination " + id);
}

platform::Task<void> RunsHttp::handle_cancel_coordination(std::string id, ResponseWriter& writer) {
  const auto now = protocol::low32(gateway_.now_ms());
  // The record is cancelled before the agent runs are, so an outcome that arrives because of the
  // cancellation finds the coordination no longer running and is dropped.
  auto c = found(gateway_.coordinations().cancel_task(id, now), id, coordination_not_found);
  // The closing colon keeps the match to this id: "coord:1:" does not match a session that begins
  // with "coord:12:".
  cancel_agent_runs_with_session_prefix("coord:" + id + ":");
  co_await write_json_answer(writer, 200, "OK", c.to_json());
}

platform::Task<void> RunsHttp::handle_update_subtask(Request& request, std::string id, std::string task_id,
                                                     ResponseWriter& writer) {
  const auto now = protocol::low32(gateway_.now_ms());
  auto params = decode_request_params<UpdateSubTaskParams>(co_await gateway_.read_json_request_body(request),
                                                           "update params");
  // Looked up after the body has been read, because the coordination may change or go while the
  // handler is suspended there.
  auto c = found(gateway_.coordinations().get(id), id, coordination_not_found);
  // Needed because update_subtask records a given result even under an id that no subtask has.
  if (!c.has_subtask(task_id))
    throw http_error(404, "NotFound", "subtask_not_found", "Subtask not found: " + id + "/" + task_id);
  // The dereference below relies on the lookup above having found the id, with no suspension in
  // between.
  auto updated = gateway_.coordinations().update_subtask_status(id, task_id, params.status, params.result,
                                                                params.error, now);
  co_await write_json_answer(writer, 200, "OK", updated->to_json());
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
