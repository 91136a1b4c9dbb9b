/*
 * Turns coordinations and their subtasks into JSON and back, and computes every change of their
 * state. A change arrives at the coordinator, which hands the stored record to a function that
 * builds the next one and keeps that under the same id. Subtask updates flow through the record
 * first; the coordinator then derives the coordination's own end from the state of its subtasks.
 * Lookups and changes for an unknown id yield an empty result instead of an error.
 */
#include "gateway/server/runs/coordination.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <utility>

#include "internal/jsonx/record.hpp"
#include "platform/json/value.hpp"

namespace gs = gateway::server;

// The tuple order is the order of the keys in the written object, so the shared step fields sit
// between task_id and created_at, and the step times come last. This specialisation must come
// before the first use that would instantiate it, which is the JSONX_RECORD_WRITERS line below.
template <>
struct internal::jsonx::RecordForm<gs::SubTask> {
  using R = gs::SubTask;
  static constexpr std::string_view name = "SubTask";
  static constexpr auto fields =
      std::tuple_cat(std::tuple{field("task_id", &R::task_id)}, gs::run_step_request_fields<R>(),
                     gs::run_step_outcome_fields<R>(), std::tuple{field("created_at", &R::created_at)},
                     gs::run_step_times_fields<R>());
};

template <>
struct internal::jsonx::RecordForm<gs::CoordinationTask> {
  using R = gs::CoordinationTask;
  static constexpr std::string_view name = "CoordinationTask";
  static constexpr auto fields =
      std::tuple_cat(std::tuple{field("coordination_id", &R::coordination_id),
                                field("parent_agent", &R::parent_agent), field("subtasks", &R::subtasks)},
                     gs::run_record_state_fields<R>());
};

namespace internal::jsonx {

JSONX_RECORD_FORM(gs::SubTaskParams, field("task_id", &R::task_id), field("message", &R::message),
                  field("model", &R::model), field("cwd", &R::cwd));

// For metadata the first half of Via passes the value through unchanged and the second,
// decode_json_object, is the reading side, the same pairing as name and decoder for the status
// below.
JSONX_RECORD_FORM(gs::CreateCoordinationParams, field("parent_agent", &R::parent_agent),
                  field("subtasks", &R::subtasks),
                  field<Via<std::identity{}, gs::decode_json_object>>("metadata", &R::metadata));

JSONX_RECORD_FORM(gs::UpdateSubTaskParams,
                  field<Via<gs::run_status_name, gs::decode_coordination_status>>("status", &R::status),
                  field("result", &R::result), field("error", &R::error));

}  // namespace internal::jsonx

namespace gateway::server {

JSONX_RECORD_WRITERS(SubTask, CoordinationTask)

using protocol::Json;
using protocol::Path;

namespace {

// The decoder searches this list, so a status that is absent here cannot be read from a request
// even if run_status_name can write it.
constexpr CoordinationStatus kStatuses[] = {CoordinationStatus::Pending, CoordinationStatus::Running,
                                            CoordinationStatus::Completed, CoordinationStatus::Failed,
                                            CoordinationStatus::Cancelled};

}  // namespace

// Compares the tag with the names that run_status_name writes, so reading and writing share one
// spelling. "Running" and ["Running"] both give Running, while "Done" matches no entry and ends in
// the decoding error, which carries the path of the field.
CoordinationStatus decode_coordination_status(const Json& v, const Path& path) {
  const std::string tag = protocol::decode_tag(v, path, "CoordinationStatus");
  for (auto status : kStatuses)
    if (run_status_name(status) == tag) return status;
  protocol::decode_fail(path, "Unknown enum constructor " + tag + " when deserializing CoordinationStatus");
}

// Builds a subtask that has not begun: status, result, error and the end time keep their defaults,
// and only the creation time is set.
SubTask sub_task(std::string task_id, std::string message, std::optional<std::string> model,
                 std::optional<std::string> cwd, std::int32_t now) {
  SubTask s;
  s.task_id = std::move(task_id);
  s.message = std::move(message);
  s.model = std::move(model);
  s.cwd = std::move(cwd);
  s.created_at = now;
  return s;
}

// The status is left at its default, so a new coordination does not count as active until it is
// started.
CoordinationTask coordination_task(std::string id, std::string parent_agent, std::vector<SubTask> subtasks,
                                   boost::json::object metadata, std::int32_t now) {
  CoordinationTask c;
  c.coordination_id = std::move(id);
  c.parent_agent = std::move(parent_agent);
  c.subtasks = std::move(subtasks);
  c.created_at = now;
  c.metadata = std::move(metadata);
  return c;
}

bool CoordinationTask::has_subtask(const std::string& task_id) const {
  return std::any_of(subtasks.begin(), subtasks.end(),
                     [&](const SubTask& s) { return s.task_id == task_id; });
}

// Works on a copy and returns it, so the caller has to store the result for the change to last.
// The loop does not stop at the first match because several subtasks may share an id. The
// subtask's current status is not consulted, so a finished one can be changed again.
CoordinationTask CoordinationTask::update_subtask(const std::string& task_id, CoordinationStatus requested,
                                                  const std::optional<Json>& value,
                                                  const std::optional<std::string>& error_text,
                                                  std::int32_t now) const {
  CoordinationTask c = *this;
  for (auto& s : c.subtasks) {
    if (s.task_id != task_id) continue;
    switch (requested) {
      case CoordinationStatus::Pending:
        break;
      case CoordinationStatus::Running:
        s = s.start(now);
        break;
      case CoordinationStatus::Completed:
        // Completion needs a result and failure needs an error text; without it the subtask keeps
        // its state, although the request names a final status.
        if (value) s = s.complete(*value, now);
        break;
      case CoordinationStatus::Failed:
        if (error_text) s = s.fail(*error_text, now);
        break;
      case CoordinationStatus::Cancelled:
        s.status = CoordinationStatus::Cancelled;
        s.completed_at = now;
        break;
    }
  }
  // Stands outside the loop, so the result is recorded whatever the requested status is and even
  // if no subtask has the id. A later result under the same id replaces the earlier one: 7 sent
  // with Running and then "done" sent with Completed leaves "done".
  if (value) c.results[task_id] = *value;
  return c;
}

// True for a coordination without subtasks, since all_of holds on an empty range.
bool CoordinationTask::all_subtasks_done() const {
  return std::all_of(subtasks.begin(), subtasks.end(), [](const SubTask& s) { return s.is_done(); });
}

// One failed subtask is enough; cancelled ones are not counted as failures.
bool CoordinationTask::has_failures() const { return failed_count() > 0; }

std::size_t CoordinationTask::completed_count() const {
  return static_cast<std::size_t>(std::count_if(subtasks.begin(), subtasks.end(), [](const SubTask& s) {
    return s.status == CoordinationStatus::Completed;
  }));
}

std::size_t CoordinationTask::failed_count() const {
  return static_cast<std::size_t>(std::count_if(subtasks.begin(), subtasks.end(), [](const SubTask& s) {
    return s.status == CoordinationStatus::Failed;
  }));
}

// The two counts need not add up to total_subtasks, because pending, running and cancelled
// subtasks are in neither. Results are keyed by task id, so subtasks sharing an id share one
// entry.
Json CoordinationTask::aggregate_results() const {
  boost::json::object o;
  o.emplace("coordination_id", coordination_id);
  o.emplace("status", run_status_name(status));
  o.emplace("total_subtasks", subtasks.size());
  o.emplace("completed", completed_count());
  o.emplace("failed", failed_count());
  o.emplace("results", results);
  return o;
}

CoordinationTask Coordinator::create(std::string parent_agent, std::vector<SubTask> subtasks,
                                     boost::json::object metadata, std::int32_t now) {
  return tasks_.add(coordination_task(uuids_.v4().to_string(), std::move(parent_agent), std::move(subtasks),
                                      std::move(metadata), now));
}

std::optional<CoordinationTask> Coordinator::get(const std::string& id) const { return tasks_.get(id); }

std::optional<CoordinationTask> Coordinator::start_task(const std::string& id, std::int32_t now) {
  return tasks_.update(id, [&](const CoordinationTask& c) { return c.start(now); });
}

std::optional<CoordinationTask> Coordinator::cancel_task(const std::string& id, std::int32_t now) {
  return tasks_.update(id, [&](const CoordinationTask& c) { return c.cancel(now); });
}

// Counted afresh from the records on each call, so no separate counter has to follow starts, ends
// and cancellations.
std::int32_t Coordinator::active_count() const {
  return static_cast<std::int32_t>(
      std::count_if(tasks_.list().begin(), tasks_.list().end(),
                    [](const CoordinationTask& c) { return c.status == CoordinationStatus::Running; }));
}

// Returns copies, which callers may move from without touching the stored record. An unknown id
// and a coordination with nothing pending both give an empty list.
std::vector<SubTask> Coordinator::get_pending_subtasks(const std::string& id) const {
  std::vector<SubTask> out;
  auto c = get(id);
  if (!c) return out;
  for (const auto& s : c->subtasks)
    if (s.status == CoordinationStatus::Pending) out.push_back(s);
  return out;
}

std::optional<CoordinationTask> Coordinator::update_subtask_status(
    const std::string& id, const std::string& task_id, CoordinationStatus requested,
    const std::optional<Json>& value, const std::optional<std::string>& error_text, std::int32_t now) {
  return tasks_.update(id, [&](const CoordinationTask& c) {
    CoordinationTask next = c.update_subtask(task_id, requested, value, error_text, now);
    // Evaluated after each update, whatever state the coordination is in, so an update to a
    // cancelled one can still end it as completed or failed. With subtasks a and b, completing a
    // leaves the coordination as it was; failing b then finds both done and one failed, and the
    // whole fails at `now`.
    if (next.all_subtasks_done()) next = next.has_failures() ? next.fail(now) : next.complete(now);
    return next;
  });
}

// Leaves the number of finished coordinations kept at the class default.
Coordinator coordinator(trelmont::uuid::Generator uuids, std::int32_t max_concurrent) {
  return Coordinator(std::move(uuids), max_concurrent);
}

JSONX_RECORD_READERS(SubTaskParams, CreateCoordinationParams, UpdateSubTaskParams)

}  // namespace gateway::server
