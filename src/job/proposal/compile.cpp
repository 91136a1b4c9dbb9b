/*
 * Compiles a job proposal into a job definition and the workflow it runs. Each proposal step
 * becomes one workflow step whose config depends on its kind; a proposal without steps gets a
 * single default step, and provider delegation can put a delegate step in front or replace the
 * planned steps. The finished step list then supplies the workflow's bindings, and the definition
 * takes its ids from the proposal id. Nothing is stored or started here: the result depends on the
 * arguments alone, including the time.
 */
#include "job/proposal/compile.hpp"

#include <array>

#include "job/analysis/config.hpp"
#include "job/app/profiles.hpp"
#include "job/metadata.hpp"
#include "job/store/record_reader.hpp"

namespace job {

namespace {

namespace json = boost::json;

// compiled_provider_delegate_enabled spells out the same three names. A new family must be added
// in both places to get both the inspect_source flags and the delegate step.
constexpr std::array<std::string_view, 3> kDelegateControllerFamilies = {
    "provider_delegate_controller", "extension_delegate_controller", "wiki_ingest_controller"};

bool delegate_controller_family(std::string_view family) {
  for (auto name : kDelegateControllerFamilies)
    if (name == family) return true;
  return false;
}

// Two attempts, two seconds of backoff.
RetryPolicy default_step_retry() { return RetryPolicy{.max_attempts = 2, .backoff_ms = 2000}; }

// "board_lane" and "board_order" of the step's own metadata, each only when present (any JSON type).
std::vector<std::pair<std::string, json::value>> board_entries(const json::value& metadata) {
  std::vector<std::pair<std::string, json::value>> entries;
  if (const auto* object = metadata.if_object())
    for (std::string_view key : {"board_lane", "board_order"})
      if (const auto* v = object->if_contains(key)) entries.emplace_back(std::string(key), *v);
  return entries;
}

// Absent optional values leave their key out instead of writing null, so a reader of the config
// can tell "not set" by the missing key.
json::object delegate_config(const std::string& request_text, const std::string& cwd, const std::string& home,
                             const std::optional<std::string>& child_profile,
                             const std::optional<std::string>& execution_mode,
                             const std::optional<std::string>& execution_target, bool include_parent_outputs,
                             std::int32_t max_depth) {
  json::object config;
  config.emplace("request_text", request_text);
  config.emplace("cwd", cwd);
  config.emplace("home", home);
  if (child_profile) config.emplace("child_profile", *child_profile);
  if (execution_mode) config.emplace("execution_mode", *execution_mode);
  if (execution_target) config.emplace("execution_target", *execution_target);
  config.emplace("include_parent_outputs", include_parent_outputs);
  config.emplace("max_depth", max_depth);
  return config;
}

// Ties a step's config back to the proposal it came from. The step's metadata is nested under its
// own key, so its keys can't collide with the identity fields.
json::object proposal_step_identity(const JobProposal& proposal, std::string_view step_id,
                                    std::string_view step_title, const std::string& family,
                                    json::value step_metadata) {
  return json::object{{"proposal_id", proposal.id},
                      {"proposal_step_id", step_id},
                      {"proposal_step_title", step_title},
                      {"family", family},
                      {"step_metadata", std::move(step_metadata)}};
}

// Stands in for a proposal without steps: the whole request text is the prompt and the proposal's
// title serves as the step title. The id "execute" also ends the logical key, for example
// "p1:execute" for proposal p1.
WorkflowStepDefinition default_execute_step(const JobProposal& proposal, const std::string& cwd,
                                            const std::string& home, const std::string& workspace_root,
                                            const std::string& family) {
  AnalysisStepConfig config;
  config.prompt = proposal.request_text;
  config.cwd = cwd;
  config.home = home;
  config.workspace = workspace_root;
  config.artifacts.report_artifact_type = "job.proposal.step.report";
  config.artifacts.result_artifact_type = "job.proposal.step.result";
  config.artifacts.logical_key = proposal.id + ":execute";
  config.artifacts.scope = {"jobs", "proposal:" + proposal.id};
  config.artifacts.append_only = false;
  config.metadata = proposal_step_identity(proposal, "execute", proposal.title, family, json::object());
  return WorkflowStepDefinition{"execute", "job.analysis", config.to_json(), default_step_retry()};
}

WorkflowStepDefinition provider_delegate_step(const JobProposal& proposal, const std::string& cwd,
                                              const std::string& home) {
  // The mode and the target can each be given under an extension, provider or execution key of the
  // profile metadata. A missing mode becomes "provider"; a missing target leaves its key out.
  auto mode =
      proposal_profile_metadata_string(proposal, {"extension_mode", "provider_mode", "execution_mode"});
  auto target =
      proposal_profile_metadata_string(proposal, {"extension_target", "provider_target", "execution_target"});
  // Parent outputs are switched off because this step is placed ahead of the planned ones. That
  // differs from a planned delegate step, where they default to on.
  auto config = delegate_config(compiled_provider_delegate_prompt(proposal), cwd, home, std::nullopt,
                                mode.value_or("provider"), target, false, 2);
  auto merged = merge_json_objects(config, {{"board_lane", "Extension"}, {"board_order", -1}});
  return WorkflowStepDefinition{std::string(kProviderDelegateStepId), "job.delegate", std::move(merged),
                                default_step_retry()};
}

}  // namespace

json::value CompiledJobProposal::to_json() const {
  return json::object{{"family", family},
                      {"definition", definition.to_json()},
                      {"workflow", workflow.to_json()},
                      {"chat_bindings", records_to_json(chat_bindings)}};
}

// Builds a new object and leaves the base untouched. A base that isn't an object counts as empty,
// and entries win over the base: {"a":1,"b":2} with b=3 and c=4 gives {"a":1,"b":3,"c":4}. If
// entries repeat a key, the last one stays.
json::object merge_json_objects(const json::value& base,
                                const std::vector<std::pair<std::string, json::value>>& entries) {
  json::object merged;
  if (const auto* object = base.if_object())
    for (const auto& [key, value] : *object) merged[key] = value;
  for (const auto& [key, value] : entries) merged[key] = value;
  return merged;
}

// A blank kind means analysis. Other text is passed through trimmed and unchecked, so an unknown
// kind reaches the workflow as written.
std::string normalized_step_kind(std::string_view kind) {
  auto trimmed = trim_job_text(kind);
  return trimmed.empty() ? std::string("job.analysis") : std::string(trimmed);
}

// The two flags are forced on for the step named "inspect_source" in a delegate controller family,
// overriding the step's own values. Other steps get their metadata back unchanged.
json::value injected_step_metadata(std::string_view family, const JobProposalStep& step) {
  if (step.id == "inspect_source" && delegate_controller_family(family))
    return merge_json_objects(step.metadata,
                              {{"best_effort_on_missing_input", true}, {"disable_waiting_for_input", true}});
  return step.metadata;
}

// An explicit attempt count decides everything: 5 stays 5, while 1, 0 or -3 become 1, and the
// backoff then comes from the metadata alone, without the default of 2000. Without a count, a
// backoff in the metadata has no effect: analysis and delegate steps take the default policy and
// other kinds get none.
std::optional<RetryPolicy> proposal_step_retry_policy(std::string_view kind, const json::value& metadata) {
  auto attempts = metadata_int(metadata, "retry_max_attempts");
  if (!attempts) {
    if (kind == "job.analysis" || kind == "job.delegate") return default_step_retry();
    return std::nullopt;
  }
  return RetryPolicy{.max_attempts = *attempts >= 2 ? *attempts : 1,
                     .backoff_ms = metadata_int(metadata, "retry_backoff_ms")};
}

// Either a profile flag or the family is enough. A flag counts only as the JSON value true, so
// "true" or 1 does nothing, and a flag set to false doesn't switch off what the family turns on.
bool compiled_provider_delegate_enabled(const JobProposal& proposal, std::string_view family) {
  if (const auto* object = proposal.profile_metadata.if_object())
    for (std::string_view key : {"provider_delegate", "extension_delegate"})
      if (const auto* v = object->if_contains(key); v && v->is_bool() && v->get_bool()) return true;
  return family == "provider_delegate_controller" || family == "extension_delegate_controller" ||
         family == "wiki_ingest_controller";
}

std::string compiled_provider_delegate_prompt(const JobProposal& proposal) {
  return "Run the domain-local provider extension for this request.\n\nRequest:\n" + proposal.request_text +
         "\n\nThe provider owns domain semantics and readiness signals; Tarnwick owns execution and "
         "visibility.";
}

WorkflowStepDefinition workflow_step_definition_for_proposal_step(
    const JobProposal& proposal, const JobProposalStep& step, const std::string& cwd, const std::string& home,
    const std::string& workspace_root, const std::string& family) {
  // Normalised first, because the kind selects both the retry default and the config built below.
  auto kind = normalized_step_kind(step.kind);
  auto injected = injected_step_metadata(family, step);
  // Retry and board values are read from the step's own metadata, as the injected flags add
  // neither.
  auto retry = proposal_step_retry_policy(kind, step.metadata);
  auto board = board_entries(step.metadata);
  // A delegate step takes its settings from the step's fields; of the metadata, only the retry and
  // board values reach it. Unset fields mean parent outputs on and a depth of 2.
  if (kind == "job.delegate") {
    auto config = delegate_config(step.prompt, cwd, home, step.child_profile, step.execution_mode,
                                  step.execution_target, step.include_parent_outputs.value_or(true),
                                  step.max_depth.value_or(2));
    return WorkflowStepDefinition{step.id, kind, merge_json_objects(config, board), retry};
  }
  // Every kind other than "job.delegate" gets an analysis config, even one that isn't
  // "job.analysis".
  AnalysisStepConfig config;
  config.prompt = step.prompt;
  config.model = metadata_string(injected, "model");
  config.cwd = cwd;
  config.home = home;
  config.workspace = workspace_root;
  // The step's own field wins; the metadata fills in only when it is unset. The target below
  // follows the same rule.
  config.execution_mode =
      step.execution_mode ? step.execution_mode : metadata_string(injected, "execution_mode");
  config.execution_target =
      step.execution_target ? step.execution_target : metadata_string(injected, "execution_target");
  config.system_prompt = metadata_string(injected, "system_prompt");
  config.preferred_skills = metadata_string_array(injected, "preferred_skills");
  const auto* object = injected.if_object();
  const auto* tools = object ? object->if_contains("enable_tools") : nullptr;
  // The two switches default in opposite directions: tools are on unless the value is JSON false,
  // web search is off unless it is JSON true. The string "false" therefore leaves tools on.
  config.enable_tools = !(tools && tools->is_bool() && !tools->get_bool());
  const auto* web = object ? object->if_contains("web_search") : nullptr;
  config.web_search = web && web->is_bool() && web->get_bool();
  config.policy.timeout_ms = metadata_int(injected, "timeout_ms");
  config.policy.max_total_tokens = metadata_int(injected, "max_total_tokens");
  config.artifacts.report_artifact_type =
      metadata_string(injected, "report_artifact_type").value_or("job.proposal.step.report");
  config.artifacts.result_artifact_type =
      metadata_string(injected, "result_artifact_type").value_or("job.proposal.step.result");
  // Proposal id and step id together keep the outputs of different steps apart, as in "p1:step_2".
  // Step ids must be unique within a proposal for this to hold.
  config.artifacts.logical_key = proposal.id + ":" + step.id;
  config.artifacts.report_file_name = metadata_string(injected, "report_file_name");
  config.artifacts.result_file_name = metadata_string(injected, "result_file_name");
  config.artifacts.scope = {"jobs", "proposal:" + proposal.id};
  config.artifacts.append_only = false;
  // The board values are merged in twice: here beside the identity fields, and below at the top
  // level of the config, where delegate steps carry them too.
  config.metadata =
      merge_json_objects(proposal_step_identity(proposal, step.id, step.title, family, injected), board);
  return WorkflowStepDefinition{step.id, kind, merge_json_objects(config.to_json(), board), retry};
}

// Builds the planned steps in order first, then decides on delegation, because that decision needs
// to know which ids are already taken.
std::vector<WorkflowStepDefinition> workflow_steps_for_proposal(const JobProposal& proposal,
                                                                const std::string& cwd,
                                                                const std::string& home,
                                                                const std::string& workspace_root,
                                                                const std::string& family) {
  std::vector<WorkflowStepDefinition> built;
  for (const auto& step : proposal.steps)
    built.push_back(
        workflow_step_definition_for_proposal_step(proposal, step, cwd, home, workspace_root, family));
  if (proposal.steps.empty())
    built.push_back(default_execute_step(proposal, cwd, home, workspace_root, family));
  if (!compiled_provider_delegate_enabled(proposal, family)) return built;

  std::vector<WorkflowStepDefinition> steps;
  bool has_delegate = false;
  // A planned step that already has the delegate id prevents a second one with the same id from
  // being added. It keeps its own place in the order.
  for (const auto& step : built) has_delegate = has_delegate || step.id == kProviderDelegateStepId;
  if (!has_delegate) steps.push_back(provider_delegate_step(proposal, cwd, home));
  const auto* metadata = proposal.profile_metadata.if_object();
  const auto* packet = metadata ? metadata->if_contains("external_packet") : nullptr;
  // When the profile metadata holds an external packet object, the built steps are left out, the
  // default step included, so only the delegate step added above can remain. A packet of another
  // JSON type is ignored.
  if (!(packet && packet->is_object()))
    for (auto& step : built) steps.push_back(std::move(step));
  return steps;
}

CompiledJobProposal compile_job_proposal(const JobProposal& proposal, JobTime now, const std::string& cwd,
                                         const std::string& home, const std::string& workspace_root) {
  std::string family = proposal.suggested_family.value_or("generic");
  // Only the exact role "controller" makes a controller job; a missing or different role gives a
  // proposal job. The definition and the workflow share this kind.
  std::string kind = proposal.profile_role.value_or("") == "controller" ? "job.controller" : "job.proposal";
  // Both ids are a fixed prefix plus the proposal id, so compiling the same proposal again gives
  // the same ids.
  std::string job_id = std::string(kProposalJobPrefix) + proposal.id;
  std::string workflow_id = std::string(kProposalWorkflowPrefix) + proposal.id;

  auto steps = workflow_steps_for_proposal(proposal, cwd, home, workspace_root, family);
  std::vector<std::string> bindings;
  // Bindings list the final step ids in order, including an added delegate step, and must be
  // collected before the steps are moved into the workflow.
  for (const auto& step : steps) bindings.push_back(step.id);

  // Missing address parts become empty strings, but a missing thread becomes null, which keeps "no
  // thread" distinct from an empty id. The intervals are two and five minutes.
  json::object notify{
      {"channel", proposal.channel_id.value_or("")},
      {"account_id", proposal.account_id.value_or("")},
      {"to", proposal.recipient.value_or("")},
      {"thread_id", proposal.thread_id ? json::value(*proposal.thread_id) : json::value(nullptr)},
      {"heartbeat_interval_ms", 120000},
      {"warn_after_ms", 300000}};
  json::object config{
      {"proposal_id", proposal.id},
      {"title", proposal.title},
      {"proposal_title", proposal.title},
      {"workspace", workspace_root},
      {"family", family},
      {"profile_id", proposal.profile_id ? json::value(*proposal.profile_id) : json::value(nullptr)},
      {"role", proposal.profile_role.value_or("")},
      {"profile_metadata", proposal.profile_metadata},
      {"notify", std::move(notify)}};

  JobDefinition definition;
  definition.id = job_id;
  definition.kind = kind;
  definition.enabled = true;
  definition.config = std::move(config);
  definition.workflow_id = workflow_id;
  // Both times are set to now on each compile, so a definition compiled again doesn't carry over
  // an earlier creation time.
  definition.created_at = now;
  definition.updated_at = now;
  definition.tags = proposal.tags;

  WorkflowDefinition workflow{workflow_id, kind, std::move(steps), std::move(bindings)};
  // The family is moved only here, after the steps and the config have used it. Chat bindings
  // start out empty.
  return CompiledJobProposal{std::move(family), std::move(definition), std::move(workflow), {}};
}

}  // namespace job
