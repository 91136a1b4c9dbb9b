/*
 * Asks a model to judge the output of an analysis step and turns its answers into verdict
 * envelopes. The decision request chooses between completed, needs_input and needs_subplan and is
 * repeated once when its answer cannot be parsed; two fill requests then ask for the concrete
 * missing inputs or child steps. Each request is a reduced copy of the step's own request, runs
 * under a policy derived from the step's config, and carries the adaptation skill's text. No state
 * is kept between calls. A failed run and an unusable answer both come back as an empty optional,
 * so a caller cannot tell them apart.
 */
#include "job/subplan/followup.hpp"

#include <utility>
#include <vector>

#include "agent/persona.hpp"
#include "job/analysis/execution.hpp"
#include "job/analysis/resume.hpp"
#include "job/analysis/text.hpp"
#include "job/metadata.hpp"
#include "job/planner/skills.hpp"

namespace job {

using platform::Task;

namespace {

std::string paragraphs(const std::vector<std::string>& parts) { return join_texts(parts, "\n\n"); }

// The texts that tell the two fills apart.
struct FillTexts {
  // The views point at string literals, so they stay valid for the whole program; the prompt
  // builders copy them into strings.
  std::string_view role;
  std::string_view skill;
  // This only instructs the model. The answer goes through the same parser as a decision, and the
  // check passed to ask_fill decides whether it is usable.
  std::string_view shape;
  std::string_view exclusion;
  std::string_view summary_heading;
  // Stands in only when the envelope has no summary; one that is present but empty is kept.
  std::string_view default_summary;
  std::string_view task;
  std::string_view closing;
};

constexpr FillTexts kMissingInputsFill{
    .role = "You are extracting the concrete missing inputs for an analysis step.",
    .skill = "The loaded `analysis-adaptation` skill is authoritative for missing-input quality.",
    .shape =
        R"(Return exactly this shape: {"verdict":"needs_input","summary":string,"missing_inputs":string[]})",
    .exclusion = "Do not return completed or needs_subplan.",
    .summary_heading = "Current missing-input summary:",
    .default_summary = "The step is blocked on missing inputs.",
    .task = "List the exact missing inputs still required.",
    .closing = "Do not ask the user to infer what is missing. State the missing inputs explicitly.",
};

// The question mark in "kind":string? tells the model that the field may be left out. A shape text
// must not contain a closing parenthesis followed by a quote, which would end the raw string.
constexpr FillTexts kSubplanFill{
    .role = "You are generating an executable child subplan for an analysis step.",
    .skill = "The loaded `analysis-adaptation` skill is authoritative for subplan quality.",
    .shape =
        R"(Return exactly this shape: {"verdict":"needs_subplan","summary":string,"suggested_substeps":[{"title":string,"prompt":string,"kind":string?}]})",
    .exclusion = "Do not return completed or needs_input.",
    .summary_heading = "Current subplan summary:",
    .default_summary = "This step should be decomposed into smaller tasks.",
    .task = "Generate a concrete child subplan for this step.",
    .closing =
        "Do not ask the user to provide the substeps. Infer the best child tasks from the step objective "
        "and current output.",
};

// The persona comes first and the exclusion last, so the forbidden verdicts directly follow the
// one allowed shape.
std::string fill_system_prompt(const FillTexts& texts) {
  return paragraphs({std::string(agent::persona_prompt()), std::string(texts.role), std::string(texts.skill),
                     "Return strict JSON only.", std::string(texts.shape), std::string(texts.exclusion)});
}

// Both fills share this order: the step's prompt and output, the summary so far, the task, the
// optional sections, the closing line. An optional section with nothing to say is left out
// together with its heading.
std::string fill_prompt(const FillTexts& texts, bool with_resume_guidance, const WorkflowStepContext& context,
                        const AnalysisStepConfig& config, const AnalysisExecution& execution,
                        const AdaptiveAnalysisEnvelope& envelope) {
  std::vector<std::string> parts{"Original step prompt:",
                                 config.prompt,
                                 "Step id: " + context.step.id,
                                 "Current analysis output:",
                                 execution.content,
                                 std::string(texts.summary_heading),
                                 envelope.summary ? *envelope.summary : std::string(texts.default_summary),
                                 std::string(texts.task)};
  // The wording of this section is about which missing inputs still count, so only the
  // missing-inputs fill turns it on.
  if (with_resume_guidance) {
    if (std::optional<std::string> resume = adaptive_resume_instruction(context)) {
      parts.emplace_back("Operator resume guidance:");
      parts.push_back(*resume);
      parts.emplace_back(
          "If this guidance authorizes assumptions or best-effort guessing, only list missing inputs that "
          "truly still block all meaningful completion.");
    }
  }
  if (std::optional<std::string> previous = adaptive_previous_outputs_part(context))
    parts.push_back(std::move(*previous));
  // Added after the previous outputs, which can be long, so that the instruction is the last thing
  // in the prompt.
  parts.emplace_back(texts.closing);
  return paragraphs(parts);
}

constexpr std::string_view kDecideLine =
    "Decide whether this output is complete, needs external input, or should be expanded into a child "
    "subplan.";
// Used only in the second decision request, after an answer that could not be parsed.
constexpr std::string_view kStrictVerdictLine =
    "Return strict JSON only with one of these verdicts: completed, needs_input, needs_subplan.";

// Substeps may arrive under either name. An empty suggested_substeps does not hide a filled
// substeps: with [] in the first and one entry in the second, the result is true.
bool has_substeps(const AdaptiveAnalysisEnvelope& envelope) {
  if (envelope.suggested_substeps && !envelope.suggested_substeps->empty()) return true;
  return envelope.substeps && !envelope.substeps->empty();
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// One adaptive request: its answer's verdict, or none when the run fails or the answer has none.
Task<std::optional<AdaptiveAnalysisEnvelope>> ask_once(const AnalysisExecutor& executor,
                                                       const AnalysisStepConfig& config,
                                                       AnalysisRequest request) {
  // The executor and config are held by reference across this suspension. That works because the
  // callers here await the task at once, which keeps what they refer to alive.
  AnalysisOutcome answered = co_await run_adaptive_followup_execution(executor, config, std::move(request));
  if (!answered.ok()) co_return std::nullopt;
  co_return parse_adaptive_analysis_envelope(answered.value().content);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace

// An instruction found in the context's input wins over the context's own resume_instruction, and
// only the latter is turned into text here. With neither, the prompts carry no guidance section.
std::optional<std::string> adaptive_resume_instruction(const WorkflowStepContext& context) {
  if (std::optional<std::string> from_input = resume_instruction_from_context(context)) return from_input;
  if (context.resume_instruction) return adaptive_resume_instruction_text(*context.resume_instruction);
  return std::nullopt;
}

// The lines are joined by single newlines, so the block stays one paragraph among the blank-line
// separated parts, for example "Previous step outputs:" and then "[gather] {"step":"gather"}" on
// the next line.
std::optional<std::string> adaptive_previous_outputs_part(const WorkflowStepContext& context) {
  if (context.step_outputs.empty()) return std::nullopt;
  std::string part = "Previous step outputs:";
  for (const auto& [step_id, output] : context.step_outputs)
    part += "\n[" + step_id + "] " + platform::json::write(output);
  return part;
}

// The verdict names and fields in these shapes must agree with kStrictVerdictLine, the fill shapes
// and what parse_adaptive_analysis_envelope reads; a change in one place needs the others changed
// too.
std::string adaptive_decision_system_prompt() {
  return paragraphs({
      std::string(agent::persona_prompt()),
      "You are deciding whether an analysis step is complete, blocked on external input, or should expand.",
      "The loaded `analysis-adaptation` skill is authoritative for the decision procedure.",
      "Return strict JSON only.",
      "Allowed shapes:",
      R"({"verdict":"completed","summary":string})",
      R"({"verdict":"needs_input","summary":string,"missing_inputs":string[]})",
      R"({"verdict":"needs_subplan","summary":string,"suggested_substeps":[{"title":string,"prompt":string,"kind":string?}]})",
  });
}

// Unlike the fill prompts this one has no summary section, since no verdict exists yet.
std::string adaptive_decision_prompt(const WorkflowStepContext& context, const AnalysisStepConfig& config,
                                     const AnalysisExecution& execution) {
  std::vector<std::string> parts{"Original step prompt:",    config.prompt,     "Step id: " + context.step.id,
                                 "Current analysis output:", execution.content, std::string(kDecideLine)};
  if (std::optional<std::string> resume = adaptive_resume_instruction(context)) {
    parts.emplace_back("Operator resume guidance:");
    parts.push_back(*resume);
    // The guidance can tip the verdict towards completed, but only for an output that is already
    // usable and states its assumptions.
    parts.emplace_back(
        "Treat this resume guidance as authoritative. If it authorizes assumptions or best-effort guessing, "
        "prefer completed when the current output already delivers a usable result with explicit "
        "assumptions.");
  }
  if (std::optional<std::string> previous = adaptive_previous_outputs_part(context))
    parts.push_back(std::move(*previous));
  // Keeps an output that merely reports what blocks it from being judged completed, and stands
  // last, after the guidance and the previous outputs.
  parts.emplace_back(
      "If the current output mainly reports blockers, missing facts, provisional screening status, or next "
      "actions, it is not completed.");
  return paragraphs(parts);
}

std::string adaptive_missing_inputs_fill_system_prompt() { return fill_system_prompt(kMissingInputsFill); }
std::string adaptive_subplan_fill_system_prompt() { return fill_system_prompt(kSubplanFill); }

std::string adaptive_missing_inputs_fill_prompt(const WorkflowStepContext& context,
                                                const AnalysisStepConfig& config,
                                                const AnalysisExecution& execution,
                                                const AdaptiveAnalysisEnvelope& envelope) {
  return fill_prompt(kMissingInputsFill, true, context, config, execution, envelope);
}

std::string adaptive_subplan_fill_prompt(const WorkflowStepContext& context, const AnalysisStepConfig& config,
                                         const AnalysisExecution& execution,
                                         const AdaptiveAnalysisEnvelope& envelope) {
  // No operator guidance here: that section speaks of listing missing inputs, which a subplan
  // answer does not do.
  return fill_prompt(kSubplanFill, false, context, config, execution, envelope);
}

// Works on a copy, so the step's request stays unchanged and fields not set here, such as the step
// id, cwd, home and metadata, carry over.
AnalysisRequest adaptive_request(const AnalysisRequest& request, const std::string& prompt,
                                 const std::string& skill_block, std::string system_prompt) {
  AnalysisRequest copy = request;
  std::vector<std::string> kept;
  // Trimming only tests for blank text; what is kept goes in untrimmed. A skill block of spaces
  // and newlines is dropped, which leaves the prompt without a trailing separator.
  if (!trim_job_text(prompt).empty()) kept.push_back(prompt);
  if (!trim_job_text(skill_block).empty()) kept.push_back(skill_block);
  copy.prompt = kept.empty() ? std::string() : paragraphs(kept);
  copy.system_prompt = std::move(system_prompt);
  // Replaces the step's preferred skills instead of adding to them.
  copy.preferred_skills = {std::string(kAdaptationSkill)};
  // The judgement has to rest on the text in the prompt, so the follow-up gets neither tools nor
  // web search even if the step had them.
  copy.enable_tools = false;
  copy.web_search = false;
  return copy;
}

// A limit set in the step's config wins; otherwise it is looked up from the request. The policy
// starts from its defaults, so other settings of config.policy are not taken over.
AnalysisPolicy adaptive_followup_policy(const AnalysisStepConfig& config, const AnalysisRequest& request) {
  AnalysisPolicy policy;
  policy.timeout_ms =
      config.policy.timeout_ms ? config.policy.timeout_ms : analysis_request_timeout_ms(request);
  policy.max_total_tokens = config.policy.max_total_tokens ? config.policy.max_total_tokens
                                                           : metadata_int_with_step_metadata_option(
                                                                 request.metadata, "max_total_tokens");
  // The step may already have left an artifact, and skipping because of it would mean that the
  // follow-up is never asked.
  policy.skip_if_artifact_exists = false;
  return policy;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
Task<AnalysisOutcome> run_adaptive_followup_execution(const AnalysisExecutor& executor,
                                                      const AnalysisStepConfig& config,
                                                      AnalysisRequest request) {
  // Must come before the request is moved away below, because the limits may be read from its
  // metadata.
  AnalysisPolicy policy = adaptive_followup_policy(config, request);
  // Copied first because the order in which call arguments are evaluated is not fixed; reading
  // step_id beside std::move(request) could find it already emptied.
  std::string step_id = request.step_id;
  co_return co_await execute_analysis_request(executor, std::move(request), policy, std::move(step_id));
}

// Sends at most two requests. A failed first run ends the matter at once; only an answer that
// arrived but has no readable verdict is worth a second try.
Task<std::optional<AdaptiveAnalysisEnvelope>> adaptive_followup_envelope(const AnalysisExecutor& executor,
                                                                         const AnalysisRequest& request,
                                                                         const WorkflowStepContext& context,
                                                                         const AnalysisStepConfig& config,
                                                                         const AnalysisExecution& execution) {
  std::string skill_block =
      co_await loaded_skills_prompt(request.cwd, request.home, {std::string(kAdaptationSkill)});
  AnalysisRequest first = adaptive_request(request, adaptive_decision_prompt(context, config, execution),
                                           skill_block, adaptive_decision_system_prompt());
  // Passed as a copy, since first is needed again to build the second request.
  AnalysisOutcome answered = co_await run_adaptive_followup_execution(executor, config, first);
  if (!answered.ok()) co_return std::nullopt;
  if (auto envelope = parse_adaptive_analysis_envelope(answered.value().content)) co_return envelope;
  AnalysisRequest second = first;
  // first.prompt already includes the skill block, so the skill is not loaded again. The rejected
  // answer goes last, so the model can see what it has to correct.
  second.prompt =
      paragraphs({first.prompt, "The previous judgment did not follow the required JSON schema.",
                  std::string(kStrictVerdictLine), "Previous judgment output:", answered.value().content});
  // If this answer cannot be parsed either, the result is empty; there is no third request.
  co_return co_await ask_once(executor, config, std::move(second));
}

namespace {

// One fill request: the fill prompt and the adaptation skill's text, asked with the fill's system prompt;
// the answer only when `usable` accepts it.
Task<std::optional<AdaptiveAnalysisEnvelope>> ask_fill(const AnalysisExecutor& executor,
                                                       const AnalysisRequest& request,
                                                       const AnalysisStepConfig& config, std::string prompt,
                                                       std::string system_prompt,
                                                       bool (*usable)(const AdaptiveAnalysisEnvelope&)) {
  // The skill is loaded anew for each fill, from the cwd and home of the step's request.
  std::string skill_block =
      co_await loaded_skills_prompt(request.cwd, request.home, {std::string(kAdaptationSkill)});
  std::optional<AdaptiveAnalysisEnvelope> answer = co_await ask_once(
      executor, config, adaptive_request(request, prompt, skill_block, std::move(system_prompt)));
  // An answer that parses but lacks the wanted list is dropped here, and a fill is not repeated as
  // a decision is.
  if (!answer || !usable(*answer)) co_return std::nullopt;
  co_return answer;
}

// Asks only whether the list is present, not whether it has entries, while has_substeps needs at
// least one. Neither check looks at the verdict.
bool names_missing_inputs(const AdaptiveAnalysisEnvelope& envelope) {
  return static_cast<bool>(envelope.missing_inputs);
}

}  // namespace

Task<std::optional<AdaptiveAnalysisEnvelope>> adaptive_missing_inputs_fill_envelope(
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution,
    const AdaptiveAnalysisEnvelope& envelope) {
  // Both prompts are passed by value, so the ask_fill coroutine owns them while it waits for the
  // skill text and the answer.
  co_return co_await ask_fill(executor, request, config,
                              adaptive_missing_inputs_fill_prompt(context, config, execution, envelope),
                              adaptive_missing_inputs_fill_system_prompt(), names_missing_inputs);
}

Task<std::optional<AdaptiveAnalysisEnvelope>> adaptive_subplan_fill_envelope(
    const AnalysisExecutor& executor, const AnalysisRequest& request, const WorkflowStepContext& context,
    const AnalysisStepConfig& config, const AnalysisExecution& execution,
    const AdaptiveAnalysisEnvelope& envelope) {
  // An answer without a single substep is turned into an empty result, so a returned envelope has
  // at least one child step to plan from.
  co_return co_await ask_fill(executor, request, config,
                              adaptive_subplan_fill_prompt(context, config, execution, envelope),
                              adaptive_subplan_fill_system_prompt(), has_substeps);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace job
