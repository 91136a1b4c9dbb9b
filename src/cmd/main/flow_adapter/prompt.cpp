// The execution prompt of one trial and the product contract paragraph it carries.
#include <array>
#include <utility>

#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {

namespace {

// The contract paragraph by first declared output contract.
const std::array<std::pair<std::string_view, std::string_view>, 7> kGuidance = {{
    {"glossen.evidence-bundle.v1",
     "Required product contract: use the governed web_search tool to discover public source leads and "
     "web_fetch to read every source you cite. The wrapper will attach immutable tool provenance; "
     "invented or unfetched locators are rejected. Return sources[] with unique "
     "source_id/title/locator/authority/accessed_at; claims[] with statement/source_refs/confidence "
     "0..1; non-empty contradictions[], limitations[], remaining_information_gaps[], query_lineage[]; "
     "and stopping_rationale. A 'none found' contradiction must still record how it was checked."},
    {"vellmar.deliberation.v1",
     "Required product contract: civic_round is exactly a vellmar.autonomous-civic-round.v1 object with "
     "round_id, commission_id, question, commissioned_agenda_ids, requested_authority, and recorded_at. "
     "Include non-empty comparison_criteria objects with criterion_id, name, and definition so rankings "
     "remain independently interpretable. Include comparison_assessments covering every "
     "contribution_id/criterion_id pair; each assessment needs a non-empty rating, rationale, and "
     "evidence_refs. Also include non-empty unresolved_assumptions strings preserved by the "
     "recommendation. It needs at least two contributions; every contribution requires contribution_id, "
     "participant_id, source_book_id, origin (commissioned/emergent/dissenting/minority/synthesized), "
     "summary, evidence_refs, alternatives, blockers, implementation_criteria, claim_ceiling "
     "(observation/research-evidence/execution-result/accepted-knowledge), supports, and proposal. "
     "Include at least one genuinely emergent uncommissioned contribution with origin=emergent and one "
     "dissenting contribution with origin=dissenting. Use non-empty critiques objects with "
     "critique_id/participant_id/target_contribution_id/concern/evidence_refs/severity/resolved; "
     "non-empty rankings with voter_id/ordered_contribution_ids/rationale; review with reviewer_id, "
     "decision exactly accepted or rejected, evidence_refs, and note (preserve dissent in contributions "
     "and unresolved_assumptions, not by inventing another decision value); and deliveries for every "
     "contribution participant with participant_id/received/returned_home/receipt_ref. Field names are "
     "exact; criteria, critique, ranking, accepted_review, delivery_receipts, and home_return_receipts "
     "are not substitutes."},
    {"kelvod.digital-design.v1",
     "Required product contract: design_id as a lowercase slug; revision as a non-empty string such as "
     "r1; mission object with authority exactly digital-only, non-empty robot_class, and optional name; "
     "task_loop as at least four non-empty string statements; mechanisms as at least three objects with "
     "unique lowercase-slug id and non-empty kind; constraints.commanded_speed_mps.max as a positive "
     "number; and non-empty requirement_traceability entries with requirement_id, requirement, "
     "components, and verification. Encode every boolean state required for safe motion in "
     "constraints.safety_predicates as at least two objects with unique predicate_id, state_key, "
     "boolean safe_value, and a distinct adverse_scenario_id. Do not use free-form "
     "constraints.motion_requires. Each adverse_scenario_id must name a negative or degraded executable "
     "scenario whose initial_state contains state_key set to the inverse of safe_value, so every "
     "declared safety predicate is natively exercised. validation.scenarios must contain at least three "
     "executable scenarios covering kind=nominal and kind=negative or degraded. Each requires unique "
     "id, kind, expected, non-empty initial_state object, and non-empty steps. Every step requires "
     "step_id, operation, inputs, output, and expected. Inputs are objects containing either state "
     "naming an earlier state/output or literal containing a JSON value. Operations "
     "add/subtract/multiply/less_or_equal/greater_or_equal/equal/boolean_and/boolean_or take two "
     "inputs; select takes a three-element inputs array ordered condition/true-value/false-value. Use "
     "these steps to derive commanded motion, stop commands, and inhibition from scenario state so "
     "native Kelvod can emit numerical and boolean state histories. Preserve hazards, margins, and "
     "unsupported_physical_assumptions in explicit additional fields, and remain digital only. Field "
     "shapes and singular requirement_traceability name are exact: task-loop objects, component_id "
     "mechanisms, requirements_trace, and requirements_traceability are not substitutes."},
    {"kelvod.validation-evidence.v1",
     "Required product contract: non-empty constraint_results, negative_cases, and failure_traces. "
     "Validate the accepted digital-design input without hiding failed constraints in aggregate scores; "
     "preserve blockers and digital-only scope. Only claim a negative, degraded, or failure case as "
     "exercised when its id names an executable scenario in the accepted design; do not add unexecuted "
     "cases or describe logic inspection as execution."},
    {"tessmire.scenario-evidence.v1",
     "Required product contract: simulation_model with global initial_energy_wh greater than "
     "reserve_energy_wh and scenarios containing both nominal and adverse kinds. Every scenario needs "
     "scenario_id, integer seed, and steps with non-negative energy_use_wh/progress_delta, hazard "
     "boolean, and recovery. The native executor starts every scenario from the global "
     "initial_energy_wh; do not add per-scenario initial_state or self-reported result fields because "
     "they are not executable inputs and are omitted from native evidence. Also include non-empty "
     "model_limitations and uncertainty."},
    {"pagrel.outcome-audit.v1",
     "Required product contract: criterion_decisions exactly matching request acceptance_criteria in "
     "original order; each decision is accepted/blocked/rejected with evidence_refs or blocker and "
     "rationale. Include non-empty open_gaps objects with the exact field kind equal to "
     "information-gap, cognition-gap, or execution-gap, plus string question and string "
     "resolution_criteria. The field type is not a substitute for kind. Also include residual_risks; a "
     "non-empty string final_claim; claim_ceiling as exactly one scalar string from observation, "
     "research-evidence, accepted-knowledge, digital-artifact, simulation-evidence, or "
     "scenario-qualified (never an object and never an explanatory sentence); and string recorded_at."},
    {"tarnwick.software-result.v1",
     "Required product contract: change_summary; implementation is an object whose language field is "
     "exactly ostrane-helper-dsl.v1 and whose functions are objects with name, operation, and exactly "
     "two string inputs. Put operation directly on each function (not inside expression); allowed "
     "values are add/subtract/multiply/less_or_equal/greater_or_equal/equal/boolean_and/boolean_or. "
     "Include non-empty test_vectors and negative_cases with case_id/function/inputs/expected. Each "
     "test inputs value must be a JSON object keyed by the selected function's two input names, not a "
     "positional array. Set criteria_preserved true and physical_readiness false. Field names are "
     "exact: contract_id is not a substitute for implementation.language. The native Tarnwick attestor "
     "executes every vector and owns build_checks, test_results, and trial_evidence."},
}};

}  // namespace

// Picks the contract paragraph that execution_prompt embeds. A non-blank guidance string from the
// request's policy wins; otherwise the first entry of output_contracts is looked up in kGuidance.
// Finding nothing has two outcomes: a request that yields no first contract string gives an empty
// result, while a readable id that kGuidance does not hold gives the generic sentence at the end.
std::string contract_guidance(const json::value& request) {
  // A request that is not a JSON object gets no paragraph rather than an error, and this test has
  // to stand before get_object. execution_prompt still builds its prompt then, with nothing where
  // the paragraph would be.
  if (!request.is_object()) return {};
  const json::object& r = request.get_object();
  // The policy is asked before the table, so its guidance replaces the built-in paragraph as a
  // whole; the two are not merged.
  if (auto policy = contract_policy(r)) {
    const json::value* guidance = policy->if_contains("guidance");
    // Guidance that is absent, not a string or blank falls through to the table instead of ending
    // the search. With a guidance of two spaces and a first contract of pagrel.outcome-audit.v1,
    // the built-in pagrel paragraph is still returned.
    if (guidance && guidance->is_string() && !is_blank(guidance->get_string()))
      return std::string(guidance->get_string());
  }
  const json::value* contracts = r.if_contains("output_contracts");
  // Type and emptiness are settled before element 0 is read, so the order of these tests matters.
  // The later elements are not consulted: [5, "vellmar.deliberation.v1"] gives an empty result
  // although its second entry is in the table.
  if (!contracts || !contracts->is_array() || contracts->get_array().empty() ||
      !contracts->get_array()[0].is_string())
    return {};
  // This view points into the request, which outlives the lookup. The result is a std::string of
  // its own, so the caller may drop the request afterwards.
  std::string_view first = contracts->get_array()[0].get_string();
  // Ids are compared whole, version suffix included: kelvod.digital-design.v1 is found, while the
  // same name ending in .v2 falls to the generic sentence. The array's size is written out beside
  // its entries, so adding a contract means changing both.
  for (const auto& [id, paragraph] : kGuidance)
    if (id == first) return std::string(paragraph);
  // An unknown id is not an error here. The agent is still told to follow the declared contract,
  // only without field-by-field help.
  return "Follow the pack-owned declared output contract and preserve all evidence boundaries.";
}

namespace {

// Puts the separator between items and the suffix after every item, the last one included. The
// items "a.json" and "b.json" with separator ", " and suffix ".prior" give "a.json.prior,
// b.json.prior". An empty list gives an empty string, with no suffix.
std::string joined(const std::vector<std::string>& items, std::string_view separator,
                   std::string_view suffix) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Index 0 is skipped, so there is no leading separator. Callers that build a bullet list must
    // therefore write the first bullet themselves.
    if (i) out += separator;
    out += items[i];
    out += suffix;
  }
  return out;
}

}  // namespace

// Builds the prompt by plain appending, in a fixed order: the request, the output paths, the
// contract paragraph, the standing rules, the trial number, then the retry parts. It touches no
// files and checks nothing, so what the text says about paths and earlier drafts has to be made
// true by the caller before an agent reads it.
std::string execution_prompt(const json::value& request, const std::vector<std::string>& outputs, int trial,
                             const Issues& issues) {
  std::string prompt =
      "You are a bounded Rivulon product adapter executing one declared digital work item inside an isolated "
      "task capsule. You cannot access the parent suite workspace.\nThe immutable request "
      "follows:\n```json\n";
  // The whole request goes in, not a selection, because the sentences below refer the agent back
  // to its output_contracts, product_id and acceptance criteria.
  prompt += json::write_pretty(request);
  prompt += "\n```\n";
  prompt += "Write exactly these declared output artifacts, relative to the workspace: ";
  // The paths appear as given and in the caller's order. With an empty list the sentence would
  // name no artifact, so the caller should pass at least one.
  prompt += joined(outputs, ", ", "");
  prompt +=
      ". Each artifact must be a JSON object whose contract_id is one of the request's output_contracts and "
      "whose product_id equals the request product_id.\n";
  // The paragraph carries no line breaks of its own at either end; the text before it ends in a
  // newline and the text after it starts with one. An empty paragraph therefore leaves just a
  // blank line and the rest of the prompt still reads correctly.
  prompt += contract_guidance(request);
  prompt +=
      "\nRead every declared input artifact before acting. Preserve sources, uncertainty, contradictions, "
      "negative cases, and trial evidence appropriate to the product and operation. Do not weaken or rewrite "
      "acceptance criteria. Do not claim physical construction, deployment, or readiness. Do not write the "
      "Rivulon result receipt; the adapter wrapper owns it. This is bounded trial ";
  // Trials count from 1. The test for 2 or more below relies on that: a count from 0 would keep
  // the note about earlier drafts out of the second trial.
  prompt += std::to_string(trial);
  prompt += ". If prior partial artifacts exist, diagnose and improve them rather than hiding the failure.";
  // From the second trial on, the agent is pointed to its earlier drafts under the output names
  // with .prior added. For an output out/a.json on trial 2 the text reads "read-only at:
  // out/a.json.prior. Write one complete replacement", so the draft to read and the path to write
  // stay distinct.
  if (trial >= 2) {
    prompt += " Previous rejected drafts are read-only at: ";
    prompt += joined(outputs, ", ", ".prior");
    prompt +=
        ". Write one complete replacement JSON object at each declared output path; do not append to the "
        ".prior files.";
  }
  // Depends on the issues alone, not on the trial number: a trial 2 without issues gets the .prior
  // note but no list, and issues passed with trial 1 would be shown too.
  if (!issues.empty()) {
    prompt += "\nThe previous draft was rejected locally for these contract issues; revise it in place:\n- ";
    // The first bullet comes from the lead-in above and the others from the separator, so two
    // issues x and y become "- x" and "- y" on lines of their own, with nothing after the last.
    prompt += joined(issues, "\n- ", "");
  }
  return prompt;
}

}  // namespace cmd::main::flow_adapter
