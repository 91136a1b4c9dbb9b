// The flow adapter's pure parts: option readers, references, JSON error texts, digests, contract policy,
// the execution prompt and the draft checks.
#include "cmd/main/flow_adapter/flow_adapter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/run.hpp"

namespace cmd::main::flow_adapter {
namespace {

// The message of the flow adapter failure `fn` raises, or "" when it raises none.
template <class F>
std::string failure_of(F&& fn) {
  // Only platform::Failure is caught, so an exception of another type can't pass for an expected
  // refusal; it leaves the helper and fails the test.
  try {
    fn();
  } catch (const platform::Failure& e) {
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    const std::string prefix = "flow_adapter FAILED: ";
    EXPECT_EQ(e.message().rfind(prefix, 0), 0U);
    // Cutting the prefix off lets the tests below spell out only the text that was handed to
    // `fail`.
    return e.message().substr(prefix.size());
  }
  // The empty string differs from every message a test expects, so a call that should have been
  // refused and was not still fails its comparison.
  return "";
}

// Test inputs go through the JSON library directly, not through parse_json, so a change in the
// adapter's own error wording can't disturb the other tests.
json::value j(std::string_view text) { return json::parse(text); }

TEST(FlowAdapterOptions, Readers) {
  // The list holds one option given twice, one option whose value looks like an option, and one in
  // the last position with nothing after it.
  std::vector<std::string> words = {"--model",    "a",          "--model", "b",
                                    "--artifact", "--artifact", "x.json",  "--last"};
  EXPECT_EQ(option(words, "--model"), "a");
  EXPECT_EQ(option(words, "--last"), std::nullopt);
  // Words already taken as values are looked at again: the first --artifact yields the second
  // --artifact, which in turn yields x.json.
  EXPECT_EQ(repeated_option(words, "--artifact"), (std::vector<std::string>{"--artifact", "x.json"}));
  EXPECT_EQ(repeated_option(words, "--none"), std::vector<std::string>{});
  // The blank value of the first --model is refused at once; the search does not go on to the
  // usable "b" behind the second one.
  std::vector<std::string> blank_first = {"--model", " \t", "--model", "b"};
  EXPECT_EQ(failure_of([&] { required_option(blank_first, "--model"); }),
            "Tarnwick flow adapter requires --model");
  // Blankness is only tested, so the surrounding spaces stay in the returned value.
  std::vector<std::string> spaced = {"--model", " m "};
  EXPECT_EQ(required_option(spaced, "--model"), " m ");
}

TEST(FlowAdapterRefs, RefsAndSegments) {
  // A "." piece is allowed, "..." is an ordinary name, and the outer spaces of " a.json " are part
  // of the name.
  for (const char* ok : {"a.json", "./a.json", "dir/./a.json", " a.json ", "C:x", "..."})
    EXPECT_TRUE(safe_ref(ok)) << ok;
  // Both "a//b" and "a/" contain an empty piece. Since a backslash reads as "/", "\x" counts as
  // absolute and "a\..\x" as climbing through "..".
  for (const char* bad : {"", "   ", "/etc/x", "\\x", "../x", "a/../x", "a\\..\\x", "a//b", "a/", ".."})
    EXPECT_FALSE(safe_ref(bad)) << bad;
  EXPECT_EQ(require_ref(" a.json ", "request"), " a.json ");
  EXPECT_EQ(failure_of([] { require_ref("/x", "review packet"); }),
            "Tarnwick flow adapter review packet must be workspace-relative");
  // Unlike a reference, a segment comes back trimmed, so " r1 " and "r1" lead to the same folder.
  EXPECT_EQ(require_segment(" r1 ", "run_id"), "r1");
  // A backslash does not split a segment, whereas in a reference it reads as a separator.
  EXPECT_EQ(require_segment("a\\b", "run_id"), "a\\b");
  for (const char* bad : {"", ".", "..", "a/b", "a/"})
    EXPECT_EQ(failure_of([&] { require_segment(bad, "attempt_id"); }),
              "Tarnwick flow adapter attempt_id must be a safe path segment")
        << bad;
  // The padded run id is trimmed before it becomes a folder name.
  EXPECT_EQ(flow_attempt_root("/w", " run-1 ", "att-2"), "/w/.ostrane/products/tarnwick/flow/run-1/att-2");
  // Both ids are bad here and the message names run_id, which fixes the order in which they are
  // checked.
  EXPECT_EQ(failure_of([] { flow_attempt_root("/w", "..", ".."); }),
            "Tarnwick flow adapter run_id must be a safe path segment");
}

TEST(FlowAdapterJson, AccessorsAndErrorTexts) {
  // One member for each way a string can be unusable (wrong kind, null, empty, blank), plus a
  // padded one that is accepted.
  json::object o = j(R"({"n":1,"z":null,"e":"","b":"  ","x":" x "})").as_object();
  // An absent key and a key with an unusable value give the same message, so callers can't tell
  // the two apart.
  for (const char* key : {"n", "z", "e", "b", "missing"})
    EXPECT_EQ(failure_of([&] { string_field(o, key); }),
              std::string("Tarnwick flow request requires ") + key);
  EXPECT_EQ(string_field(o, "x"), " x ");
  EXPECT_EQ(failure_of([] { object(json::array{}, "flow result"); }),
            "Tarnwick flow result must be a JSON object");

  struct Case {
    std::string text;
    std::string message;
  };
  // Columns start at 1 and start again on each line: in the second line of "[1,\n 'a']" the space
  // is column 1 and the quote column 2. Input that ends too early carries no position. A bad
  // number is reported at its minus sign and a bad escape at its backslash, not at the character
  // after it. A byte order mark is refused like any other stray character.
  const Case cases[] = {
      {"", "Unexpected end of file"},
      {"{\"a\": [1,", "Unexpected end of file"},
      {"{\"a\": x}", "Invalid character 'x' at line 1, column 7"},
      // The column counts UTF-16 units: the emoji is two.
      {"[\"\xF0\x9F\x98\x80\", x]", "Invalid character 'x' at line 1, column 8"},
      {"\xEF\xBB\xBF{}", "Invalid character '\\u{feff}' at line 1, column 1"},
      {"[1,\n 'a']", "Invalid character '\\'' at line 2, column 2"},
      {"[1] \x01", "Invalid character '\\u{1}' at line 1, column 5"},
      {"[-x]", "Invalid number - at line 1, column 2"},
      {"[\"\\q\"]", "Invalid escape sequence in identifier at line 1, column 3"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      // Without this line a text that parses by mistake would pass, because the message is
      // compared only in the handler.
      ADD_FAILURE() << c.text;
    } catch (const JsonFileError& e) {
      EXPECT_EQ(e.text(), c.message) << c.text;
    }
  }
  // The address brings slashes that must stay unescaped, and the empty object checks that it is
  // written as {} without a line break inside.
  json::value v = j(R"({"url":"http://x/y","n":[1,{}]})");
  std::string text = json_file_text(v);
  EXPECT_EQ(text, "{\n  \"url\": \"http://x/y\",\n  \"n\": [\n    1,\n    {}\n  ]\n}\n");
  // Reading the written text back must give an equal value, so the layout loses nothing.
  EXPECT_EQ(parse_json(text), v);
}

TEST(FlowAdapterDigest, OverReferencesInOrder) {
  testsupport::TempDir ws;
  testsupport::write_file(ws.file("a.json"), "A");
  // The final line feed makes sure the digest covers the file's raw bytes without trimming them.
  testsupport::write_file(ws.file("b.json"), "B\n");
  auto digest = [&](std::vector<std::string> refs) {
    // artifact_digest is a coroutine; blocking on it here lets a refusal raised inside reach
    // failure_of in the last check.
    return platform::block_on(artifact_digest(ws.path(), std::move(refs)));
  };
  // With no references there are no lines, so the digest is that of the empty text and not an
  // error.
  EXPECT_EQ(digest({}), "sha256:" + sha256_hex(""));
  // Line feeds stand only between the lines; one after the last line would change the digest.
  std::string ab = "a.json|sha256:" + sha256_hex("A") + "\nb.json|sha256:" + sha256_hex("B\n");
  EXPECT_EQ(digest({"a.json", "b.json"}), "sha256:" + sha256_hex(ab));
  // References are not sorted, so the same files in another order give another digest.
  EXPECT_NE(digest({"b.json", "a.json"}), digest({"a.json", "b.json"}));
  // This is the widely published SHA-256 value for "abc". It pins sha256_hex on its own, since the
  // checks above use that function on both sides.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(failure_of([&] { digest({"../a.json"}); }),
            "Tarnwick flow adapter artifact must be workspace-relative");
}

TEST(FlowAdapterPolicy, Responsibility) {
  // One text serves every external request that has neither an object as policy nor a complete
  // legacy declaration.
  const std::string unowned =
      "external product work requires pack-owned contract_policy; legacy compatibility also requires an "
      "explicit "
      "matching contract_policy_owner";
  struct Case {
    std::string request;
    std::vector<std::string> issues;
  };
  // An object as policy settles the matter by its owner_product: a different or missing owner is
  // refused, and the legacy members don't come into it. A policy of another kind, such as "x",
  // counts as no policy and leaves only the legacy route. That route needs the boolean true, not
  // the text "true", and an owner equal to the product. The product id is compared untrimmed, so "
  // tarnwick " is treated as an external product.
  const Case cases[] = {
      {"[]", {"flow request must be an object"}},
      {R"({"product_id":"  "})", {"flow request requires product_id"}},
      {R"({"product_id":"tarnwick"})", {}},
      {R"({"product_id":"glossen","contract_policy":{"owner_product":"glossen"}})", {}},
      {R"({"product_id":"glossen","contract_policy":{"owner_product":"kelvod"}})",
       {"external contract_policy.owner_product must equal product_id"}},
      {R"({"product_id":"glossen","contract_policy":{}})",
       {"external contract_policy.owner_product must equal product_id"}},
      {R"({"product_id":"glossen","contract_policy":"x"})", {unowned}},
      {R"({"product_id":"glossen","contract_policy":"x","legacy_product_contract_compatibility":true,
          "contract_policy_owner":"glossen"})",
       {}},
      {R"({"product_id":"glossen","legacy_product_contract_compatibility":"true","contract_policy_owner":"glossen"})",
       {unowned}},
      {R"({"product_id":" tarnwick "})", {unowned}},
  };
  for (const auto& c : cases) EXPECT_EQ(request_responsibility_issues(j(c.request)), c.issues) << c.request;
  // The policy is a string here, so it does not stop the legacy flag from taking effect, and this
  // function asks for no owner.
  EXPECT_TRUE(uses_legacy_contract_policy(
      j(R"({"contract_policy":"x","legacy_product_contract_compatibility":true})").as_object()));
  // Elements that are blank or not strings are dropped silently, and " a " keeps its spaces.
  EXPECT_EQ(request_string_array(j(R"({"k":[" a ","",3,null,"b"]})").as_object(), "k"),
            (std::vector<std::string>{" a ", "b"}));
}

TEST(FlowAdapterPolicy, PublicWeb) {
  struct Case {
    std::string request;
    bool web;
  };
  // Two routes open the web: both tools listed as permissions, or the glossen product with its
  // evidence-bundle contract. The second case satisfies both routes but asks for "act", and is
  // refused. Tool names must match exactly, so " web_search " does not count. The evidence
  // contract may stand anywhere in the list, whereas the draft checks look only at the first
  // contract.
  const Case cases[] = {
      {R"({"tool_permissions":["web_search","web_fetch"],"requested_authority":"observe"})", true},
      {R"({"tool_permissions":["web_search","web_fetch"],"requested_authority":"act","product_id":"glossen",
          "output_contracts":["glossen.evidence-bundle.v1"]})",
       false},
      {R"({"tool_permissions":[" web_search ","web_fetch"],"requested_authority":"observe"})", false},
      {R"({"product_id":"glossen","requested_authority":"observe","output_contracts":["x","glossen.evidence-bundle.v1"]})",
       true},
      {R"({"product_id":"glossen","requested_authority":"observe","output_contracts":["x"]})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(request_allows_public_web(j(c.request)), c.web) << c.request;
}

std::string golden(const std::string& name) {
  // Without TARNWICK_SRC the files are looked for below the current directory, so the test must
  // then run from the source root.
  const char* src = std::getenv("TARNWICK_SRC");
  std::ifstream in(std::string(src ? src : ".") + "/src/cmd/main/flow_adapter/testdata/" + name);
  std::stringstream ss;
  // A file that can't be opened adds nothing, so the result is an empty string; the caller checks
  // for that.
  ss << in.rdbuf();
  return ss.str();
}

TEST(FlowAdapterPrompt, GoldenPromptPerContract) {
  // The file name is built from the contract id, so a contract added here also needs its own
  // prompt-<contract>.txt in testdata.
  for (const char* contract :
       {"glossen.evidence-bundle.v1", "vellmar.deliberation.v1", "kelvod.digital-design.v1",
        "kelvod.validation-evidence.v1", "tessmire.scenario-evidence.v1", "pagrel.outcome-audit.v1",
        "tarnwick.software-result.v1", "x.v1"}) {
    json::value request =
        json::object{{"product_id", "tarnwick"}, {"output_contracts", json::array{contract}}};
    std::string expected = golden(std::string("prompt-") + contract + ".txt");
    // A missing golden file is reported here by contract name, ahead of the long text difference
    // that follows.
    EXPECT_FALSE(expected.empty()) << contract;
    // The whole prompt is compared, so any change of wording in execution_prompt or
    // contract_guidance means updating these files too.
    EXPECT_EQ(execution_prompt(request, {"out/a.json"}, 1, {}), expected) << contract;
  }
}

TEST(FlowAdapterPrompt, TrialsPriorsIssuesAndGuidance) {
  json::value request = j(R"({"product_id":"tarnwick"})");
  std::string p1 = execution_prompt(request, {"a.json"}, 1, {});
  // On the first trial with no issues nothing is added after the standing instructions.
  EXPECT_TRUE(p1.ends_with("rather than hiding the failure.")) << p1;
  // No earlier draft exists on trial 1, so the prompt must not send the agent to one.
  EXPECT_EQ(p1.find(".prior"), std::string::npos);
  // On a later trial each output has its earlier draft beside it under the same name plus
  // ".prior", listed in output order.
  std::string p3 = execution_prompt(request, {"out/a.json", "out/b.json"}, 3, {"x", "y"});
  EXPECT_NE(p3.find("This is bounded trial 3. If prior"), std::string::npos);
  EXPECT_NE(p3.find("read-only at: out/a.json.prior, out/b.json.prior. Write one"), std::string::npos);
  // The issues come last, one per line, and no line feed follows the last one.
  EXPECT_TRUE(p3.ends_with("revise it in place:\n- x\n- y")) << p3;
  // An empty output list is not refused; the sentence is left with nothing between the colon and
  // the full stop.
  std::string none = execution_prompt(request, {}, 1, {});
  EXPECT_NE(none.find("relative to the workspace: . Each artifact"), std::string::npos);

  struct Case {
    std::string request;
    std::string guidance;
  };
  // Blank guidance in the policy counts as none, and x.v1 then gets the general sentence. Guidance
  // that is set is used as stored, spaces included. If the first contract is not a string, as with
  // 42, the result is empty and the valid second entry is not tried.
  const Case cases[] = {
      {R"({"contract_policy":{"guidance":"   "},"output_contracts":["x.v1"]})",
       "Follow the pack-owned declared output contract and preserve all evidence boundaries."},
      {R"({"contract_policy":{"guidance":" Keep it short. "}})", " Keep it short. "},
      {R"({"output_contracts":[42,"pagrel.outcome-audit.v1"]})", ""},
      {R"({"output_contracts":[]})", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contract_guidance(j(c.request)), c.guidance) << c.request;
  // With two valid contracts the first one alone decides, so the text opens with the audit's
  // fields.
  EXPECT_TRUE(
      contract_guidance(j(R"({"output_contracts":["pagrel.outcome-audit.v1","glossen.evidence-bundle.v1"]})"))
          .starts_with("Required product contract: criterion_decisions"));
}

TEST(FlowAdapterDraft, FieldTests) {
  json::object o =
      j(R"({"f":false,"z":0,"n":null,"e":"","s":" \t","a":[],"o":{},"t":"x","l":[0]})").as_object();
  // The test asks whether a value is there, not whether it is true: false and 0 pass, and so does
  // an array holding one 0.
  for (const char* key : {"f", "z", "t", "l"}) EXPECT_TRUE(non_empty_field(o, key)) << key;
  for (const char* key : {"n", "e", "s", "a", "o", "missing"}) EXPECT_FALSE(non_empty_field(o, key)) << key;
  // The result lists the keys that are absent, in the order asked for, and a key asked for twice
  // is listed twice.
  EXPECT_EQ(has_fields(json::object{}, {"a", "b", "a"}), (std::vector<std::string>{"a", "b", "a"}));
  // A null member counts as present here, although non_empty_field rejects it.
  EXPECT_EQ(has_fields(j(R"({"a":null})").as_object(), {"a"}), std::vector<std::string>{});
}

TEST(FlowAdapterDraft, Dispatcher) {
  const std::string sw = R"("output_contracts":["tarnwick.software-result.v1"])";
  // This draft passes although its cases have no function, no case_id and no bound inputs. The
  // draft checks look only at shape; run_cases would refuse it at the first test vector.
  const std::string good_sw =
      R"({"product_id":"tarnwick","contract_id":"tarnwick.software-result.v1","change_summary":"c",
          "implementation":{"language":"ostrane-helper-dsl.v1","functions":[{"name":"f","operation":"add","inputs":["a","b"]}]},
          "test_vectors":[{"inputs":{}}],"negative_cases":[{"inputs":{}}],"criteria_preserved":true,"physical_readiness":false})";
  struct Case {
    std::string request;
    std::string draft;
    std::vector<std::string> issues;
  };
  // A request that is not an object ends the check at once, while an unowned product and a bad
  // draft are reported together. With no declared contract, contract_id must be present and empty:
  // "" passes and an absent member does not. A tool required twice is reported twice, only the
  // boolean true counts as success, and the stray 7 in the provenance is skipped.
  const Case cases[] = {
      {"[]", "{}", {"request is not an object"}},
      {R"({"product_id":"glossen"})",
       "[]",
       {"external product work requires pack-owned contract_policy; legacy compatibility also requires an "
        "explicit matching contract_policy_owner",
        "draft is not an object"}},
      {R"({"product_id":"tarnwick"})",
       R"({"product_id":"tarnwick ","contract_id":""})",
       {"product_id must equal the request product_id"}},
      {R"({"product_id":"tarnwick","output_contracts":[]})",
       R"({"product_id":"tarnwick"})",
       {"contract_id must equal the declared output contract"}},
      {"{\"product_id\":\"tarnwick\"," + sw + "}", good_sw, {}},
      // Only the first declared contract counts.
      {R"({"product_id":"tarnwick","output_contracts":["x","tarnwick.software-result.v1"]})",
       R"({"product_id":"tarnwick","contract_id":"x"})",
       {}},
      {R"({"product_id":"tarnwick","output_contracts":["kelvod.validation-evidence.v1"]})",
       R"({"product_id":"tarnwick","contract_id":"kelvod.validation-evidence.v1","constraint_results":[1],
           "negative_cases":{},"failure_traces":null})",
       {"required field is missing or empty: negative_cases",
        "required field is missing or empty: failure_traces"}},
      // A policy without required fields turns the built-in list off, but not the software-result check.
      {"{\"product_id\":\"tarnwick\",\"contract_policy\":{}," + sw + "}",
       R"({"product_id":"tarnwick","contract_id":"tarnwick.software-result.v1","criteria_preserved":true,
           "physical_readiness":false,"implementation":{"language":"ostrane-helper-dsl.v1","functions":[{"name":"f","operation":"add","inputs":["a","b"]}]},
           "test_vectors":"x","negative_cases":"y"})",
       {}},
      {R"({"product_id":"tarnwick","contract_policy":{"required_non_empty_fields":["q"],
           "required_tool_provenance":["web_fetch","web_fetch","web_search"]}})",
       R"({"product_id":"tarnwick","contract_id":"","tool_provenance":[{"tool":"web_fetch","succeeded":false},
           {"tool":"web_search","succeeded":"true"},7]})",
       {"required field is missing or empty: q", "required governed tool did not succeed: web_fetch",
        "required governed tool did not succeed: web_fetch",
        "required governed tool did not succeed: web_search"}},
      {R"({"product_id":"tarnwick","contract_policy":{"required_tool_provenance":["web_fetch"]}})",
       R"({"product_id":"tarnwick","contract_id":""})",
       {"pack-owned contract policy requires tool_provenance"}},
      // Legacy evidence bundles need wrapper-owned web provenance.
      {R"({"product_id":"glossen","legacy_product_contract_compatibility":true,"contract_policy_owner":"glossen",
           "output_contracts":["glossen.evidence-bundle.v1"]})",
       R"({"product_id":"glossen","contract_id":"glossen.evidence-bundle.v1","sources":[1],"claims":[1],
           "contradictions":[1],"limitations":[1],"remaining_information_gaps":[1],"query_lineage":[1],
           "stopping_rationale":"s","web_provenance":[{"tool":"web_search","succeeded":true}]})",
       {"Glossen evidence requires a successful governed web_fetch"}},
  };
  for (const auto& c : cases) EXPECT_EQ(draft_quality_issues(j(c.request), j(c.draft)), c.issues) << c.draft;
  // An empty list reports each missing tool, whereas an absent list gives one issue of its own.
  EXPECT_EQ(web_provenance_issues(j(R"({"web_provenance":[]})").as_object()),
            (Issues{"Glossen evidence requires a successful governed web_search",
                    "Glossen evidence requires a successful governed web_fetch"}));
  EXPECT_EQ(web_provenance_issues(json::object{}),
            Issues{"Glossen evidence requires wrapper-owned web_provenance"});
}

TEST(FlowAdapterDraft, SoftwareResult) {
  // These members are valid, so the cases built on them report only problems in the implementation
  // and its tests.
  const std::string base = R"("criteria_preserved":true,"physical_readiness":false,"change_summary":"c")";
  struct Case {
    std::string draft;
    std::vector<std::string> issues;
  };
  // Absent lists are reported once as empty, with no complaint about their cases. The text "true"
  // and the number 0 do not stand for booleans. When functions is not an array the check stops
  // there, so the bad cases beside it go unreported. The name 7 with two empty input names passes
  // here, but validate_helper_software_with_criteria refuses it. Function "f" gives two issues,
  // because its operation is nested and it has one input.
  const Case cases[] = {
      {"{}",
       {"Tarnwick software result must preserve all criteria",
        "Tarnwick software result must set physical_readiness false",
        "Tarnwick software result requires non-empty implementation",
        "Tarnwick software result requires non-empty test_vectors",
        "Tarnwick software result requires non-empty negative_cases",
        "Tarnwick helper implementation must be an object"}},
      {R"({"criteria_preserved":"true","physical_readiness":0,"implementation":{"language":"x","functions":[]},
          "test_vectors":[1],"negative_cases":[{"inputs":["1","2"]}]})",
       {"Tarnwick software result must preserve all criteria",
        "Tarnwick software result must set physical_readiness false",
        "Tarnwick helper implementation requires ostrane-helper-dsl.v1",
        "Tarnwick helper DSL requires functions", "Tarnwick helper test case must be an object",
        "Tarnwick helper test inputs must be a JSON object keyed by function input names"}},
      {"{" + base +
           R"(,"implementation":{"language":"ostrane-helper-dsl.v1","functions":"add"},"test_vectors":[1],"negative_cases":[1]})",
       {"Tarnwick helper DSL functions must be an array"}},
      {"{" + base +
           R"(,"implementation":{"language":"ostrane-helper-dsl.v1","functions":[
             {"name":7,"operation":"add","inputs":["",""]},
             {"name":"f","expression":{"operation":"add"},"inputs":["a"]},
             {"name":"g","operation":"add","inputs":["a","b","c"]},
             {"name":"","operation":"add","inputs":["a",1]},
             3]},"test_vectors":[{"inputs":{}}],"negative_cases":[{"inputs":{}}]})",
       {"Tarnwick helper function requires operation directly on the function object",
        "Tarnwick helper function requires exactly two string inputs",
        "Tarnwick helper function requires exactly two string inputs",
        "Tarnwick helper function requires name",
        "Tarnwick helper function requires exactly two string inputs",
        "Tarnwick helper function must be an object"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarnwick_software_issues(j(c.draft).as_object()), c.issues) << c.draft;
}

}  // namespace
}  // namespace cmd::main::flow_adapter
