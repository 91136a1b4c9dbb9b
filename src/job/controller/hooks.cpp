/*
 * Keeps the stored records of a controller run in step with the run: one state keyed by run id,
 * and iterations joined by lineage edges, from a root to one iteration per step and on to the
 * follow-ups that step outputs ask for. The records for the run must be created first, since the
 * other hooks return at once when the run has no state. The step hooks share one ensure function,
 * so none depends on an earlier hook having created the step's iteration. Saves can suspend, so
 * the state is read afresh after them and before it is changed.
 */
#include "job/controller/hooks.hpp"

#include "job/analysis/resume.hpp"
#include "job/controller/decisions.hpp"
#include "job/controller/runs.hpp"
#include "job/store/store.hpp"

namespace job {

namespace {

// Shared by the step's iteration and its edge, so both describe the step alike. The object keeps
// insertion order, so "step_id" is written before "step_kind".
boost::json::object step_metadata(const WorkflowStepDefinition& step) {
  boost::json::object o;
  o["step_id"] = step.id;
  o["step_kind"] = step.kind;
  return o;
}

// A request field that is a string and not blank, untrimmed.
std::optional<std::string> request_text(const boost::json::value& request, const JobDefinition& definition,
                                        std::string_view field) {
  // The field name doubles as the default key. With "title" configured as " headline " the text is
  // read from "headline"; with nothing configured it is read from "title".
  return mapped_object_string(request, controller_next_iteration_field(definition, field, field));
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

// Saves the iteration `iteration_id` as completed with `status` (its iteration status and decision); false
// when there is no such iteration.
platform::Task<bool> save_iteration_completed(SystemStore& store, const std::string& iteration_id,
                                              RunStatus status, JobTime now) {
  // The status need not be a final one: a step or run that stops for missing input ends up as
  // "waiting_input" with no decision, so the decision is assigned even when that clears it.
  auto iteration = get_controller_iteration(store, iteration_id);
  if (!iteration) co_return false;
  iteration->status = completed_iteration_status(status);
  iteration->decision = completed_iteration_decision(status);
  iteration->updated_at = now;
  co_await store.save_controller_iteration(std::move(*iteration));
  co_return true;
}

// Saves `iteration` unless there is an iteration of its id.
platform::Task<void> save_iteration_if_new(SystemStore& store, JobControllerIteration iteration) {
  // Keeping the existing record matters because callers pass a fresh one with an opening status
  // and empty child lists. Saving it again would reset a completed iteration and lose its child
  // runs.
  if (store.controller_iterations.contains(iteration.id)) co_return;
  co_await store.save_controller_iteration(std::move(iteration));
}

// Saves `edge` unless its job already has an edge of its id.
platform::Task<void> save_lineage_edge_if_new(SystemStore& store, JobControllerLineageEdge edge) {
  // Checked apart from the iteration, so an edge whose save failed after its iteration was stored
  // is still added by a later call.
  if (controller_edge_exists(store, edge.controller_job_id, edge.id)) co_return;
  co_await store.save_controller_lineage_edge(std::move(edge));
}

}  // namespace

// A state stored under the run id marks the work as done, so a repeated call leaves the progress
// in the lists alone. The state begins with the root as both its active iteration and its
// frontier.
platform::Task<void> ensure_controller_records_for_run(SystemStore& store, const JobDefinition& definition,
                                                       const JobRun& run, JobTime now) {
  if (!is_controller_definition(definition)) co_return;
  if (store.controller_states.contains(run.id)) co_return;
  std::string root_id = controller_root_iteration_id(run.id);
  JobControllerState state;
  state.controller_job_id = definition.id;
  state.controller_run_id = run.id;
  state.family = controller_family(definition);
  state.profile_id = controller_profile_id(definition);
  state.objective = controller_objective(store, definition);
  state.active_iteration_ids = {root_id};
  state.frontier = {root_id};
  state.metadata = controller_profile_metadata(definition);
  state.created_at = now;
  state.updated_at = now;

  // The root is filled in before the state is moved into the store below, because its hypothesis
  // is copied from the state's objective. It has no parent and no edge leading to it.
  JobControllerIteration root;
  root.id = root_id;
  root.controller_job_id = definition.id;
  root.controller_run_id = run.id;
  root.title = "Root iteration";
  root.hypothesis = state.objective;
  root.status = "active";
  boost::json::object metadata;
  metadata["kind"] = "root";
  metadata["trigger"] = run.trigger.to_json();
  root.metadata = std::move(metadata);
  root.created_at = now;
  root.updated_at = now;

  co_await store.save_controller_state(std::move(state));
  co_await store.save_controller_iteration(std::move(root));
}

// The root becomes the parent of each step's iteration, so steps are siblings and not a chain:
// steps a and b both hang from "r1:iter:root". An iteration that exists already is kept, but its
// id is still put into the state's lists and the state is saved with the new time.
platform::Task<void> ensure_controller_iteration_for_step(SystemStore& store, const JobRun& run,
                                                          const WorkflowStepDefinition& step, JobTime now) {
  // The pointer leads into the store's map, so the job id is copied out here and the pointer is
  // not used after the first suspension.
  const auto* found = store.controller_states.find(run.id);
  if (!found) co_return;
  std::string job_id = found->controller_job_id;
  std::string root_id = controller_root_iteration_id(run.id);
  std::string iteration_id = controller_step_iteration_id(run.id, step.id);
  std::string title = controller_step_title(step);
  std::string hypothesis = controller_step_hypothesis(step, title);
  co_await save_iteration_if_new(store, {.id = iteration_id,
                                         .controller_job_id = job_id,
                                         .controller_run_id = run.id,
                                         .parent_iteration_id = root_id,
                                         .title = std::move(title),
                                         .hypothesis = std::move(hypothesis),
                                         .status = "active",
                                         .decision = std::nullopt,
                                         .child_job_ids = {},
                                         .child_run_ids = {},
                                         .metadata = step_metadata(step),
                                         .created_at = now,
                                         .updated_at = now});
  // The same pair of ids as the iteration's parent link, kept as a record of its own with a kind.
  // "step" tells these edges from those to requested follow-ups, which use "branches" by default.
  co_await save_lineage_edge_if_new(store, {.id = step_edge_id(run.id, step.id),
                                            .controller_job_id = job_id,
                                            .from_iteration_id = root_id,
                                            .to_iteration_id = iteration_id,
                                            .edge_kind = "step",
                                            .metadata = step_metadata(step),
                                            .created_at = now});
  // Read again: the saves above suspended, and another task may have changed the state meanwhile.
  auto state = get_controller_state(store, run.id);
  // A state removed during the saves ends the hook quietly; the iteration and edge stay stored.
  if (!state) co_return;
  state->active_iteration_ids = append_unique(state->active_iteration_ids, iteration_id);
  state->frontier = append_unique(state->frontier, iteration_id);
  state->updated_at = now;
  co_await store.save_controller_state(std::move(*state));
}

// May be called several times for one step. Ids accumulate without duplicates, and the two lists
// are filtered separately, so their positions do not pair up: two runs of one child job give one
// job id and two run ids.
platform::Task<void> record_controller_child_run(SystemStore& store, const JobRun& run,
                                                 const WorkflowStepDefinition& step,
                                                 std::string_view child_job_id, std::string_view child_run_id,
                                                 std::string_view child_family, JobTime now) {
  if (!store.controller_states.contains(run.id)) co_return;
  // The texts may point into the caller's buffers; keep copies across the suspension below.
  std::string job_id(child_job_id);
  std::string child_id(child_run_id);
  std::string family(child_family);
  co_await ensure_controller_iteration_for_step(store, run, step, now);
  // Read after the ensure call, which may just have created the iteration.
  auto iteration = get_controller_iteration(store, controller_step_iteration_id(run.id, step.id));
  if (!iteration) co_return;
  iteration->child_job_ids = append_unique(iteration->child_job_ids, job_id);
  iteration->child_run_ids = append_unique(iteration->child_run_ids, child_id);
  // The metadata is rebuilt rather than extended, so it names the family of the latest child only,
  // while the id lists keep the earlier children.
  auto metadata = step_metadata(step);
  metadata["child_family"] = family;
  iteration->metadata = std::move(metadata);
  iteration->updated_at = now;
  co_await store.save_controller_iteration(std::move(*iteration));
}

// The ensure call adds the iteration to the active list and frontier, so it has to run before the
// removal below; the other way round the finished step would be listed as active again.
platform::Task<void> complete_controller_iteration_for_step(SystemStore& store, const JobRun& run,
                                                            const WorkflowStepDefinition& step,
                                                            RunStatus status, JobTime now) {
  if (!store.controller_states.contains(run.id)) co_return;
  co_await ensure_controller_iteration_for_step(store, run, step, now);
  std::string iteration_id = controller_step_iteration_id(run.id, step.id);
  if (!co_await save_iteration_completed(store, iteration_id, status, now)) co_return;

  auto state = get_controller_state(store, run.id);
  if (!state) co_return;
  state->active_iteration_ids = without_value(state->active_iteration_ids, iteration_id);
  state->frontier = without_value(state->frontier, iteration_id);
  // The best iteration is simply the latest to succeed: after steps a, b and c succeed it is c's.
  // A status other than Succeeded or Failed takes the iteration off the two lists without judging
  // it.
  if (status == RunStatus::Succeeded) {
    state->accepted_iteration_ids = append_unique(state->accepted_iteration_ids, iteration_id);
    state->best_iteration_id = iteration_id;
  } else if (status == RunStatus::Failed) {
    state->rejected_iteration_ids = append_unique(state->rejected_iteration_ids, iteration_id);
  }
  state->updated_at = now;
  co_await store.save_controller_state(std::move(*state));
}

// Works in two stages, the decision and then the follow-up iteration, and the second can be
// skipped without undoing the first. The decision's id comes from the run and step alone, so a
// second output of the same step replaces the first decision, creation time included.
platform::Task<void> record_controller_decision_from_output(SystemStore& store,
                                                            const JobDefinition& definition,
                                                            const JobRun& run,
                                                            const WorkflowStepDefinition& step,
                                                            const boost::json::value& output, JobTime now) {
  if (!store.controller_states.contains(run.id)) co_return;
  // Tested before the step's iteration is ensured, so under a policy such as "manual" this hook
  // writes nothing at all.
  if (!controller_accepts_step_output(definition)) co_return;
  co_await ensure_controller_iteration_for_step(store, run, step, now);

  std::string iteration_id = controller_step_iteration_id(run.id, step.id);
  auto schema = controller_result_schema(definition);
  auto payload = decision_payload_from_output(output);
  // From here an output without a usable decision ends the hook, with the step's iteration already
  // ensured.
  if (!payload) co_return;
  auto verdict = decision_verdict(*payload);
  if (!verdict) co_return;
  auto state = get_controller_state(store, run.id);
  if (!state) co_return;
  std::string job_id = state->controller_job_id;

  // A verdict outside the allowed list is still recorded; the warning goes into the metadata and
  // does not stop the follow-up either.
  auto [normalized, warning] = normalized_verdict(definition, *verdict);
  JobControllerDecision decision;
  decision.id = controller_decision_id(run.id, step.id);
  decision.controller_job_id = job_id;
  decision.controller_run_id = run.id;
  decision.iteration_id = iteration_id;
  decision.step_id = step.id;
  decision.verdict = std::move(normalized);
  decision.reason = decision_reason(*payload);
  decision.next_action = decision_next_action(*payload);
  // The schema wraps the payload first and the warning goes outermost, as in
  // {"warning":..,"payload":{"result_schema":"v1","payload":{"verdict":"b"}}}. The payload is
  // copied because the follow-up request is read from it below.
  decision.metadata =
      decision_metadata_with_warning(decision_metadata_with_schema(*payload, schema), warning);
  decision.created_at = now;
  decision.updated_at = now;
  co_await store.save_controller_decision(std::move(decision));

  auto request = decision_next_iteration(*payload);
  // A request must be an object. In {"verdict":"accept","next":"deploy"} the string is the
  // decision's next action and opens no iteration.
  if (!request || !request->is_object()) co_return;
  auto title = request_text(*request, definition, "title");
  if (!title) co_return;
  // The title is the one text a request must have. The hypothesis falls back to "objective" and
  // then to the title, so {"title":"Try again"} gives "Try again" for both.
  auto hypothesis = request_text(*request, definition, "hypothesis");
  if (!hypothesis) hypothesis = request_text(*request, definition, "objective");
  if (!hypothesis) hypothesis = title;
  auto request_id = request_text(*request, definition, "id");
  auto edge_kind = request_text(*request, definition, "edge_kind").value_or("branches");
  boost::json::value metadata = boost::json::object();
  // Looked up directly because metadata may be any JSON value, while request_text yields strings
  // only.
  if (const auto* value = request->get_object().if_contains(
          controller_next_iteration_field(definition, "metadata", "metadata"))) {
    metadata = *value;
  }
  // An id of " n1 " becomes "n1"; without one, step s of run r1 gets "r1:iter:s:next".
  std::string next_id = controller_next_iteration_id(run.id, step.id, request_id);

  // The metadata is copied here and moved only into the edge below. If the requested id is taken,
  // that iteration stays as it is and still gets an edge from this step, so several steps can lead
  // to one iteration.
  co_await save_iteration_if_new(store, {.id = next_id,
                                         .controller_job_id = job_id,
                                         .controller_run_id = run.id,
                                         .parent_iteration_id = iteration_id,
                                         .title = std::move(*title),
                                         .hypothesis = std::move(*hypothesis),
                                         .status = "pending",
                                         .decision = std::nullopt,
                                         .child_job_ids = {},
                                         .child_run_ids = {},
                                         .metadata = metadata,
                                         .created_at = now,
                                         .updated_at = now});
  co_await save_lineage_edge_if_new(store, {.id = next_edge_id(run.id, step.id, next_id),
                                            .controller_job_id = job_id,
                                            .from_iteration_id = iteration_id,
                                            .to_iteration_id = next_id,
                                            .edge_kind = std::move(edge_kind),
                                            .metadata = std::move(metadata),
                                            .created_at = now});
  auto current = get_controller_state(store, run.id);
  if (!current) co_return;
  // The follow-up joins the frontier but not the active list, since it is "pending" and no work on
  // it has begun.
  current->frontier = append_unique(current->frontier, next_id);
  current->updated_at = now;
  co_await store.save_controller_state(std::move(*current));
}

// Touches the root alone: step iterations keep the status their own completion gave them, and the
// root stays in the frontier after it leaves the active list.
platform::Task<void> complete_controller_run(SystemStore& store, const JobRun& run, RunStatus status,
                                             JobTime now) {
  if (!store.controller_states.contains(run.id)) co_return;
  std::string root_id = controller_root_iteration_id(run.id);
  if (!co_await save_iteration_completed(store, root_id, status, now)) co_return;
  auto state = get_controller_state(store, run.id);
  if (!state) co_return;
  state->active_iteration_ids = without_value(state->active_iteration_ids, root_id);
  state->updated_at = now;
  co_await store.save_controller_state(std::move(*state));
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
