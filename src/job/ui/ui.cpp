/*
 * Assembles the job UI's snapshot of one run: its stored records, a flat list of graph nodes, the
 * current step and the timeline. build_job_ui_snapshot gathers the records first, then turns them
 * into nodes that refer to each other by parent id. Ids are built from a prefix and record ids, so
 * a node can name its parent without looking it up. When the run has controller state, steps hang
 * under the split node, and artifacts and memories without a step under the merge node; otherwise
 * the workflow node takes both roles. JobUiSnapshot::to_json then writes the result.
 */
#include "job/ui/ui.hpp"

#include <algorithm>

#include "job/controller/nodes.hpp"
#include "job/controller/runs.hpp"
#include "job/engine/execution_isolation.hpp"
#include "job/metadata.hpp"
#include "job/store/record_reader.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"

namespace job {

namespace {

using platform::Task;

// Serves both as a step node's own id and as the parent id of child runs, artifacts and memories,
// so a change of format must stay in this one place. Run "r1" and step "a" give "step:r1:a".
std::string step_node_id(std::string_view run_id, std::string_view step_id) {
  return "step:" + std::string(run_id) + ":" + std::string(step_id);
}

// A one-element array holding the text, or null.
boost::json::value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::array{boost::json::string(*text)};
}

// Gives the bare text where optional_text wraps it in an array; node metadata uses both shapes, so
// swapping them changes the JSON that readers get.
boost::json::value string_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::string(*text);
}

// The result is JSON text, so a status that is a JSON string keeps its quotes. Workflow, step and
// child run nodes use ui_status_text instead.
std::string json_status(const boost::json::value& v) { return platform::json::write(v); }

// The pointer points into `artifacts` and lasts only as long as that vector is left unchanged.
// Null means either that the memory names no source or that the source is not in this list.
const ArtifactRecord* source_artifact(const std::vector<ArtifactRecord>& artifacts,
                                      const MemoryRecord& memory) {
  if (!memory.source_artifact_id) return nullptr;
  for (const auto& a : artifacts)
    if (a.id == *memory.source_artifact_id) return &a;
  return nullptr;
}

// Parent for artifacts and memories that no step can be found for.
std::string fallback_parent(const JobRun& run, const std::optional<JobControllerState>& controller) {
  return controller ? merge_node_id(run.id) : workflow_node_id(run.id);
}

// Sets no parent, which makes the proposal a root of the graph; workflow_node hangs itself below
// it by the same "proposal:" id.
JobUiNode proposal_node(const JobProposal& proposal) {
  JobUiNode n;
  n.id = "proposal:" + proposal.id;
  n.kind = JobUiNodeKind::Proposal;
  n.title = proposal.title;
  n.status = json_status(job_proposal_status_to_json(proposal.status));
  n.summary = proposal.summary;
  n.detail = proposal.request_text;
  n.run_id = proposal.last_run_id;
  n.created_at = proposal.created_at;
  n.updated_at = proposal.updated_at;
  // Only a draft is provisional; every other status counts as settled.
  n.provisional = proposal.status == JobProposalStatus::Draft;
  n.metadata = boost::json::object{{"suggested_family", optional_text(proposal.suggested_family)}};
  return n;
}

JobUiNode workflow_node(const JobRun& run, const JobDefinition& definition,
                        const std::optional<WorkflowDefinition>& workflow, bool has_proposal,
                        const std::optional<JobProposal>& proposal) {
  JobUiNode n;
  n.id = workflow_node_id(run.id);
  // `has_proposal` may be true only when `proposal` holds a value, as it is dereferenced here
  // without a further check.
  if (has_proposal) n.parent_id = "proposal:" + proposal->id;
  n.kind = JobUiNodeKind::Workflow;
  // The definition's kind stands in when no workflow was loaded.
  n.title = workflow ? workflow->kind : definition.kind;
  n.status = ui_status_text(run.status);
  n.summary = run.summary;
  n.detail = run.error;
  n.run_id = run.id;
  n.created_at = run.started_at;
  n.updated_at = node_updated_at(run.finished_at, run.started_at);
  // "workflow_id" here is the definition's, while the workflow that gives the title may have been
  // chosen by the proposal.
  n.metadata = boost::json::object{{"job_id", definition.id},
                                   {"workflow_id", optional_text(definition.workflow_id)},
                                   {"workspace_dir", optional_text(run.workspace_dir)}};
  return n;
}

}  // namespace

// A finished record shows its finish time, a running one its start time, and one that has not
// started nothing: (90, 40) gives 90, (none, 40) gives 40.
std::optional<JobTime> node_updated_at(std::optional<JobTime> finished_at,
                                       std::optional<JobTime> started_at) {
  return finished_at ? finished_at : started_at;
}

// Takes the definition and, if there is one, the record of its run. A step without a record still
// gets a node, marked Pending and provisional and without times, so the graph shows the whole
// workflow from the beginning.
JobUiNode step_node(const JobRun& run, const WorkflowStepDefinition& step,
                    const std::optional<JobStepRun>& step_run, std::optional<std::string> parent_id) {
  JobUiNode n;
  n.id = step_node_id(run.id, step.id);
  n.parent_id = std::move(parent_id);
  n.kind = JobUiNodeKind::Step;
  n.title = step.id;
  n.status = ui_status_text(step_run ? step_run->status : RunStatus::Pending);
  if (step_run) {
    n.summary = step_run->summary;
    n.created_at = step_run->started_at;
    n.updated_at = node_updated_at(step_run->finished_at, step_run->started_at);
  }
  n.detail = step.kind;
  n.run_id = run.id;
  n.step_id = step.id;
  n.provisional = !step_run;
  // The step's configuration is passed on whole, so whatever it holds becomes part of the
  // snapshot.
  n.metadata = step.config;
  return n;
}

// Looks up the child's own definition for family and roles. If it is gone, those fields stay null
// and the node is still built.
JobUiNode child_run_node(const SystemStore& store, std::string_view parent_run_id, const JobRun& child) {
  // Both parts must match: a custom trigger with another text is shown as a plain child run.
  const bool subplan =
      child.trigger.kind == TriggerSource::Kind::Custom && child.trigger.custom == "analysis-subplan";
  std::optional<std::string> family, role, worker_role;
  if (auto definition = store.get_definition(child.job_id)) {
    family = metadata_string(definition->config, "family");
    role = metadata_string(definition->config, "role");
    // worker_role sits one level deeper than family and role, inside "profile_metadata"; if_object
    // skips a configuration that is not an object.
    if (const auto* config = definition->config.if_object())
      if (const auto* profile = config->if_contains("profile_metadata"))
        worker_role = metadata_string(*profile, "worker_role");
  }
  JobUiNode n;
  n.id = "child:" + child.id;
  // parent_step_id names a step of the parent run, so the id must be built with the parent's run
  // id. A child started by step "a" of run "r1" hangs under "step:r1:a".
  n.parent_id = child.parent_step_id ? step_node_id(parent_run_id, *child.parent_step_id)
                                     : workflow_node_id(parent_run_id);
  n.kind = JobUiNodeKind::ChildRun;
  if (subplan) {
    n.title = "Expanded Subplan";
    n.summary = child.summary
                    ? *child.summary
                    : std::string("Spawned from an analysis step that requested further decomposition.");
    n.detail = child.job_id;
  } else {
    n.title = child.job_id;
    n.summary = child.summary;
    n.detail = child.error;
  }
  n.status = ui_status_text(child.status);
  // run_id is the child's own, but step_id names the parent's step, so the two must not be
  // combined into a step node id.
  n.run_id = child.id;
  n.step_id = child.parent_step_id;
  n.created_at = child.started_at;
  n.updated_at = node_updated_at(child.finished_at, child.started_at);
  // Every key is written, with null for an unknown value, so readers can rely on the keys being
  // there.
  n.metadata =
      boost::json::object{{"depth", child.depth},
                          {"job_id", child.job_id},
                          {"parent_run_id", string_or_null(child.parent_run_id)},
                          {"family", string_or_null(family)},
                          {"role", string_or_null(role)},
                          {"worker_role", string_or_null(worker_role)},
                          {"expansion_kind", subplan ? boost::json::value("analysis-subplan") : nullptr}};
  return n;
}

// "step_id" wins if both keys are present. The result decides the node's step and, through
// artifact_parent_id, its place in the graph.
std::optional<std::string> artifact_step_id(const ArtifactRecord& artifact) {
  if (auto step = metadata_string(artifact.metadata, "step_id")) return step;
  return metadata_string(artifact.metadata, "proposal_step_id");
}

// Starter attachments get fixed wording, with the file name or manifest kind added where known;
// other artifacts show their logical key, else their type.
std::string artifact_node_title(const ArtifactRecord& a) {
  const auto filename = metadata_string(a.metadata, "filename");
  if (a.artifact_type == "starter_attachment.text")
    return filename ? "Starter Attachment Text: " + *filename : std::string("Starter Attachment Text");
  if (a.artifact_type == "starter_attachment.digest") return "Starter Attachment Digest";
  if (a.artifact_type == "starter_attachment.summary")
    return filename ? "Starter Attachment Summary: " + *filename : std::string("Starter Attachment Summary");
  if (a.artifact_type == "starter_attachment.manifest") {
    const auto kind = metadata_string(a.metadata, "kind");
    if (!kind) return "Starter Attachment Manifest";
    if (*kind == "json") return "Starter Attachment Manifest: JSON";
    if (*kind == "markdown") return "Starter Attachment Manifest: Markdown";
    // A kind without special wording is shown as stored: "yaml" gives "Starter Attachment
    // Manifest: yaml".
    return "Starter Attachment Manifest: " + *kind;
  }
  return a.logical_key.value_or(a.artifact_type);
}

// Shows where the content lies. Text and summary attachments look for "saved_path" in the
// metadata, digest and manifest for "path"; each falls back to the record's own path.
std::string artifact_node_summary(const ArtifactRecord& a) {
  if (a.artifact_type == "starter_attachment.text" || a.artifact_type == "starter_attachment.summary")
    return metadata_string(a.metadata, "saved_path").value_or(a.path);
  if (a.artifact_type == "starter_attachment.digest" || a.artifact_type == "starter_attachment.manifest")
    return metadata_string(a.metadata, "path").value_or(a.path);
  // Path "out/a" with label "x" becomes "out/a · x".
  if (auto label = artifact_execution_isolation_label(a.metadata)) return a.path + " \u00b7 " + *label;
  return a.path;
}

// The four starter types return before the isolation label is looked up, so a label appears only
// on other artifacts.
std::string artifact_node_detail(const ArtifactRecord& a) {
  if (a.artifact_type == "starter_attachment.text") return "starter document text";
  if (a.artifact_type == "starter_attachment.digest") return "starter document digest";
  if (a.artifact_type == "starter_attachment.summary") return "starter document summary";
  if (a.artifact_type == "starter_attachment.manifest") return "starter attachment manifest";
  if (auto label = artifact_execution_isolation_label(a.metadata))
    return a.artifact_type + " (" + *label + ")";
  return a.artifact_type;
}

// A step named in the metadata takes precedence, with or without controller state. In run "r1",
// step "a" gives "step:r1:a"; without a step the merge or workflow node is used.
std::string artifact_parent_id(const JobRun& run, const ArtifactRecord& artifact,
                               const std::optional<JobControllerState>& controller) {
  if (auto step = artifact_step_id(artifact)) return step_node_id(run.id, *step);
  return fallback_parent(run, controller);
}

// Hangs the artifact directly under the workflow node even if it names a step; step_id is still
// filled in. The snapshot passes the parent from artifact_parent_id instead.
JobUiNode artifact_node(const JobRun& run, const ArtifactRecord& artifact) {
  return artifact_node_with_parent(run, artifact, workflow_node_id(run.id));
}

JobUiNode artifact_node_with_parent(const JobRun& run, const ArtifactRecord& a, std::string parent_id) {
  JobUiNode n;
  n.id = "artifact:" + a.id;
  n.parent_id = std::move(parent_id);
  n.kind = JobUiNodeKind::Artifact;
  n.title = artifact_node_title(a);
  n.status = json_status(artifact_status_to_json(a.status));
  n.summary = artifact_node_summary(a);
  n.detail = artifact_node_detail(a);
  n.run_id = run.id;
  n.step_id = artifact_step_id(a);
  n.artifact_id = a.id;
  n.created_at = a.created_at;
  // Archiving counts as the last update: created at 5 and archived at 9 gives 9.
  n.updated_at = a.archived_at ? *a.archived_at : a.created_at;
  n.metadata = a.metadata;
  return n;
}

// A memory has no step of its own here; it takes that of its source artifact. There is none if it
// names no source, the source is not in `artifacts`, or the source names no step.
std::optional<std::string> memory_step_id(const std::vector<ArtifactRecord>& artifacts,
                                          const MemoryRecord& memory) {
  const auto* source = source_artifact(artifacts, memory);
  return source ? artifact_step_id(*source) : std::nullopt;
}

// Must get the same artifact list as memory_node_with_parent, or the node's parent and its step_id
// could disagree.
std::string memory_parent_id(const JobRun& run, const std::vector<ArtifactRecord>& artifacts,
                             const MemoryRecord& memory,
                             const std::optional<JobControllerState>& controller) {
  if (auto step = memory_step_id(artifacts, memory)) return step_node_id(run.id, *step);
  return fallback_parent(run, controller);
}

JobUiNode memory_node(const JobRun& run, const std::vector<ArtifactRecord>& artifacts,
                      const MemoryRecord& memory) {
  return memory_node_with_parent(run, artifacts, memory, workflow_node_id(run.id));
}

JobUiNode memory_node_with_parent(const JobRun& run, const std::vector<ArtifactRecord>& artifacts,
                                  const MemoryRecord& m, std::string parent_id) {
  JobUiNode n;
  n.id = "memory:" + m.id;
  n.parent_id = std::move(parent_id);
  n.kind = JobUiNodeKind::Memory;
  n.title = m.title.value_or(m.kind);
  n.status = json_status(memory_status_to_json(m.status));
  n.summary = m.content;
  n.detail = m.kind;
  n.run_id = run.id;
  n.step_id = memory_step_id(artifacts, m);
  // Copied from the memory as it stands, so it is set even when that artifact is not in the list.
  n.artifact_id = m.source_artifact_id;
  n.memory_id = m.id;
  n.created_at = m.created_at;
  n.updated_at = m.updated_at;
  n.metadata = m.metadata;
  return n;
}

// Picks the step in three stages: an active one, else the one with the latest time, else the
// workflow's first.
std::optional<std::string> current_step_id_for_ui(const SystemStore& store, const JobRun& run,
                                                  const std::optional<WorkflowDefinition>& workflow) {
  const auto step_runs = store.list_step_runs(run.id);
  // The outer loop runs over the statuses, so a running step wins over a waiting one wherever they
  // stand in the list; within one status the first listed wins.
  for (const RunStatus wanted : {RunStatus::Running, RunStatus::WaitingForInput}) {
    const auto it = std::find_if(step_runs.begin(), step_runs.end(),
                                 [wanted](const JobStepRun& s) { return s.status == wanted; });
    if (it != step_runs.end()) return it->step_id;
  }
  // Without a workflow only an active step counts; step records that are no longer active are not
  // used.
  if (!workflow) return std::nullopt;
  if (!step_runs.empty()) {
    // Finish time, else start time, else 0: a step finished at 10 loses to one that only has a
    // start at 12.
    const auto key = [](const JobStepRun& s) -> JobTime {
      return s.finished_at.value_or(s.started_at.value_or(0));
    };
    // On equal times max_element returns the first. The emptiness check above is needed because
    // the result is dereferenced at once.
    return std::max_element(step_runs.begin(), step_runs.end(),
                            [&](const JobStepRun& a, const JobStepRun& b) { return key(a) < key(b); })
        ->step_id;
  }
  if (workflow->steps.empty()) return std::nullopt;
  return workflow->steps.front().id;
}

// The first match in the store's order wins. A proposal holds a single last_run_id, so once it
// names a later run, the earlier run finds no proposal here.
std::optional<JobProposal> proposal_for_run(const SystemStore& store, const JobRun& run) {
  for (auto& proposal : store.list_job_proposals())
    if (proposal.last_run_id && *proposal.last_run_id == run.id) return std::move(proposal);
  return std::nullopt;
}

// The store is a reference: the UI routes await the document in the statement that names the store.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<std::optional<JobUiSnapshot>> build_job_ui_snapshot(SystemStore& store, std::string run_id,
                                                         std::vector<JobUiRemoteLink> linked_remote,
                                                         std::vector<JobUiHandoff> handoffs) {
  // A missing run or definition ends the build with no snapshot. A missing workflow, proposal or
  // controller state only leaves out the nodes that depend on it.
  auto run = store.get_run(run_id);
  if (!run) co_return std::nullopt;
  auto definition = store.get_definition(run->job_id);
  if (!definition) co_return std::nullopt;
  JobUiSnapshot doc;
  doc.proposal = proposal_for_run(store, *run);
  // The proposal's workflow takes precedence over the definition's; the latter applies when there
  // is no proposal or it names no workflow.
  const std::optional<std::string> workflow_id =
      doc.proposal && doc.proposal->workflow_id ? doc.proposal->workflow_id : definition->workflow_id;
  if (workflow_id) doc.workflow = store.get_workflow(*workflow_id);
  const auto controller = get_controller_state(store, run->id);
  const auto decisions = list_controller_decisions(store, std::string_view(run->id));
  // Collects direct children only; a child's own children name that child as parent and are passed
  // over.
  for (auto& candidate : store.list_runs())
    if (candidate.parent_run_id && *candidate.parent_run_id == run->id)
      doc.child_runs.push_back(std::move(candidate));
  // Must come before the memories, which are matched against this list. Synthetic report and
  // result records are part of it and so get artifact nodes too.
  doc.artifacts = co_await append_synthetic_run_output_artifacts(*run, store.list_artifacts(run->id));
  for (auto& memory : store.list_memories()) {
    const bool same_workspace = memory.workspace == run->workspace_dir;
    // Keeps a memory from another workspace if it was drawn from one of this run's artifacts.
    const bool from_artifact = source_artifact(doc.artifacts, memory) != nullptr;
    if (same_workspace || from_artifact) doc.memories.push_back(std::move(memory));
  }

  // From here on nodes are only appended, with the proposal, workflow, split and step nodes ahead
  // of the nodes that name them as parent.
  if (doc.proposal) doc.nodes.push_back(proposal_node(*doc.proposal));
  doc.nodes.push_back(workflow_node(*run, *definition, doc.workflow, doc.proposal.has_value(), doc.proposal));
  if (controller) doc.nodes.push_back(controller_split_node(*run, doc.workflow, doc.child_runs, *controller));
  if (doc.workflow) {
    // With controller state the steps move below the split node; otherwise they hang directly
    // under the workflow node.
    const std::string step_parent = controller ? split_node_id(run->id) : workflow_node_id(run->id);
    for (const auto& step : doc.workflow->steps)
      doc.nodes.push_back(step_node(*run, step, store.get_step_run(run->id, step.id), step_parent));
  }
  for (const auto& child : doc.child_runs) doc.nodes.push_back(child_run_node(store, run->id, child));
  // The merge node is built from decisions, artifacts and memories, so all three must be complete
  // by now.
  if (controller)
    doc.nodes.push_back(controller_merge_node(*run, *controller, decisions, doc.artifacts, doc.memories));
  for (const auto& artifact : doc.artifacts)
    doc.nodes.push_back(
        artifact_node_with_parent(*run, artifact, artifact_parent_id(*run, artifact, controller)));
  for (const auto& memory : doc.memories)
    doc.nodes.push_back(memory_node_with_parent(*run, doc.artifacts, memory,
                                                memory_parent_id(*run, doc.artifacts, memory, controller)));
  doc.current_step_id = current_step_id_for_ui(store, *run, doc.workflow);
  const auto events = co_await store.list_run_events(run->id);
  // Reads the run and the handoffs, so it has to stay ahead of the moves below.
  doc.timeline = timeline_from_events(events, remote_handoff_timeline(*run, handoffs));
  doc.workspace_dir = run->workspace_dir;
  doc.linked_remote = std::move(linked_remote);
  doc.handoffs = std::move(handoffs);
  // Run and definition are moved last because the steps above still read them through `run` and
  // `definition`; neither may be used after this.
  doc.run = std::move(*run);
  doc.definition = std::move(*definition);
  co_return doc;
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

boost::json::value JobUiSnapshot::to_json() const {
  // Optional parts are left out when absent, while the lists are written even when empty, so a
  // reader must check for "workflow" but not for "nodes".
  boost::json::object o;
  o["run"] = run.to_json();
  o["definition"] = definition.to_json();
  if (workflow) o["workflow"] = workflow->to_json();
  if (proposal) o["proposal"] = proposal->to_json();
  if (workspace_dir) o["workspace_dir"] = *workspace_dir;
  if (current_step_id) o["current_step_id"] = *current_step_id;
  o["child_runs"] = records_to_json(child_runs);
  o["artifacts"] = records_to_json(artifacts);
  o["memories"] = records_to_json(memories);
  o["linked_remote"] = records_to_json(linked_remote);
  o["handoffs"] = records_to_json(handoffs);
  o["nodes"] = records_to_json(nodes);
  o["timeline"] = records_to_json(timeline);
  return o;
}

}  // namespace job
