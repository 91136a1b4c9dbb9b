/*
 * Turns the substeps of a verdict into a draft child proposal and collects the parent settings
 * that its steps inherit. adaptive_subplan_policy_metadata reads the request and the config into
 * one object, and adaptive_subplan_proposal takes such an object as `metadata` and lays it over
 * each step. The marker "provider_subplan_execution" is both written here and read back by
 * adaptive_subplan_provider_derived, so metadata carrying it counts as provider-derived again.
 */
#include "job/subplan/proposal.hpp"

#include <utility>

#include "job/analysis/model.hpp"
#include "job/engine/execution_isolation.hpp"
#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"

namespace job {

namespace json = boost::json;

namespace {

// Accepts real JSON booleans only: the string "true" gives none, so the caller leaves the key out
// and does not store false.
std::optional<bool> request_flag(const json::value& metadata, std::string_view key) {
  std::optional<json::value> v = metadata_with_step_metadata(metadata, key);
  if (v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

// Unknown kinds do not fail, they become analysis steps: " DELEGATE " is trimmed and lowered to
// "job.delegate", while "subjob" or a missing kind gives "job.analysis".
std::string subplan_step_kind(const std::optional<std::string>& kind) {
  if (!kind) return "job.analysis";
  std::string lowered = lower_ascii(trim_job_text(*kind));
  return lowered == "delegate" || lowered == "job.delegate" ? "job.delegate" : "job.analysis";
}

}  // namespace

JobProposal adaptive_subplan_proposal(std::string id, std::string title, std::string request_text,
                                      std::string summary,
                                      const std::vector<AdaptiveSubstepPayload>& substeps,
                                      const json::value& metadata,
                                      const std::optional<std::string>& execution_mode,
                                      const std::optional<std::string>& execution_target, JobTime now) {
  JobProposal proposal;
  proposal.id = std::move(id);
  proposal.title = std::move(title);
  proposal.request_text = std::move(request_text);
  proposal.summary = std::move(summary);
  proposal.suggested_family = "generic";
  proposal.profile_metadata = metadata;
  proposal.status = JobProposalStatus::Draft;
  for (std::size_t i = 0; i < substeps.size(); ++i) {
    const AdaptiveSubstepPayload& substep = substeps[i];
    // Ids come from the position, so substeps with equal titles still get distinct ids.
    std::string step_id = "step_" + std::to_string(i + 1);
    std::optional<std::string_view> kind;
    if (substep.kind) kind = *substep.kind;
    // Must run before step_id is moved into the step below. It receives the title, prompt and kind
    // as the model gave them; trimming and kind mapping apply only to the step's own fields.
    json::value isolation =
        subtask_execution_isolation_metadata(step_id, substep.title, substep.prompt, kind);
    JobProposalStep step;
    step.id = std::move(step_id);
    step.title = std::string(trim_job_text(substep.title));
    step.prompt = std::string(trim_job_text(substep.prompt));
    step.kind = subplan_step_kind(substep.kind);
    // On a shared key the second argument wins, so a policy holding "execution_isolation" replaces
    // the value computed above.
    step.metadata = merge_json_metadata(isolation, metadata);
    step.execution_mode = execution_mode;
    step.execution_target = execution_target;
    proposal.steps.push_back(std::move(step));
  }
  proposal.tags = {"job", "adaptive-subplan"};
  proposal.created_at = now;
  proposal.updated_at = now;
  return proposal;
}

std::string adaptive_subplan_title(const AnalysisStepConfig& config, const WorkflowStepContext& context,
                                   const AdaptiveAnalysisEnvelope& envelope) {
  // Trimming only decides whether the title is blank; the stored text is returned with its spaces,
  // so "  Mine  " stays "  Mine  ".
  if (std::optional<std::string> title = metadata_string(config.metadata, "proposal_step_title");
      title && !trim_job_text(*title).empty())
    return *title;
  if (envelope.summary) return *envelope.summary;
  return "Subplan for " + context.step.id;
}

std::string adaptive_subplan_summary(const AdaptiveAnalysisEnvelope& envelope) {
  return envelope.summary.value_or("Auto-generated subplan from adaptive analysis verdict.");
}

std::optional<std::string> adaptive_subplan_string_metadata(const json::value& metadata,
                                                            std::string_view key) {
  std::optional<json::value> v = metadata_with_step_metadata(metadata, key);
  if (!v || !v->is_string()) return std::nullopt;
  // The view points into the local `v`, so the result has to be copied into a string before
  // returning.
  std::string_view trimmed = trim_job_text(v->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> adaptive_subplan_string_array_metadata(const json::value& metadata,
                                                                std::string_view key) {
  std::vector<std::string> out;
  std::optional<json::value> v = metadata_with_step_metadata(metadata, key);
  if (!v || !v->is_array()) return out;
  // Unusable elements are skipped without rejecting the list: [" a ","",3,"b"] gives "a" and "b".
  for (const json::value& element : v->get_array()) {
    if (!element.is_string()) continue;
    std::string_view trimmed = trim_job_text(element.get_string());
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

bool adaptive_subplan_provider_derived(const AnalysisRequest& request) {
  if (provider_execution_requested(request.execution_mode)) return true;
  // Presence alone decides here, so even a null "extension_task_id" counts, whereas the marker
  // below must be the boolean true.
  if (metadata_with_step_metadata(request.metadata, "extension_task_id")) return true;
  std::optional<json::value> marker =
      metadata_with_step_metadata(request.metadata, "provider_subplan_execution");
  return marker && marker->is_bool() && marker->get_bool();
}

// Keys are inserted in a fixed order, which the written JSON keeps; the tests compare that text
// exactly.
json::object adaptive_subplan_policy_metadata(const AnalysisRequest& request,
                                              const AnalysisStepConfig& config) {
  json::object out;
  // A value that is no number leaves its key out, and one too large is capped: 1e12 becomes
  // 2147483647, "9" is dropped.
  for (std::string_view key : {"timeout_ms", "max_total_tokens"})
    if (std::optional<std::int32_t> n = metadata_int_with_step_metadata_option(request.metadata, key))
      out[key] = *n;
  // A false flag is written too, so the metadata can tell an explicit false from an unset flag.
  for (std::string_view key : {"disable_waiting_for_input", "best_effort_on_missing_input"})
    if (std::optional<bool> flag = request_flag(request.metadata, key)) out[key] = *flag;
  // The source is picked before the name is judged: a config model of "default" leaves the key out
  // even when the request names a model.
  if (std::optional<std::string> model =
          requested_model_name_or_none(config.model ? *config.model : request.model))
    out["model"] = *model;
  // A blank request prompt counts as missing and falls through to the config's. The request's text
  // arrives trimmed, the config's is stored unchanged.
  std::string system_prompt = adaptive_subplan_string_metadata(request.metadata, "system_prompt")
                                  .value_or(config.system_prompt.value_or(""));
  if (!trim_job_text(system_prompt).empty()) out["system_prompt"] = system_prompt;
  // The two skill lists are never merged; a non-empty config list hides the request's.
  std::vector<std::string> skills =
      !config.preferred_skills.empty()
          ? config.preferred_skills
          : adaptive_subplan_string_array_metadata(request.metadata, "preferred_skills");
  if (!skills.empty()) {
    json::array list;
    for (const std::string& skill : skills) list.emplace_back(skill);
    out["preferred_skills"] = std::move(list);
  }
  out["enable_tools"] = config.enable_tools;
  out["web_search"] = config.web_search;
  out["tool_contract"] = request.tool_contract.to_json();
  if (adaptive_subplan_provider_derived(request)) out["provider_subplan_execution"] = true;
  return out;
}

}  // namespace job
