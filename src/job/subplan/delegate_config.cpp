/*
 * Works out which settings a delegate step hands to the child proposal and writes them into that
 * proposal's metadata. Each setting is handled in two halves: one function settles the value from
 * the step, job or profile, and a second returns a copy of the proposal carrying it, leaving its
 * argument untouched. An unset optional means "not stated", which is different from false. The
 * last functions derive the provider delegate's switch, prompt, mode and target from the proposal.
 */
#include "job/subplan/delegate_config.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/jsonx/record.hpp"
#include "job/analysis/request.hpp"
#include "job/app/config.hpp"
#include "job/app/profiles.hpp"
#include "job/metadata.hpp"
#include "job/proposal/identity.hpp"
#include "job/store/store.hpp"

// The sub-job step's configuration, members in write order; a missing required member is reported in
// `missing_order`.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::SubjobStepConfig, field("request_text", &R::request_text), field("cwd", &R::cwd),
                  field("home", &R::home), field("child_profile", &R::child_profile),
                  field("execution_mode", &R::execution_mode),
                  field("execution_target", &R::execution_target),
                  field("include_parent_outputs", &R::include_parent_outputs),
                  field("max_depth", &R::max_depth));
JSONX_MISSING_ORDER(job::SubjobStepConfig, "request_text", "max_depth", "include_parent_outputs");

}  // namespace internal::jsonx

namespace job {

namespace json = boost::json;

JSONX_RECORD_CODECS(SubjobStepConfig)

namespace {

// A value of another type, such as the string "true", counts as not stated, so the job's setting
// can still apply; a boolean false is kept as an answer.
std::optional<bool> step_flag(const json::value& config, std::string_view key) {
  std::optional<json::value> v = metadata_with_step_metadata(config, key);
  if (v && v->is_bool()) return v->get_bool();
  return std::nullopt;
}

// Blank text counts as absent: "  fast " gives "fast" and "   " gives none, so callers need to
// test only for presence.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_job_text(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Presence decides, not the value, and the two flags are settled apart. A step with only
// disable_waiting_for_input false, under a job with both flags true, gives false and true. If the
// job's definition is not found, only the step's flags count.
MissingInputPolicy inherited_missing_input_policy(const WorkflowStepContext& context,
                                                  const SystemStore& store) {
  MissingInputPolicy step{step_flag(context.step.config, "disable_waiting_for_input"),
                          step_flag(context.step.config, "best_effort_on_missing_input")};
  MissingInputPolicy job;
  if (std::optional<JobDefinition> definition = store.get_definition(context.run.job_id)) {
    job.disable_waiting_for_input = disable_waiting_for_input_in_job_config(definition->config);
    job.best_effort_on_missing_input = best_effort_on_missing_input_in_job_config(definition->config);
  }
  return {step.disable_waiting_for_input ? step.disable_waiting_for_input : job.disable_waiting_for_input,
          step.best_effort_on_missing_input ? step.best_effort_on_missing_input
                                            : job.best_effort_on_missing_input};
}

// An absent flag adds no key to the patch, while a flag set to false is written just as true is.
JobProposal proposal_with_missing_input_policy(const JobProposal& proposal, MissingInputPolicy policy) {
  if (!policy.disable_waiting_for_input && !policy.best_effort_on_missing_input) return proposal;
  json::object patch;
  if (policy.disable_waiting_for_input)
    patch["disable_waiting_for_input"] = *policy.disable_waiting_for_input;
  if (policy.best_effort_on_missing_input)
    patch["best_effort_on_missing_input"] = *policy.best_effort_on_missing_input;
  JobProposal out = proposal;
  for (JobProposalStep& step : out.steps) step.metadata = merge_json_metadata(step.metadata, patch);
  out.profile_metadata = merge_json_metadata(out.profile_metadata, patch);
  return out;
}

// Mode and target are settled separately, so a profile with only a mode still takes the config's
// target. A blank profile value is present after trimming, as "", and so also wins over the
// config's; proposal_with_execution_override treats such a value as absent.
ExecutionOverride proposal_execution_override(const JobProposal& proposal, const SubjobStepConfig& config) {
  if (!provider_execution_requested(config.execution_mode))
    return {config.execution_mode, config.execution_target};
  std::optional<std::string> mode;
  std::optional<std::string> target;
  if (const json::object* profile = proposal.profile_metadata.if_object()) {
    const json::value* execution = profile->if_contains("execution");
    if (execution && execution->is_object()) {
      const json::object& e = execution->get_object();
      if (const json::value* t = e.if_contains("target"); t && t->is_string())
        target = std::string(trim_job_text(t->get_string()));
      if (const json::value* m = e.if_contains("mode"); m && m->is_string())
        mode = std::string(trim_job_text(m->get_string()));
    }
  }
  return {mode ? mode : config.execution_mode, target ? target : config.execution_target};
}

// The override is merged into the execution object already there, so its other keys survive:
// {"mode":"a","x":1} with target " t " becomes {"mode":"a","x":1,"target":"t"}. Profile metadata
// that is not an object is replaced by a new one, but only when there is a mode or target to
// write.
JobProposal proposal_with_execution_override(const JobProposal& proposal,
                                             const ExecutionOverride& override_) {
  std::optional<std::string> mode = trimmed_or_none(override_.mode);
  std::optional<std::string> target = trimmed_or_none(override_.target);
  if (!mode && !target) return proposal;
  json::object profile =
      proposal.profile_metadata.is_object() ? proposal.profile_metadata.get_object() : json::object();
  json::object execution;
  if (const json::value* old = profile.if_contains("execution"); old && old->is_object())
    execution = old->get_object();
  if (mode) execution["mode"] = *mode;
  if (target) execution["target"] = *target;
  profile["execution"] = std::move(execution);
  JobProposal out = proposal;
  out.profile_metadata = std::move(profile);
  return out;
}

// One true flag is enough. A flag that is false or not a boolean vetoes nothing: the other key and
// then the family name are still tried.
bool provider_delegate_enabled(const JobProposal& proposal, std::string_view family) {
  if (const json::object* profile = proposal.profile_metadata.if_object()) {
    for (std::string_view key : {"provider_delegate", "extension_delegate"}) {
      const json::value* v = profile->if_contains(key);
      if (v && v->is_bool() && v->get_bool()) return true;
    }
  }
  return family == "provider_delegate_controller" || family == "extension_delegate_controller" ||
         family == "wiki_ingest_controller";
}

std::string provider_delegate_prompt(const JobProposal& proposal) {
  return "Run the domain-local provider extension for this request.\n\nRequest:\n" + proposal.request_text +
         "\n\nThe provider owns domain semantics and readiness signals; Tarnwick owns execution and "
         "visibility.";
}

// Callers get a mode in any case, since "provider" stands in when the lookup gives none.
std::string provider_delegate_mode(const JobProposal& proposal) {
  return proposal_profile_metadata_string(proposal, {"extension_mode", "provider_mode", "execution_mode"})
      .value_or("provider");
}

// There is no default here, so callers must handle a proposal for which the lookup gives no
// target.
std::optional<std::string> provider_delegate_target(const JobProposal& proposal) {
  return proposal_profile_metadata_string(proposal,
                                          {"extension_target", "provider_target", "execution_target"});
}

}  // namespace job
