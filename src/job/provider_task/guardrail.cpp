#include "job/provider_task/guardrail.hpp"

#include <array>
#include <utility>

#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/provider_task/order.hpp"
#include "job/provider_task/text.hpp"
#include "job/subplan/child.hpp"
#include "platform/text/utf.hpp"

namespace job {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kPlanListKeys = {"plan", "steps", "suggested_substeps", "substeps"};
constexpr std::array<std::string_view, 5> kBreadthMarkers = {"too broad", "decompos", "split", "\"plan\"",
                                                             "\"steps\""};

std::optional<std::string> first_string_field(const json::value& v,
                                              std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto text = provider_task_json_string_field(v, key)) return text;
  return std::nullopt;
}

std::optional<AdaptiveSubstepPayload> plan_substep(const json::value& element) {
  if (!element.is_object()) return std::nullopt;
  std::string title = first_string_field(element, {"title", "step", "name"}).value_or("");
  if (platform::utf::is_blank(title)) return std::nullopt;
  AdaptiveSubstepPayload step{
      .title = title,
      .prompt = first_string_field(element, {"prompt", "instruction", "detail"}).value_or(title)};
  if (const auto* kind = element.get_object().if_contains("kind"); kind && kind->is_string()) {
    std::string trimmed = platform::utf::trimmed(std::string_view(kind->get_string()));
    if (!trimmed.empty()) step.kind = std::move(trimmed);
  }
  return step;
}

AdaptiveAnalysisEnvelope needs_subplan(std::optional<std::string> summary,
                                       std::optional<std::vector<std::string>> missing_inputs,
                                       std::vector<AdaptiveSubstepPayload> substeps) {
  AdaptiveAnalysisEnvelope envelope{
      .verdict = "needs_subplan", .summary = std::move(summary), .missing_inputs = std::move(missing_inputs)};
  if (!substeps.empty()) envelope.suggested_substeps = std::move(substeps);
  return envelope;
}

bool has_breadth_marker(std::string_view lowered) {
  for (std::string_view marker : kBreadthMarkers)
    if (lowered.find(marker) != std::string_view::npos) return true;
  return false;
}

json::value top_level(const json::value& metadata, std::string_view key) {
  if (!metadata.is_object()) return nullptr;
  const auto* found = metadata.get_object().if_contains(key);
  return found ? *found : json::value(nullptr);
}

json::value step_flag(const json::value& metadata, std::string_view key) {
  auto found = metadata_with_step_metadata(metadata, key);
  if (found && found->is_bool()) return found->get_bool();
  return nullptr;
}

std::string split_summary(const AdaptiveAnalysisEnvelope& envelope) {
  return envelope.summary.value_or(std::string(kProviderTaskDefaultSplitSummary));
}

}  // namespace

std::vector<AdaptiveSubstepPayload> provider_task_plan_substeps_from_json(const json::value& v) {
  if (!v.is_object()) return {};
  for (std::string_view key : kPlanListKeys) {
    const auto* list = v.get_object().if_contains(key);
    if (!list || !list->is_array()) continue;
    std::vector<AdaptiveSubstepPayload> steps;
    for (const json::value& element : list->get_array())
      if (auto step = plan_substep(element)) steps.push_back(std::move(*step));
    if (!steps.empty()) return steps;
  }
  return {};
}

std::string provider_task_breadth_summary(const ProviderTaskSpec& task, const json::value& v) {
  if (auto text = first_string_field(v, {"summary", "message"})) return *text;
  return "Split provider task " + task.title + " into narrower executable steps before running it.";
}

std::vector<AdaptiveSubstepPayload> provider_task_followup_substeps(const ProviderTaskBatch& batch,
                                                                    const ProviderTaskSpec& task) {
  std::vector<AdaptiveSubstepPayload> steps;
  for (const ProviderTaskSpec& next : provider_task_followup_execution_tasks(batch, task))
    steps.push_back(
        {.title = next.title, .prompt = provider_task_substep_prompt(next), .kind = "job.analysis"});
  return steps;
}

std::optional<AdaptiveAnalysisEnvelope> provider_task_breadth_envelope_from_content(
    const ProviderTaskBatch& batch, const ProviderTaskSpec& task, std::string_view content) {
  auto object = extract_first_json_object(content);
  if (!object) return std::nullopt;
  std::string text = platform::utf::trimmed(*object);
  json::value parsed;
  try {
    parsed = platform::json::parse(text, platform::json::kMaxDepth);
  } catch (const platform::json::ParseError&) {
    return std::nullopt;
  }

  if (auto adaptive = parse_adaptive_analysis_envelope(text);
      adaptive && lower_ascii(platform::utf::trim_blanks(adaptive->verdict)) == "needs_subplan") {
    if (!adaptive_substeps(*adaptive).empty()) return adaptive;
    auto followups = provider_task_followup_substeps(batch, task);
    if (followups.empty()) return adaptive;
    return needs_subplan(adaptive->summary, adaptive->missing_inputs, std::move(followups));
  }

  auto plan = provider_task_plan_substeps_from_json(parsed);
  std::string summary = provider_task_breadth_summary(task, parsed);
  if (!plan.empty()) return needs_subplan(std::move(summary), std::nullopt, std::move(plan));
  if (!has_breadth_marker(lower_ascii(text))) return std::nullopt;
  return needs_subplan(std::move(summary), std::nullopt, provider_task_followup_substeps(batch, task));
}

AnalysisExecution provider_task_guardrail_split_execution(const AnalysisExecution& model_execution,
                                                          const AnalysisRequest& request,
                                                          const ProviderTaskSpec& task,
                                                          const AdaptiveAnalysisEnvelope& envelope,
                                                          std::string_view execution_target) {
  std::string summary = split_summary(envelope);
  json::object verdict{{"verdict", "needs_subplan"}, {"summary", summary}};
  if (auto substeps = adaptive_substeps(envelope); !substeps.empty()) {
    json::array list;
    for (const AdaptiveSubstepPayload& step : substeps)
      list.push_back(json::object{{"title", step.title},
                                  {"prompt", step.prompt},
                                  {"kind", step.kind ? json::value(*step.kind) : json::value(nullptr)}});
    verdict["suggested_substeps"] = std::move(list);
  }

  const json::value& from = model_execution.metadata;
  json::object metadata;
  for (std::string_view key : {"job_id", "run_id", "step_id"}) metadata[key] = top_level(from, key);
  metadata["execution_mode"] = "provider";
  metadata["execution_target"] = execution_target;
  metadata["extension_task_id"] = task.id;
  metadata["extension_task_kind"] = task.kind;
  metadata["extension_guardrail_verdict"] = "needs_subplan";
  metadata["extension_guardrail_summary"] = summary;
  for (std::string_view key : {"execution_isolation", "role_runtime_contract"})
    metadata[key] = top_level(from, key);
  for (std::string_view key : {"disable_waiting_for_input", "best_effort_on_missing_input"})
    metadata[key] = step_flag(request.metadata, key);

  return AnalysisExecution{.model = model_execution.model,
                           .content = platform::json::write(verdict),
                           .conversation_id = model_execution.conversation_id,
                           .usage = model_execution.usage,
                           .metadata = std::move(metadata)};
}

std::string provider_task_guardrail_reject_error(const ProviderTaskSpec& task,
                                                 const AdaptiveAnalysisEnvelope& envelope) {
  return "Provider task " + task.id +
         " is too broad to execute directly and no executable substeps were provided: " +
         split_summary(envelope);
}

}  // namespace job
