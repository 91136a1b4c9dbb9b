// `tarnwick flow-adapter attest` and `review` as processes on a temporary workspace; the reviewer agent runs
// against a loopback fake OpenAI-compatible provider that scripts its tool calls into its capsule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/cloned_project.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// The test bodies are lambda coroutines handed to with_fake_server, which owns and awaits each one while it
// runs (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

// The fake provider's streamed replies (no usage chunk).
constexpr auto tool_call = testsupport::tool_call_reply;

FakeReply text(const std::string& content) { return testsupport::text_reply(content); }

// Returns only the permission bits, so a regular file's 0100644 comes back as 0644. EXPECT_EQ does
// not stop the caller: when stat fails, the zeroed struct yields 0, and a later comparison with
// 0644 or 0444 fails as well.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777U;
}

json::value read_json(const std::string& path) { return json::parse(testsupport::read_file(path)); }

using testsupport::tree;

// Both test groups build on this fixture. gtest makes a new object for each TEST_F, so home and
// workspace are fresh per test, but loops inside one test share them and must reset what they
// change.
class FlowWorkspace : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;
  // Must stay declared after `work`, because members are initialised in declaration order. Being a
  // subfolder, it can be deleted and recreated or replaced by a clone, and the clone's origin can
  // sit beside it under `work`.
  std::string ws = work.path() + "/ws";

  void SetUp() override {
    fs::create_directories(ws);
    // Git will not commit without a name and an email; this supplies both to a git that takes this
    // folder as its home.
    testsupport::write_file(home.file(".gitconfig"), "[user]\n\tname = T\n\temail = t@example.com\n");
  }

  // Takes a workspace-relative ref and creates the parent folders first, so callers can write into
  // out/ or att/ of an empty workspace. An existing file at that ref is overwritten with the value
  // as json::write prints it.
  void put(const std::string& ref, const json::value& value) const {
    fs::create_directories(fs::path(ws + "/" + ref).parent_path());
    testsupport::write_file(ws + "/" + ref, json::write(value));
  }

  RunOptions options() const { return testsupport::home_options(home.path(), work.path()); }
};

// ---- attest ----

json::value software_draft() {
  // A draft that passes every check, for cases to spoil one part at a time. By hand: sum gives
  // 1+2=3; within gives 5<=5.0, true, which mixes an integer with a float; the negative case gives
  // 6<=5, false. `notes` is an extra key that must survive into the final artifact's
  // implementation.
  return json::parse(R"({"contract_id":"tarnwick.software-result.v1","product_id":"tarnwick",
    "change_summary":"adds clamp helpers",
    "implementation":{"language":"ostrane-helper-dsl.v1","notes":"kept","functions":[
      {"name":"sum","operation":"add","inputs":["a","b"]},
      {"name":"within","operation":"less_or_equal","inputs":["x","limit"]}]},
    "test_vectors":[{"case_id":"v1","function":"sum","inputs":{"a":1,"b":2},"expected":3},
                    {"case_id":"v2","function":"within","inputs":{"x":5,"limit":5.0},"expected":true}],
    "negative_cases":[{"case_id":"n1","function":"within","inputs":{"x":6,"limit":5},"expected":false}],
    "criteria_preserved":true,"physical_readiness":false})");
}

// The members are public because the refusal cases reach them through an AttestTest&. Code in a
// TEST_F body belongs to a derived class, which may not use a protected member through a reference
// to its base.
class AttestTest : public FlowWorkspace {
 public:
  json::object request{{"request_id", "req-1"},
                       {"product_id", "tarnwick"},
                       {"output_contracts", json::array{"tarnwick.software-result.v1"}},
                       {"acceptance_criteria", json::array{"sums are exact"}}};
  // output_artifacts has to hold the very text that args() passes as --draft, since the attestor
  // matches the two as strings.
  json::object result{{"result_id", "res-1"},
                      {"product_id", "tarnwick"},
                      {"status", "succeeded"},
                      {"output_digest", "sha256:abc"},
                      {"output_artifacts", json::array{"out/draft.json"}}};
  // Kept as a json::value rather than an object so that a case can replace it with an array.
  json::value draft = software_draft();

  // After the two command words, each option name is directly followed by its value; drop_option
  // and set_option rely on that pairing. The attestor id contains a slash and a blank to show that
  // both reach the attestation unchanged.
  std::vector<std::string> args() const {
    return {"flow-adapter",  "attest",
            "--workspace",   ws,
            "--request",     "request.json",
            "--result",      "result.json",
            "--attestation", "att/attestation.json",
            "--attestor-id", "rivulon/attestor 1",
            "--draft",       "out/draft.json",
            "--final",       "out/final.json"};
  }

  // Writes the three input files from the members as they are now, so edits to request, result or
  // draft must come before this call. Anything already stored at those three refs is overwritten.
  RunResult attest(const std::vector<std::string>& a) {
    put("request.json", request);
    put("result.json", result);
    put("out/draft.json", draft);
    return testsupport::run_tarnwick(a, options());
  }
  RunResult attest() { return attest(args()); }
};

TEST_F(AttestTest, AcceptedSoftwareResultWritesFinalArtifactAndAttestation) {
  // attest() writes nothing under att/, so the folder has to be made here before the stale file
  // can be placed in it.
  fs::create_directories(ws + "/att");
  testsupport::write_file(ws + "/att/attestation.json", "old");  // replaced
  RunResult r = attest();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // Compares the whole text, which fixes key order, two-space indentation, unescaped slashes and
  // the closing newline. artifact_refs still names the draft, while the final artifact appears
  // only in its own field.
  EXPECT_EQ(testsupport::read_file(ws + "/att/attestation.json"),
            "{\n"
            "  \"contract_id\": \"rivulon.product-attestation.v1\",\n"
            "  \"attestor_id\": \"rivulon/attestor 1\",\n"
            "  \"product_id\": \"tarnwick\",\n"
            "  \"request_id\": \"req-1\",\n"
            "  \"result_id\": \"res-1\",\n"
            "  \"output_digest\": \"sha256:abc\",\n"
            "  \"accepted\": true,\n"
            "  \"observed_contracts\": [\n"
            "    \"tarnwick.software-result.v1\"\n"
            "  ],\n"
            "  \"artifact_refs\": [\n"
            "    \"out/draft.json\"\n"
            "  ],\n"
            "  \"final_artifact_ref\": \"out/final.json\"\n"
            "}\n");
  EXPECT_EQ(mode_of(ws + "/att/attestation.json"), 0644U);
  json::value final_artifact = read_json(ws + "/out/final.json");
  EXPECT_EQ(final_artifact.at("implementation"), draft.at("implementation"));
  // Two test vectors and one negative case were run, hence 3.
  EXPECT_EQ(final_artifact.at("trial_evidence").at(0).at("case_count"), 3);
  const json::array& results = final_artifact.at("test_results").get_array();
  ASSERT_EQ(results.size(), 3U);
  // Results keep the draft's order with the vectors first: index 1 is v2 (5<=5.0, so true) and
  // index 2 is the negative case n1.
  EXPECT_EQ(results[1].at("actual"), true);
  EXPECT_EQ(results[2].at("class"), "negative");
  EXPECT_EQ(final_artifact.at("criterion_preservation").at(0).at("criterion"), "sums are exact");
  // put() stored the draft with the same json::write call, so equal text means the file was not
  // rewritten.
  EXPECT_EQ(testsupport::read_file(ws + "/out/draft.json"), json::write(draft));  // untouched
}

TEST_F(AttestTest, OtherContractsGetTheDraftAsFinalArtifact) {
  // The blanks around the name are deliberate: identities are compared and stored untrimmed, and
  // the attestation checked below still reads " glossen ". A product other than tarnwick also
  // needs the contract_policy owner set on the next line.
  request["product_id"] = result["product_id"] = " glossen ";
  request["contract_policy"] = json::object{{"owner_product", " glossen "}};
  // A contract declared twice is satisfied by the one artifact that carries it.
  request["output_contracts"] = json::array{"glossen.note.v1", "glossen.note.v1"};
  draft = json::object{{"contract_id", "glossen.note.v1"}, {"product_id", " glossen "}, {"text", "a/b"}};
  // A failed result is attested too; the exit status below is still 0.
  result["status"] = "failed";
  RunResult r = attest();
  ASSERT_EQ(r.status, 0) << r.out;
  // This contract has no implementation to try out, so the final artifact is the draft itself,
  // only pretty-printed. The slash in "a/b" must stay unescaped.
  EXPECT_EQ(testsupport::read_file(ws + "/out/final.json"),
            "{\n  \"contract_id\": \"glossen.note.v1\",\n  \"product_id\": \" glossen \",\n  \"text\": "
            "\"a/b\"\n}\n");
  EXPECT_EQ(read_json(ws + "/att/attestation.json").at("product_id"), " glossen ");
}

// Each case spoils one valid setup and expects exit status 1, an exact message and no attestation.
// Where a case breaks several things, its message also fixes which check reports first.
TEST_F(AttestTest, RefusalsLeaveNoAttestation) {
  struct Case {
    std::string name;
    // Gets the fixture, to change request, result or draft, and the argument list, to change
    // options. It runs before the files are written.
    std::function<void(AttestTest&, std::vector<std::string>&)> edit;
    std::string message;
    // True when the refusal comes only after the final artifact was stored. The one such case
    // lacks output_digest: out/final.json is then left behind although no attestation is written.
    bool final_written = false;
  };
  // Removes the name and the value after it. Dropping --draft from the 16 default arguments leaves
  // 14, with --final moved from index 14 to 12. The name must have a value behind it, or the erase
  // range would run past the end.
  auto drop_option = [](std::vector<std::string>& a, const std::string& name) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] == name)
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(i), a.begin() + static_cast<std::ptrdiff_t>(i) + 2);
  };
  // The bound i + 1 < size keeps a[i + 1] inside the list. A name that is not present changes
  // nothing.
  auto set_option = [](std::vector<std::string>& a, const std::string& name, const std::string& v) {
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == name) a[i + 1] = v;
  };
  // Three patterns recur in the rows: a blank value counts as a missing one, product ids must
  // match exactly ("tarnwick " is not "tarnwick"), and refs are compared as text, so
  // "./out/draft.json" does not match the declared "out/draft.json".
  const Case cases[] = {
      {"result and draft missing",
       [&](AttestTest&, std::vector<std::string>& a) {
         drop_option(a, "--draft");
         drop_option(a, "--result");
       },
       "Tarnwick flow adapter requires --result"},
      {"blank attestor",
       [&](AttestTest&, std::vector<std::string>& a) { set_option(a, "--attestor-id", " \t"); },
       "Tarnwick flow adapter requires --attestor-id"},
      {"final outside",
       [&](AttestTest&, std::vector<std::string>& a) { set_option(a, "--final", "../final.json"); },
       "Tarnwick flow adapter product-owned final artifact must be workspace-relative"},
      {"unowned policy",
       [](AttestTest& t, std::vector<std::string>&) { t.request["product_id"] = "glossen"; },
       "Tarnwick product attestor rejected an unowned contract policy: external product work requires "
       "pack-owned contract_policy; legacy compatibility also requires an explicit matching "
       "contract_policy_owner"},
      {"result not an object", [](AttestTest&, std::vector<std::string>&) {},
       "Tarnwick flow result must be a JSON object"},
      {"result without product",
       [](AttestTest& t, std::vector<std::string>&) { t.result.erase("product_id"); },
       "Tarnwick flow request requires product_id"},
      {"product mismatch",
       [](AttestTest& t, std::vector<std::string>&) { t.result["product_id"] = "tarnwick "; },
       "Tarnwick product attestor rejected a product identity mismatch"},
      {"no artifact list",
       [](AttestTest& t, std::vector<std::string>&) { t.result["output_artifacts"] = "out/draft.json"; },
       "Tarnwick product attestor requires output_artifacts"},
      {"artifact not a string",
       [](AttestTest& t, std::vector<std::string>&) { t.result["output_artifacts"] = json::array{1}; },
       "Tarnwick product attestor requires string artifact refs"},
      {"artifact outside",
       [](AttestTest& t, std::vector<std::string>&) {
         t.result["output_artifacts"] = json::array{"/etc/passwd"};
       },
       "Tarnwick flow adapter attested artifact must be workspace-relative"},
      {"no contracts",
       [](AttestTest& t, std::vector<std::string>&) {
         // Neither entry is a string, so no declared contract remains and the message is the same
         // as for an empty artifact list.
         t.request["output_contracts"] = json::array{7, nullptr};
       },
       "Tarnwick product attestor requires declared artifacts and contracts"},
      {"no artifacts",
       [](AttestTest& t, std::vector<std::string>&) { t.result["output_artifacts"] = json::array{}; },
       "Tarnwick product attestor requires declared artifacts and contracts"},
      {"draft as text differs",
       [&](AttestTest&, std::vector<std::string>& a) { set_option(a, "--draft", "./out/draft.json"); },
       "Tarnwick product attestor requires one distinct declared draft and final artifact"},
      {"final is the draft",
       [&](AttestTest&, std::vector<std::string>& a) { set_option(a, "--final", "out/draft.json"); },
       "Tarnwick product attestor requires one distinct declared draft and final artifact"},
      {"two artifacts",
       [](AttestTest& t, std::vector<std::string>&) {
         // Repeated refs are not merged: the same path twice counts as two artifacts, and exactly
         // one is accepted.
         t.result["output_artifacts"] = json::array{"out/draft.json", "out/draft.json"};
       },
       "Tarnwick product attestor requires one distinct declared draft and final artifact"},
      {"artifact not an object", [](AttestTest& t, std::vector<std::string>&) { t.draft = json::array{}; },
       "Tarnwick attested product artifact must be a JSON object"},
      {"artifact without contract",
       [](AttestTest& t, std::vector<std::string>&) { t.draft.get_object()["contract_id"] = " "; },
       "Tarnwick flow request requires contract_id"},
      {"undeclared contract",
       [](AttestTest& t, std::vector<std::string>&) { t.draft.get_object()["contract_id"] = "x.v2"; },
       "Tarnwick product attestor rejected undeclared contract x.v2"},
      {"artifact product a number",
       [](AttestTest& t, std::vector<std::string>&) { t.draft.get_object()["product_id"] = 7; },
       "Tarnwick product attestor rejected artifact product identity"},
      {"artifact product missing",
       [](AttestTest& t, std::vector<std::string>&) { t.draft.get_object().erase("product_id"); },
       "Tarnwick product attestor rejected artifact product identity"},
      {"contract not observed",
       [](AttestTest& t, std::vector<std::string>&) {
         // The draft carries a single contract_id, so a second declared contract can never be
         // observed; every declared one has to be.
         t.request["output_contracts"] = json::array{"tarnwick.software-result.v1", ""};
       },
       "Tarnwick product attestor did not observe required contract "},
      {"software issues",
       [](AttestTest& t, std::vector<std::string>&) {
         // Null is not false and the string "true" is not true, so both fields are at fault. The
         // issues are joined with "; " in the checker's own order, criteria first, not in the
         // order they are set here.
         t.draft.get_object()["physical_readiness"] = nullptr;
         t.draft.get_object()["criteria_preserved"] = "true";
       },
       "Tarnwick rejected its software result: Tarnwick software result must preserve all criteria; Tarnwick "
       "software result must set physical_readiness false"},
      {"wrong expected value",
       [](AttestTest& t, std::vector<std::string>&) {
         // within(6, 5) evaluates to false, so expecting true makes the trial fail, and the
         // message names the case by its case_id.
         t.draft.get_object()["negative_cases"].get_array()[0].get_object()["expected"] = true;
       },
       "Tarnwick helper test failed: n1"},
      {"unsupported language",
       [](AttestTest& t, std::vector<std::string>&) {
         t.draft.get_object()["implementation"].get_object()["language"] = "ostrane-helper-dsl.v2";
       },
       "Tarnwick rejected its software result: Tarnwick helper implementation requires "
       "ostrane-helper-dsl.v1"},
      {"no output digest", [](AttestTest& t, std::vector<std::string>&) { t.result.erase("output_digest"); },
       "Tarnwick flow request requires output_digest", true},
  };
  for (const auto& c : cases) {
    AttestTest& t = *this;
    // All cases share one fixture object, so the members are rebuilt each time; otherwise one
    // case's edit would leak into the next. No acceptance_criteria are given, and the last case
    // still gets as far as writing its final artifact.
    request = {{"request_id", "req-1"},
               {"product_id", "tarnwick"},
               {"output_contracts", json::array{"tarnwick.software-result.v1"}}};
    result = {{"result_id", "res-1"},
              {"product_id", "tarnwick"},
              {"output_digest", "sha256:abc"},
              {"output_artifacts", json::array{"out/draft.json"}}};
    draft = software_draft();
    std::vector<std::string> a = args();
    c.edit(t, a);
    // Empties the workspace so that a final artifact from an earlier case cannot distort the
    // exists checks. The path stays the same, so the --workspace value already in the arguments
    // remains valid.
    fs::remove_all(ws);
    fs::create_directories(ws);
    // `result` is a json::object and cannot hold an array, and attest() would overwrite
    // result.json. This case therefore writes its own files, runs the process directly and checks
    // only the output.
    if (c.name == "result not an object") {
      put("request.json", request);
      put("out/draft.json", draft);
      testsupport::write_file(ws + "/result.json", "[]");
      RunResult r = testsupport::run_tarnwick(a, options());
      EXPECT_EQ(r.out, "Failure(flow_adapter FAILED: " + c.message + ")\n");
      continue;
    }
    RunResult r = attest(a);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "Failure(flow_adapter FAILED: " + c.message + ")\n") << c.name;
    EXPECT_FALSE(fs::exists(ws + "/att/attestation.json")) << c.name;
    EXPECT_EQ(fs::exists(ws + "/out/final.json"), c.final_written) << c.name;
  }
}

// The ref "out/draft.json" looks relative and inside, but resolves outside through the link. The
// linked draft is valid, so only its location can cause the refusal, which reads the same as for
// an absolute path.
TEST_F(AttestTest, ALinkOutOfTheWorkspaceIsRefused) {
  testsupport::TempDir outside;
  testsupport::write_file(outside.file("draft.json"), json::write(software_draft()));
  // The inputs are written one by one because attest() would also write out/draft.json, where the
  // link has to be.
  put("request.json", request);
  put("result.json", result);
  fs::create_directories(ws + "/out");
  fs::create_symlink(outside.file("draft.json"), ws + "/out/draft.json");
  RunResult r = testsupport::run_tarnwick(args(), options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      "Failure(flow_adapter FAILED: Tarnwick flow adapter attested artifact must be workspace-relative)\n");
  EXPECT_FALSE(fs::exists(ws + "/out/final.json"));
}

// ---- review ----

class ReviewTest : public FlowWorkspace {
 protected:
  // Composed from the packet's run_id and attempt_id. The packet holds " run-1 " with blanks and
  // the folder is run-1, so the id is trimmed for the path, although the capsule's packet copy
  // keeps the blanks.
  std::string root = ws + "/.ostrane/products/tarnwick/reviews/run-1/att-1";
  json::object packet{{"review_id", "rev-1"},
                      {"run_id", " run-1 "},
                      {"work_item_id", "wi-1"},
                      {"declaration_id", "dec-1"},
                      {"result_id", "res-1"},
                      {"attempt_id", "att-1"},
                      {"output_digest", "sha256:abc"},
                      {"reviewer_id", "reviewer"},
                      {"review_authority_id", "authority"},
                      {"receipt_artifact", "reviews/receipt.json"},
                      {"recorded_at", "2026-01-02T03:04:05Z"},
                      {"evidence_refs", json::array{"out/final.json", "out/notes.txt"}},
                      {"product_attestation_ref", "att/attestation.json"},
                      {"acceptance_criteria", json::array{"sums are exact"}},
                      {"digest_lineage", json::object{{"stage", "a/b"}}}};

  // This override hides the base version, so it has to call it to get the workspace folder and git
  // identity.
  void SetUp() override {
    FlowWorkspace::SetUp();
    put_evidence();
  }

  // Writes the files that the packet's evidence_refs and product_attestation_ref name. It is
  // separate from SetUp because clone_with_link deletes the workspace and needs them again. The
  // notes are plain text, showing that evidence need not be JSON.
  void put_evidence() const {
    put("out/final.json", json::object{{"ok", true}});
    fs::create_directories(ws + "/out");
    testsupport::write_file(ws + "/out/notes.txt", "notes\n");
    put("att/attestation.json", json::object{{"accepted", true}});
  }

  // Replaces the workspace with a clone (real git) of a repository whose one commit holds `link` as an
  // absolute link to `target`, and the packet's evidence.
  void clone_with_link(const std::string& link, const std::string& target) const {
    const std::string origin = work.path() + "/origin";
    // Both folders may remain from an earlier turn of the caller's loop, and git refuses to clone
    // into a folder that is not empty. The evidence goes in last, since it would be deleted here.
    fs::remove_all(origin);
    fs::remove_all(ws);
    testsupport::clone_with_link(origin, ws, link, target, options());
    put_evidence();
  }

  // Has to run before review(), so that the process finds a provider for the model name fake/m.
  void configure(const std::string& base_url) const {
    testsupport::write_fake_providers(home.path(), base_url);
  }

  // Builds a receipt that agrees with the packet: identity fields are copied as they stand, blanks
  // included, and `satisfied` follows the decision. "rejected" thus gives an unsatisfied
  // criterion, which is consistent; a test gets an invalid receipt by changing the decision
  // afterwards.
  std::string receipt_text(const std::string& decision = "accepted") const {
    json::object r{{"contract_id", "rivulon.acceptance-review.v1"}};
    for (const char* key :
         {"review_id", "run_id", "work_item_id", "declaration_id", "result_id", "attempt_id", "output_digest",
          "reviewer_id", "review_authority_id", "receipt_artifact", "recorded_at"})
      r[key] = packet.at(key);
    r["decision"] = decision;
    r["criteria"] = json::array{json::object{{"criterion", "sums are exact"},
                                             {"satisfied", decision == "accepted"},
                                             {"evidence_refs", json::array{"out/final.json"}},
                                             {"note", "checked the transcript"}}};
    r["rationale"] = "extra keys are fine";
    return json::write_pretty(r) + "  \n";  // published as written, not re-serialised
  }

  // Stores the packet as it is at that moment and awaits the process instead of blocking on it,
  // because the fake server in this test program has to answer while the process runs. Arguments
  // and options are moved in, so the awaited call owns them.
  Task<RunResult> review() {
    put("packet.json", packet);
    RunOptions o = options();
    std::vector<std::string> args = {"flow-adapter",    "review",      "--workspace", ws,
                                     "--review-packet", "packet.json", "--model",     "fake/m"};
    co_return co_await run_tarnwick_off_loop(std::move(args), std::move(o));
  }
};

// Searches the raw request bodies, which are JSON text. A newline in a prompt is therefore looked
// for as a backslash and an n, written "\\n" in the needles.
bool any_request_has(FakeHttpServer& s, const std::string& needle) {
  for (const auto& req : s.requests())
    if (req.body.find(needle) != std::string::npos) return true;
  return false;
}

TEST_F(ReviewTest, FirstValidReceiptIsPublished) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    fs::create_directories(ws + "/reviews");
    testsupport::write_file(ws + "/reviews/receipt.json", "old receipt");
    // Trial 1 accepts with an unsatisfied criterion; trial 2 writes a valid rejection.
    json::value wrong = json::parse(receipt_text("rejected"));
    // The criterion still says satisfied: false, so accepting contradicts it. The receipt is
    // well-formed JSON that breaks a contract rule, unlike the broken text used in the next test.
    wrong.get_object()["decision"] = "accepted";
    // Replies are used up in push order, two per trial here: a tool call that writes the receipt,
    // then a text that ends the trial. The path is relative to the trial's capsule, so the
    // workspace receipt is not touched by this write.
    s.push(tool_call("write_to_file", {{"path", "reviews/receipt.json"}, {"content", json::write(wrong)}}));
    s.push(text("reviewed"));
    s.push(tool_call("write_to_file",
                     {{"path", "reviews/receipt.json"}, {"content", receipt_text("rejected")}}));
    s.push(text("reviewed again"));
    s.set_default(text("nothing more"));
    RunResult r = co_await review();
    // ASSERT_ macros use a plain return, which a coroutine may not contain, so EXPECT_ is used
    // throughout these bodies.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testsupport::read_file(ws + "/reviews/receipt.json"), receipt_text("rejected"));
    EXPECT_EQ(mode_of(ws + "/reviews/receipt.json"), 0644U);
    // Each trial gets its own capsule with the full packet and copies of all evidence. The copies
    // are read-only (0444), and the rejected first trial keeps its folder and transcript.
    for (const char* n : {"1", "2"}) {
      std::string capsule = root + "/capsules/trial-" + std::string(n);
      EXPECT_EQ(read_json(capsule + "/review-packet.json"), json::value(packet));
      for (const char* ref : {"out/final.json", "out/notes.txt", "att/attestation.json"}) {
        EXPECT_EQ(testsupport::read_file(capsule + "/" + ref), testsupport::read_file(ws + "/" + ref));
        EXPECT_EQ(mode_of(capsule + "/" + ref), 0444U);
      }
      EXPECT_TRUE(fs::exists(root + "/trial-" + std::string(n) + ".jsonl"));
    }
    // The valid receipt in trial 2 ends the loop, so nothing may exist for a third trial.
    EXPECT_FALSE(fs::exists(root + "/capsules/trial-3"));
    EXPECT_FALSE(fs::exists(root + "/trial-3.jsonl"));
    // The second prompt must list the concrete issue found in trial 1 and then open a json block.
    EXPECT_TRUE(
        any_request_has(s,
                        "This is bounded review trial 2.\\nThe previous receipt was rejected locally for "
                        "these contract issues; correct them without weakening the criteria:\\n- "
                        "accepted decision requires every criterion satisfied\\n```json"));
    // A reviewer never gets the web tools.
    EXPECT_FALSE(any_request_has(s, "\"web_search\""));
    EXPECT_FALSE(any_request_has(s, "\"web_fetch\""));
    co_return;
  });
}

TEST_F(ReviewTest, ThreeFailedTrialsEndTheReview) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    fs::create_directories(ws + "/reviews");
    testsupport::write_file(ws + "/reviews/receipt.json", "old receipt");
    s.push(tool_call("write_to_file", {{"path", "reviews/receipt.json"}, {"content", "{"}}));
    s.push(text("trial 1"));
    // A text without a tool call ends trial 2 at once, so it uses one reply. Trial 3 then takes
    // the next tool call and is ended by the default text.
    s.push(text("trial 2 writes nothing"));
    s.push(tool_call("write_to_file", {{"path", "reviews/receipt.json"}, {"content", "[1,"}}));
    s.set_default(text("done"));
    RunResult r = co_await review();
    EXPECT_EQ(r.status, 1);
    // Only the last trial's issue is reported: the "[1," of trial 3, not the missing receipt of
    // trial 2.
    EXPECT_EQ(r.out,
              "Failure(flow_adapter FAILED: Tarnwick independent reviewer exhausted bounded trials: declared "
              "review "
              "receipt is not valid JSON)\n");
    EXPECT_TRUE(any_request_has(s,
                                "trial 2.\\nThe previous receipt was rejected locally for these contract "
                                "issues; correct them without weakening the criteria:\\n- declared review "
                                "receipt is not valid JSON\\n"));
    // Trial 3 is told that the receipt is missing, not invalid, which shows that trial 1's broken
    // file was not carried into trial 2's capsule.
    EXPECT_TRUE(any_request_has(s,
                                "trial 3.\\nThe previous receipt was rejected locally for these contract "
                                "issues; correct them without weakening the criteria:\\n- declared review "
                                "receipt is missing\\n"));
    EXPECT_TRUE(fs::exists(root + "/trial-3.jsonl"));
    // A failed review leaves the receipt published earlier as it was.
    EXPECT_EQ(testsupport::read_file(ws + "/reviews/receipt.json"), "old receipt");
    co_return;
  });
}

TEST_F(ReviewTest, AReceiptLinkLeadingOutOfTheCapsuleIsNoReceipt) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    s.set_default(text("done"));
    // A valid receipt outside the capsules, linked from where each trial's receipt belongs.
    testsupport::TempDir outside;
    testsupport::write_file(outside.file("receipt.json"), receipt_text());
    // All three capsules are prepared before the review starts, because a trial without the link
    // would only show that no receipt was written. The linked text is an acceptable receipt, so
    // its location alone makes it count as missing.
    for (const char* n : {"1", "2", "3"}) {
      std::string dir = root + "/capsules/trial-" + std::string(n) + "/reviews";
      fs::create_directories(dir);
      fs::create_symlink(outside.file("receipt.json"), dir + "/receipt.json");
    }
    RunResult r = co_await review();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Failure(flow_adapter FAILED: Tarnwick independent reviewer exhausted bounded trials: declared "
              "review "
              "receipt is missing)\n");
    EXPECT_FALSE(fs::exists(ws + "/reviews/receipt.json"));
    co_return;
  });
}

// No provider is configured and no server runs, as each packet must be refused before a model is
// needed. Every edit works on a copy of the packet, so the cases do not affect each other.
TEST_F(ReviewTest, RefusalsBeforeAnyTrial) {
  struct Case {
    std::function<void(json::object&)> edit;
    std::string message;
  };
  // attempt_id becomes a folder name, so a slash in it is refused. Backslashes count as separators
  // as well: a\..\..\b climbs one level above the workspace and is refused like "../r.json".
  const Case cases[] = {
      {[](json::object& p) { p.erase("receipt_artifact"); },
       "Tarnwick flow request requires receipt_artifact"},
      {[](json::object& p) { p["receipt_artifact"] = "../r.json"; },
       "Tarnwick flow adapter receipt artifact must be workspace-relative"},
      {[](json::object& p) { p.erase("run_id"); }, "Tarnwick flow request requires run_id"},
      {[](json::object& p) { p["attempt_id"] = "a/b"; },
       "Tarnwick flow adapter attempt_id must be a safe path segment"},
      {[](json::object& p) { p["evidence_refs"] = "out/final.json"; },
       "Tarnwick reviewer requires evidence_refs"},
      {[](json::object& p) { p["evidence_refs"] = json::array{"a", 1}; },
       "Tarnwick reviewer requires string evidence refs"},
      {[](json::object& p) { p["evidence_refs"] = json::array{"a\\..\\..\\b"}; },
       "Tarnwick flow adapter review evidence must be workspace-relative"},
      {[](json::object& p) { p.erase("product_attestation_ref"); },
       "Tarnwick reviewer requires product attestation evidence"},
      {[](json::object& p) { p["product_attestation_ref"] = "/att.json"; },
       "Tarnwick flow adapter product attestation must be workspace-relative"},
      {[](json::object& p) { p["evidence_refs"] = json::array{"out/gone.json"}; },
       "Tarnwick reviewer evidence is missing: out/gone.json"},
  };
  for (const auto& c : cases) {
    json::object p = packet;
    c.edit(p);
    put("packet.json", p);
    RunResult r = testsupport::run_tarnwick(
        {"flow-adapter", "review", "--workspace", ws, "--review-packet", "packet.json", "--model", "fake/m"},
        options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Failure(flow_adapter FAILED: " + c.message + ")\n");
  }
  // p.json is never written, yet the message is about --model, so the options are checked before
  // the packet is read.
  RunResult r = testsupport::run_tarnwick(
      {"flow-adapter", "review", "--workspace", ws, "--review-packet", "p.json"}, options());
  EXPECT_EQ(r.out, "Failure(flow_adapter FAILED: Tarnwick flow adapter requires --model)\n");
  EXPECT_FALSE(fs::exists(root + "/trial-1.jsonl"));
}

// A clone may carry the review folders of the attempt, or one above them, as a link to a folder outside:
// the review fails naming the link and makes or writes nothing where it leads (no model is configured:
// the first trial would end at once, after its capsule got its evidence).
TEST_F(ReviewTest, LinkedReviewFoldersOfACloneAreLeftAlone) {
  const std::string reviews = ".ostrane/products/tarnwick/reviews";
  // The four links sit at different depths: above the reviews folder, at it, at the attempt folder
  // and at the first capsule. Checking only the deepest folder would miss the first three.
  for (const std::string& link : {std::string(".ostrane/products/tarnwick"), reviews,
                                  reviews + "/run-1/att-1", reviews + "/run-1/att-1/capsules/trial-1"}) {
    SCOPED_TRACE(link);
    TempDir outside;
    fs::create_directories(outside.file("kept"));
    testsupport::write_file(outside.file("kept/theirs.txt"), "theirs\n");
    // Taken before the clone and compared after the run, so anything created, changed or removed
    // behind the link shows up. The folder is new for each link.
    const auto before = tree(outside.path());
    clone_with_link(link, outside.path());
    // Has to follow the clone, which deletes the workspace along with any packet in it.
    put("packet.json", packet);
    RunResult r = testsupport::run_tarnwick(
        {"flow-adapter", "review", "--workspace", ws, "--review-packet", "packet.json", "--model", "fake/m"},
        options());
    EXPECT_EQ(r.status, 1);
    // The message must name the link itself, not the deeper folder that the review was about to
    // create.
    EXPECT_EQ(r.out,
              "Failure(flow_adapter FAILED: " + ws + "/" + link + " is left alone: it is a symbolic link)\n");
    EXPECT_EQ(tree(outside.path()), before);
  }
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
