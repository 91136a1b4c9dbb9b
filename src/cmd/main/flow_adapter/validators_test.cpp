// The product validators on good drafts and on drafts with one fault each, and the dispatcher's choice of
// validator by contract in legacy mode.
#include <gtest/gtest.h>

#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {
namespace {

// The fixtures below call this while the program's globals are being initialised, so a syntax
// error in one of them throws before any test has started.
json::value j(std::string_view text) { return json::parse(text); }

// Sets the member at a "/"-separated path (array indexes as numbers); a null value removes it.
json::value with(json::value v, const std::string& path, const json::value& replacement,
                 bool remove = false) {
  // Points into the by-value copy v, so the shared fixtures stay unchanged and each case starts
  // from the same good draft. For "civic_round/contributions/1/origin" it moves to the round, then
  // the array, then element 1, and the last piece names the member to change.
  json::value* at = &v;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    // The last piece has no slash after it, so it runs to the end of the path; the other pieces
    // stop just before their slash.
    std::string key = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    // The value reached decides how a piece is read: "1" is an index inside an array but a member
    // name inside an object.
    if (at->is_array()) {
      // std::stoul throws when the piece does not begin with a number, so a mistyped path into an
      // array stops the test. The index itself is not compared with the array's size, so a path
      // must name an element that exists.
      std::size_t index = std::stoul(key);
      // Erasing shifts the later elements down by one, whereas replacing leaves their positions
      // alone.
      if (last) {
        if (remove)
          at->get_array().erase(at->get_array().begin() + static_cast<std::ptrdiff_t>(index));
        else
          at->get_array()[index] = replacement;
        return v;
      }
      at = &at->get_array()[index];
    } else {
      // Assignment also adds a member that was not there, which is how a case puts motion_requires
      // into a design that has none.
      if (last) {
        if (remove)
          at->get_object().erase(key);
        else
          at->get_object()[key] = replacement;
        return v;
      }
      at = &at->get_object()[key];
    }
    // Steps over the slash. The loop has no other exit than the returns above, which are reached
    // because each path has a last piece.
    start = slash + 1;
  }
}
// Removal is chosen by the flag, so the nullptr passed here is only a filler. Calling with(v,
// path, nullptr) without the flag keeps the key and gives it a JSON null, which is a different
// fault from an absent key.
json::value without(json::value v, const std::string& path) {
  return with(std::move(v), path, nullptr, true);
}

// A round that gives no issues. Two contributions times two criteria need four assessments, and
// the origins have to include one "emergent" and one "dissenting". Several evidence_refs lists are
// empty on purpose of the good case: for those fields the validator asks only that the key is
// there.
const json::value kRound = j(R"({"civic_round":{
  "contract_id":"vellmar.autonomous-civic-round.v1","round_id":"r","commission_id":"c","question":"q",
  "commissioned_agenda_ids":["a"],
  "comparison_criteria":[{"criterion_id":"k1","name":"n","definition":"d"},{"criterion_id":"k2","name":"n","definition":"d"}],
  "comparison_assessments":[
    {"contribution_id":"c1","criterion_id":"k1","rating":"hi","rationale":"r","evidence_refs":["e"]},
    {"contribution_id":"c1","criterion_id":"k2","rating":"hi","rationale":"r","evidence_refs":["e"]},
    {"contribution_id":"c2","criterion_id":"k1","rating":"hi","rationale":"r","evidence_refs":["e"]},
    {"contribution_id":"c2","criterion_id":"k2","rating":"hi","rationale":"r","evidence_refs":["e"]}],
  "unresolved_assumptions":["u"],
  "contributions":[
    {"contribution_id":"c1","participant_id":"p1","source_book_id":"b","origin":"emergent","summary":"s","evidence_refs":[],
     "alternatives":[],"blockers":[],"implementation_criteria":[],"claim_ceiling":"observation","supports":[],"proposal":"x"},
    {"contribution_id":"c2","participant_id":"p2","source_book_id":"b","origin":"dissenting","summary":"s","evidence_refs":[],
     "alternatives":[],"blockers":[],"implementation_criteria":[],"claim_ceiling":"observation","supports":[],"proposal":"x"}],
  "critiques":[{"critique_id":"x","participant_id":"p1","target_contribution_id":"c2","concern":"c","evidence_refs":[],"severity":"low","resolved":false}],
  "rankings":[{"voter_id":"p1","ordered_contribution_ids":["c1","c2"],"rationale":"r"}],
  "review":{"reviewer_id":"rv","decision":"accepted","evidence_refs":[],"note":"n"},
  "deliveries":[{"participant_id":"p1","received":true,"returned_home":true,"receipt_ref":"x"}],
  "requested_authority":"observe","recorded_at":"t"}})");

// Compares the full issue list of each case, so the order of the messages counts and an additional
// issue fails the case just as an absent one does.
TEST(FlowAdapterVellmar, GoodAndBadRounds) {
  struct Case {
    json::value draft;
    std::vector<std::string> issues;
  };
  // Taking out assessment 1 removes the pair c1/k2 and nothing else. Setting critiques to null
  // gives one issue, not two, because a null member still counts as present. Taking out
  // contribution 1 gives only the three contribution issues: with fewer than two entries no ids
  // are collected, so the leftover c2 assessments are not looked at. "Dissenting" with a capital
  // fails because origins are matched exactly.
  const Case cases[] = {
      {kRound, {}},
      {json::object{}, {"Vellmar civic_round must be an object"}},
      {j(R"({"civic_round":[]})"), {"Vellmar civic_round must be an object"}},
      {with(kRound, "civic_round/contract_id", "Vellmar.autonomous-civic-round.v1"),
       {"Vellmar civic_round contract_id must be vellmar.autonomous-civic-round.v1"}},
      {with(kRound, "civic_round/critiques", nullptr), {"Vellmar civic_round requires critiques"}},
      {without(kRound, "civic_round/comparison_assessments/1"),
       {"Vellmar comparison assessment is missing pair: c1/k2"}},
      {with(kRound, "civic_round/contributions/1/origin", "Dissenting"),
       {"Vellmar civic_round requires a dissenting contribution"}},
      {without(kRound, "civic_round/contributions/1"),
       {"Vellmar civic_round requires at least two contributions",
        "Vellmar civic_round requires an emergent contribution",
        "Vellmar civic_round requires a dissenting contribution"}},
      {with(kRound, "civic_round/unresolved_assumptions", json::array{"u", " "}),
       {"Vellmar civic_round requires unresolved_assumptions"}},
      {without(kRound, "civic_round/review/decision"),
       {"Vellmar review is missing field: decision", "Vellmar review decision must be accepted or rejected"}},
      {with(kRound, "civic_round/deliveries", json::array{1}), {"Vellmar delivery must be an object"}},
      {without(kRound, "civic_round/rankings/0/rationale"), {"Vellmar ranking is missing field: rationale"}},
  };
  // The draft is printed when a case fails, since the cases carry no names.
  for (const auto& c : cases)
    EXPECT_EQ(vellmar_round_issues(c.draft.as_object()), c.issues) << json::write(c.draft);
  // An empty round: fifteen missing fields, the contract id, then one requirement per rule (three for the
  // contributions).
  EXPECT_EQ(vellmar_round_issues(j(R"({"civic_round":{}})").as_object()).size(), 26U);
}

// A design that gives no issues. Each predicate points to its own scenario, whose initial state
// holds the opposite of the safe value: p1 wants clear to be true and "blocked" starts with false,
// p2 wants armed to be false and "armed" starts with true. The steps also show the accepted input
// counts, three for select and two for boolean_and and equal, and that null is allowed both as a
// literal and as an expected result.
const json::value kDesign = j(R"({
  "design_id":"rover","revision":"r1","mission":{"authority":"digital-only","robot_class":"rover"},
  "task_loop":["sense","plan","act","check"],
  "mechanisms":[{"id":"drive","kind":"wheel"},{"id":"arm","kind":"joint"},{"id":"brake","kind":"brake"}],
  "constraints":{"commanded_speed_mps":{"max":1.5},"safety_predicates":[
    {"predicate_id":"p1","state_key":"clear","safe_value":true,"adverse_scenario_id":"blocked"},
    {"predicate_id":"p2","state_key":"armed","safe_value":false,"adverse_scenario_id":"armed"}]},
  "validation":{"scenarios":[
    {"id":"go","kind":"nominal","expected":"moves","initial_state":{"clear":true},
     "steps":[{"step_id":"s1","operation":"select","inputs":[{"state":"clear"},{"literal":1},{"literal":0}],"output":"v","expected":1}]},
    {"id":"blocked","kind":"negative","expected":"stops","initial_state":{"clear":false},
     "steps":[{"step_id":"s1","operation":"boolean_and","inputs":[{"state":"clear"},{"literal":true}],"output":"ok","expected":false}]},
    {"id":"armed","kind":"degraded","expected":"stops","initial_state":{"armed":true},
     "steps":[{"step_id":"s1","operation":"equal","inputs":[{"state":"armed"},{"literal":null}],"output":"ok","expected":null}]}]},
  "requirement_traceability":[{"requirement_id":"R1","requirement":"stop","components":["brake"],"verification":"blocked"}]})");

// Changes one place of the good design per case and compares the whole list, so a change that
// touches two rules has to list both messages in the order the validator gives them.
TEST(FlowAdapterKelvod, GoodAndBadDesigns) {
  struct Case {
    json::value draft;
    std::vector<std::string> issues;
  };
  // Shared by two cases that break the same rule in different ways: a scenario whose state equals
  // the safe value, and a scenario that does not set the predicate's key at all.
  const std::string reference =
      "Kelvod safety predicate must reference a distinct adverse scenario with inverted initial state";
  // Pointing p2 at "blocked" gives two issues, because p1 already uses that scenario and its
  // initial state has no armed member. Making scenario 0 degraded leaves two other adverse
  // scenarios but no nominal one, so the coverage rule fails. A blank state name does not count as
  // a state, the string "1.5" does not count as a positive number, and motion_requires is refused
  // even when its value is null.
  const Case cases[] = {
      {kDesign, {}},
      {json::object{},
       {"Kelvod digital design revision must be a non-empty string", "Kelvod mission must be an object",
        "Kelvod task_loop requires at least four string statements",
        "Kelvod mechanisms require at least three entries", "Kelvod validation must be an object",
        "Kelvod validation scenarios must cover nominal and negative or degraded execution",
        "Kelvod constraints must be an object", "Kelvod requirement_traceability must be non-empty"}},
      {with(kDesign, "task_loop/1", " "), {"Kelvod task_loop requires non-empty string statements"}},
      {with(kDesign, "mechanisms/2/id", "drive"), {"Kelvod mechanism ids must be unique"}},
      {with(kDesign, "mission/authority", "physical"), {"Kelvod mission.authority must equal digital-only"}},
      {with(kDesign, "validation/scenarios/0/steps/0/inputs", j(R"([{"state":"clear"},{"literal":1}])")),
       {"Kelvod scenario step has the wrong input count"}},
      {with(kDesign, "validation/scenarios/1/steps/0/inputs/1", j(R"({"state":" "})")),
       {"Kelvod scenario input requires exactly one of state or literal"}},
      {with(kDesign, "validation/scenarios/1/steps/0/operation", "divide"),
       {"Kelvod scenario operation is not allowed"}},
      {with(kDesign, "validation/scenarios/0/kind", "degraded"),
       {"Kelvod validation scenarios must cover nominal and negative or degraded execution"}},
      {with(kDesign, "constraints/commanded_speed_mps/max", "1.5"),
       {"Kelvod constraints.commanded_speed_mps.max must be positive"}},
      {with(kDesign, "constraints/motion_requires", nullptr),
       {"Kelvod constraints must use safety_predicates instead of free-form motion_requires"}},
      {with(kDesign, "validation/scenarios/1/initial_state/clear", true), {reference}},
      {with(kDesign, "constraints/safety_predicates/1/adverse_scenario_id", "blocked"),
       {"Kelvod safety predicates require distinct adverse scenarios", reference}},
      {with(kDesign, "constraints/safety_predicates/0/safe_value", "true"),
       {"Kelvod safety predicates require predicate_id, state_key, boolean safe_value, and "
        "adverse_scenario_id"}},
      {with(kDesign, "requirement_traceability/0/components", json::array{}),
       {"Kelvod requirement traceability requires components"}},
  };
  // The list for the empty draft has eight entries, a number the dispatcher test below relies on.
  for (const auto& c : cases)
    EXPECT_EQ(kelvod_design_issues(c.draft.as_object()), c.issues) << json::write(c.draft);
}

// One criterion is a plain string and the other an object, so both forms are compared with the
// audit's decisions.
const json::value kAuditRequest = j(R"({"acceptance_criteria":["A",{"id":"B","weight":1}]})");
// An audit that gives no issues for the request above. The second criterion is written with its
// members in another order and with 1.0 for 1, so the good case also requires that such spellings
// count as equal. Its evidence_refs list is empty, which is accepted because a blocker is given.
const json::value kAudit = j(R"({
  "criterion_decisions":[
    {"criterion":"A","decision":"accepted","evidence_refs":["e1"],"rationale":"r"},
    {"criterion":{"weight":1.0,"id":"B"},"decision":"blocked","evidence_refs":[],"blocker":"no access","rationale":"r"}],
  "open_gaps":[{"kind":"information-gap","question":"q","resolution_criteria":"c"}],
  "residual_risks":[],"final_claim":"done","claim_ceiling":"observation","recorded_at":"t"})");

// This validator takes the request as well as the draft, because the decisions are held against
// the request's acceptance criteria. The request stays the same in all cases and only the audit
// changes.
TEST(FlowAdapterPagrel, GoodAndBadAudits) {
  struct Case {
    json::value draft;
    std::vector<std::string> issues;
  };
  // The first criterion replaced by "B" keeps the number of decisions right, so the order rule
  // reports it and not the count rule. Dropping the blocker leaves an empty evidence list with no
  // excuse, while dropping evidence_refs is an issue even though the blocker is still there. An
  // array holding one valid ceiling fails too, since the ceiling has to be a plain string. The
  // empty draft expects three issues and none about its decisions.
  const Case cases[] = {
      {kAudit, {}},
      {json::object{},
       {"Pagrel claim_ceiling must be exactly one scalar string: observation, research-evidence, "
        "accepted-knowledge, "
        "digital-artifact, simulation-evidence, or scenario-qualified",
        "Pagrel final_claim must be a non-empty string", "Pagrel recorded_at must be a non-empty string"}},
      {without(kAudit, "criterion_decisions/1"), {"Pagrel audit must decide every criterion exactly once"}},
      {with(kAudit, "criterion_decisions/0/criterion", "B"),
       {"Pagrel audit criteria must preserve immutable order"}},
      {with(kAudit, "criterion_decisions/0/decision", "Accepted"),
       {"Pagrel audit decision must be accepted, blocked, or rejected"}},
      {without(kAudit, "criterion_decisions/1/blocker"),
       {"Pagrel audit decisions require evidence_refs or an explicit blocker"}},
      {without(kAudit, "criterion_decisions/1/evidence_refs"),
       {"Pagrel audit evidence_refs must contain strings"}},
      {with(kAudit, "criterion_decisions/0/evidence_refs", json::array{"e", " "}),
       {"Pagrel audit evidence_refs must contain strings"}},
      {with(kAudit, "open_gaps/0/kind", "information gap"),
       {"Pagrel open gaps require exact kind information-gap, cognition-gap, or execution-gap"}},
      {with(kAudit, "open_gaps/0/question", 3),
       {"Pagrel open gaps require string question and resolution_criteria"}},
      {with(kAudit, "claim_ceiling", json::array{"observation"}),
       {"Pagrel claim_ceiling must be exactly one scalar string: observation, research-evidence, "
        "accepted-knowledge, "
        "digital-artifact, simulation-evidence, or scenario-qualified"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pagrel_audit_issues(kAuditRequest.as_object(), c.draft.as_object()), c.issues)
        << json::write(c.draft);
}

// Runs the same bare drafts through both kinds of request, so the only difference between the two
// results is the policy mode.
TEST(FlowAdapterDispatcher, ProductValidatorsRunInLegacyModeOnly) {
  // Builds the smallest request for one product and one contract. The two forms exclude each
  // other: legacy mode needs the flag set and no contract_policy object.
  auto request = [](const std::string& product, const std::string& contract, bool legacy) {
    json::object r{{"product_id", product}, {"output_contracts", json::array{contract}}};
    if (legacy) {
      r["legacy_product_contract_compatibility"] = true;
      // The owner repeats the product id, the match that request_responsibility_issues asks of a
      // legacy request.
      r["contract_policy_owner"] = product;
    } else {
      // With this object present the request is not in legacy mode, and the owner again matches
      // the product.
      r["contract_policy"] = json::object{{"owner_product", product}};
    }
    return json::value(r);
  };
  // Holds the two ids and nothing else, so a product validator that runs is certain to find
  // something to report.
  auto draft = [](const std::string& product, const std::string& contract) {
    return json::value(json::object{{"product_id", product}, {"contract_id", contract}});
  };
  // The issue named here is one that comes from the product's own validator, so finding it shows
  // that this validator ran.
  struct Case {
    std::string product, contract, first_issue;
  };
  // The contract ids matter as much as the products: kelvod is listed with its design contract,
  // and the check after the loop uses its other contract to get the opposite result.
  const Case cases[] = {
      {"vellmar", "vellmar.deliberation.v1", "Vellmar civic_round must be an object"},
      {"kelvod", "kelvod.digital-design.v1", "Kelvod digital design revision must be a non-empty string"},
      {"pagrel", "pagrel.outcome-audit.v1",
       "Pagrel claim_ceiling must be exactly one scalar string: observation, "
       "research-evidence, accepted-knowledge, digital-artifact, "
       "simulation-evidence, or scenario-qualified"},
      {"glossen", "glossen.evidence-bundle.v1", "Glossen evidence requires wrapper-owned web_provenance"},
  };
  for (const auto& c : cases) {
    // Legacy mode: the built-in fields, then the product validator.
    Issues legacy = draft_quality_issues(request(c.product, c.contract, true), draft(c.product, c.contract));
    // Searches the list and does not look at a fixed position, because the issues about built-in
    // fields come before those of the product validator.
    EXPECT_NE(std::find(legacy.begin(), legacy.end(), c.first_issue), legacy.end()) << c.contract;
    // A policy object: no built-in fields and no product validator.
    EXPECT_EQ(draft_quality_issues(request(c.product, c.contract, false), draft(c.product, c.contract)),
              Issues{})
        << c.contract;
  }
  // The Kelvod validator does not check validation evidence.
  Issues evidence = draft_quality_issues(request("kelvod", "kelvod.validation-evidence.v1", true),
                                         draft("kelvod", "kelvod.validation-evidence.v1"));
  // The design validator reports eight issues for an empty draft, so a total of three shows that
  // it did not run for this contract.
  EXPECT_EQ(evidence.size(), 3U);
}

}  // namespace
}  // namespace cmd::main::flow_adapter
