// The helper expression language: its eight operations on edge values, exact JSON equality, and the
// attestor's type checks, case runs and attested result.
#include <gtest/gtest.h>

#include "cmd/main/flow_adapter/flow_adapter.hpp"

namespace cmd::main::flow_adapter {
namespace {

// Shorthand so that the tables can state operands, cases and criteria as JSON text.
json::value j(std::string_view text) { return json::parse(text); }

// The flow adapter message a call raises, or "" when it raises none.
template <class F>
std::string failure_of(F&& fn) {
  // Only platform::Failure is turned into text; an exception of another type passes through and
  // fails the test that made the call.
  try {
    fn();
  } catch (const platform::Failure& e) {
    // The prefix is cut by its length and is not compared, so the call relies on each message
    // carrying it; substr throws std::out_of_range for a message shorter than the prefix.
    return e.message().substr(std::string_view("flow_adapter FAILED: ").size());
  }
  return "";
}

// Each row becomes a function with the input names a and b, is evaluated once, and is compared as
// JSON text or as a failure message.
TEST(HelperDsl, OperationsOnEdgeValues) {
  struct Case {
    const char* operation;
    const char* a;
    const char* b;
    const char* result;  // JSON text, or the failure message
  };
  // The boolean rows pin that both operands are type-checked even when the first one settles the
  // answer: false and null fails instead of giving false. The equality rows pin that numbers
  // compare by value (1 equals 1.0), that object member order is ignored while array order counts,
  // and that a member holding null differs from an absent one. 1e308 + 1e308 exceeds the largest
  // double, hence the infinity.
  const Case cases[] = {
      {"add", "2", "3", "5"},
      {"add", "0.1", "0.2", "0.30000000000000004"},
      {"add", "1e308", "1e308", "null"},  // an infinity, written as null
      {"subtract", "2", "5", "-3"},
      {"multiply", "-0.5", "4", "-2"},
      {"less_or_equal", "3", "3", "true"},
      {"less_or_equal", "3.5", "3", "false"},
      {"greater_or_equal", "2", "3", "false"},
      {"greater_or_equal", "1", "1.0", "true"},
      {"equal", "1", "1.0", "true"},
      {"equal", "0", "-0", "true"},
      {"equal", "1", "true", "false"},
      {"equal", "null", "null", "true"},
      {"equal", "null", "false", "false"},
      {"equal", R"({"a":1,"b":2})", R"({"b":2.0,"a":1})", "true"},
      {"equal", R"({"a":1})", R"({"a":1,"b":null})", "false"},
      {"equal", "[[1,[2]],[]]", "[[1.0,[2]],[]]", "true"},
      {"equal", "[1,2]", "[2,1]", "false"},
      {"equal", R"("5")", "5", "false"},
      {"boolean_and", "true", "false", "false"},
      {"boolean_and", "true", "true", "true"},
      {"boolean_and", "false", "null", "Tarnwick helper boolean_and requires booleans"},
      {"boolean_or", "false", "true", "true"},
      {"boolean_or", "true", R"("x")", "Tarnwick helper boolean_or requires booleans"},
      {"add", "1", R"("2")", "Tarnwick helper DSL requires numeric b"},
      {"less_or_equal", "null", "2", "Tarnwick helper DSL requires numeric a"},
      {"divide", "4", "2", "Tarnwick helper DSL operation is not allowed: divide"},
      {"Add", "4", "2", "Tarnwick helper DSL operation is not allowed: Add"},
  };
  for (const auto& c : cases) {
    json::object function{{"name", "f"}, {"operation", c.operation}, {"inputs", json::array{"a", "b"}}};
    // The operands are parsed outside failure_of, so an exception from a malformed literal in the
    // table cannot pass for an evaluation failure.
    json::object inputs{{"a", j(c.a)}, {"b", j(c.b)}};
    std::string got;
    // When the evaluation throws, the assignment never happens and got stays empty, so only
    // message carries the outcome.
    std::string message = failure_of([&] { got = json::write(evaluate_helper_function(function, inputs)); });
    // An empty message means that no failure was raised, so the result column is then compared
    // with the written value, otherwise with the failure text.
    EXPECT_EQ(message.empty() ? got : message, c.result) << c.operation << " " << c.a << " " << c.b;
  }
}

TEST(HelperDsl, InputBindings) {
  // One name may fill both operands: x is 3, so the product is 3 * 3 = 9.
  json::object twice{{"name", "f"}, {"operation", "multiply"}, {"inputs", json::array{"x", "x"}}};
  EXPECT_EQ(evaluate_helper_function(twice, json::object{{"x", 3}}), json::value(9.0));
  // The missing binding is found before the operation is looked at.
  json::object bad{{"name", "f"}, {"operation", "divide"}, {"inputs", json::array{"a", "b"}}};
  EXPECT_EQ(failure_of([&] { evaluate_helper_function(bad, json::object{{"b", 1}}); }),
            "Tarnwick helper input is missing: a");
  // The bindings are empty as well, so this also pins that the count of names is checked before
  // any name is looked up.
  json::object three{{"name", "f"}, {"operation", "add"}, {"inputs", json::array{"a", "b", "c"}}};
  EXPECT_EQ(failure_of([&] { evaluate_helper_function(three, json::object{}); }),
            "Tarnwick helper DSL operations require exactly two inputs");
  // A name of one space counts as no name. Although a is unbound too, the complaint about the
  // names comes first.
  json::object blank{{"name", "f"}, {"operation", "add"}, {"inputs", json::array{"a", " "}}};
  EXPECT_EQ(failure_of([&] { evaluate_helper_function(blank, json::object{}); }),
            "Tarnwick helper DSL requires string inputs");
}

// Builds a draft around the given parts. An empty text leaves test_vectors or negative_cases out
// altogether, while "[]" keeps the member with no entries; the refusal table uses both forms.
json::object draft(std::string_view functions, std::string_view positive, std::string_view negative) {
  json::object d = j(R"({"change_summary":"adds helpers",
    "implementation":{"language":"ostrane-helper-dsl.v1","functions":[]},
    "criteria_preserved":true,"physical_readiness":false})")
                       .get_object();
  // Replaces the empty functions placeholder, so the caller's text may hold malformed functions
  // too.
  d["implementation"].get_object()["functions"] = j(functions);
  if (!positive.empty()) d["test_vectors"] = j(positive);
  if (!negative.empty()) d["negative_cases"] = j(negative);
  return d;
}

// kSum and kCase form a pair that passes, since 2 + 3 gives the expected 5. The refusal rows
// depart from this pair, so the expected message comes from the departure.
constexpr std::string_view kSum = R"([{"name":"sum","operation":"add","inputs":["a","b"]}])";
constexpr std::string_view kCase =
    R"([{"case_id":"c1","function":"sum","inputs":{"a":2,"b":3},"expected":5}])";

TEST(HelperDsl, AttestorRefusals) {
  struct Case {
    json::object draft;
    std::string message;
  };
  // Starts from the passing draft and changes one member, which ties the refusal to the language
  // alone.
  json::object other_language = draft(kSum, kCase, kCase);
  other_language["implementation"].get_object()["language"] = "python";
  json::object no_summary = draft(kSum, kCase, kCase);
  no_summary.erase("change_summary");
  // Some rows pin the order of checks. In the row with two functions named sum, the second also
  // lacks an operation and a 7 follows it, yet the repeated name is what gets reported. A case
  // with no expected member fails as a test, just as one expecting the string "5" does where the
  // sum is the number 5.
  const Case cases[] = {
      {json::object{}, "Tarnwick helper implementation must be a JSON object"},
      {other_language, "Tarnwick helper DSL language is unsupported"},
      {draft("[]", kCase, kCase), "Tarnwick helper DSL requires functions"},
      {draft(R"([{"name":"sum","operation":"add","inputs":["a","b"]},{"name":"sum"},7])", kCase, kCase),
       "Tarnwick helper function names must be unique"},
      {draft(R"([{"name":"sum","inputs":["a","b"]}])", kCase, kCase),
       "Tarnwick flow request requires operation"},
      {draft(R"([{"name":"sum","operation":"add","inputs":"ab"}])", kCase, kCase),
       "Tarnwick helper DSL requires inputs"},
      {draft(kSum, "", kCase), "Tarnwick helper DSL requires test_vectors"},
      {draft(kSum, kCase, "[]"), "Tarnwick helper DSL requires negative_cases"},
      {draft(kSum, R"([{"case_id":"c","function":"max","inputs":{}}])", kCase),
       "Tarnwick helper test references unknown function: max"},
      {draft(kSum, R"([{"case_id":"c","function":"sum","inputs":[1,2]}])", kCase),
       "Tarnwick helper test inputs must be a JSON object"},
      {draft(kSum, R"([{"case_id":"c9","function":"sum","inputs":{"a":2,"b":3},"expected":"5"}])", kCase),
       "Tarnwick helper test failed: c9"},
      {draft(kSum, R"([{"case_id":"c9","function":"sum","inputs":{"a":2,"b":3}}])", kCase),
       "Tarnwick helper test failed: c9"},
      {draft(kSum, R"([{"function":"sum","inputs":{"a":2,"b":3},"expected":5}])", kCase),
       "Tarnwick flow request requires case_id"},
      {no_summary, "Tarnwick flow request requires change_summary"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure_of([&] { validate_helper_software_with_criteria(c.draft, json::array()); }), c.message)
        << json::write(c.draft);
}

TEST(HelperDsl, AttestedResultRecordsEveryCaseInOrder) {
  // The function named unused has the operation divide, which evaluation refuses, but no case
  // calls it and the draft still passes. Case p3 binds a spare z that its function does not name,
  // and -1 + 1 still gives 0.
  json::object d = draft(R"([{"name":"sum","operation":"add","inputs":["a","b"]},
                            {"name":"unused","operation":"divide","inputs":["a","b"]},
                            {"name":"same","operation":"equal","inputs":["a","b"]}])",
                         R"([{"case_id":"p1","function":"sum","inputs":{"a":2,"b":3},"expected":5.0},
                            {"case_id":"p2","function":"same","inputs":{"a":[1,{"k":null}],"b":[1.0,{"k":null}]},
                             "expected":true},
                            {"case_id":"p3","function":"sum","inputs":{"a":-1,"b":1,"z":"spare"},"expected":0}])",
                         R"([{"case_id":"n1","function":"same","inputs":{"a":1,"b":true},"expected":false},
                            {"case_id":"n2","function":"sum","inputs":{"a":0.5,"b":0.25},"expected":0.75}])");
  // Of these four entries only the two non-blank strings are expected back: "" and 7 are dropped,
  // and " spaced " keeps its spaces.
  json::value criteria = j(R"(["keeps totals", "", 7, " spaced "])");
  json::value result = validate_helper_software_with_criteria(d, criteria);
  // r refers into result, so result has to stay alive and unchanged while r is read.
  const json::object& r = result.get_object();
  std::vector<std::string> keys;
  for (const auto& m : r) keys.emplace_back(m.key());
  // Comparing vectors pins the order of the members as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"contract_id", "product_id", "change_summary", "implementation",
                                      "build_checks", "test_results", "execution_transcript", "test_vectors",
                                      "negative_cases", "trial_evidence", "criterion_preservation",
                                      "criteria_preserved", "physical_readiness"}));
  EXPECT_EQ(r.at("implementation"), d.at("implementation"));
  // Three positive and two negative cases give 5.
  EXPECT_EQ(json::write(r.at("trial_evidence").at(0).at("case_count")), "5");
  const json::array& transcript = r.at("execution_transcript").get_array();
  // ASSERT stops the test here on a wrong size, because the loop below indexes five entries.
  ASSERT_EQ(transcript.size(), 5U);
  const char* ids[] = {"p1", "p2", "p3", "n1", "n2"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(json::write(transcript[i].at("sequence")), std::to_string(i));
    EXPECT_EQ(transcript[i].at("case_id"), json::value(ids[i]));
    // Positive cases come first, so indexes 0 to 2 are positive, and 3 and 4 are negative.
    EXPECT_EQ(transcript[i].at("class"), json::value(i < 3 ? "positive" : "negative"));
    EXPECT_EQ(r.at("test_results").at(i).at("case_id"), json::value(ids[i]));
  }
  // Comparing the written text pins member order and number format: the expected value 5.0 from
  // the draft appears as 5.
  EXPECT_EQ(json::write(transcript[0]),
            R"({"sequence":0,"case_id":"p1","class":"positive","function":"sum","operation":"add",)"
            R"("input_bindings":{"a":2,"b":3},"expected":5,"actual":5,"comparison":"exact-json-equality",)"
            R"("executed_by":"native Tarnwick wrapper","status":"passed"})");
  // Index 3 is n1, the first negative case. It passes because actual equals expected, by the same
  // rule as a positive case.
  EXPECT_EQ(
      json::write(r.at("test_results").at(3)),
      R"({"case_id":"n1","class":"negative","function":"same","inputs":{"a":1,"b":true},"expected":false,)"
      R"("actual":false,"passed":true,"execution_owner":"native Tarnwick wrapper"})");
  const json::array& preserved = r.at("criterion_preservation").get_array();
  ASSERT_EQ(preserved.size(), 2U);
  EXPECT_EQ(preserved[1].at("criterion"), json::value(" spaced "));
  EXPECT_EQ(json::write(preserved[0]),
            R"({"criterion":"keeps totals","preserved":true,"verified_by":"native Tarnwick wrapper",)"
            R"("evidence_sections":["build_checks","test_results","implementation","physical_readiness"]})");
  // Criteria that are not an array give an empty preservation list and no failure.
  EXPECT_TRUE(validate_helper_software_with_criteria(d, json::value("x"))
                  .at("criterion_preservation")
                  .get_array()
                  .empty());
}

}  // namespace
}  // namespace cmd::main::flow_adapter
