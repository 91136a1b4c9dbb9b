// `tarnwick flow-adapter execute` as a process in a temporary HOME and workspace, against a loopback fake
// OpenAI-compatible provider that scripts the trial agent's tool calls into its capsule.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/digest.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/cloned_project.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "support/swap_process.hpp"

// The test bodies are lambda coroutines handed to with_fake_server, which owns and awaits each one while it
// runs (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;

// UsageExitsZero compares this byte for byte with the printed usage and also cuts the execute line
// out of it, so the two-space indents, the newlines and the space that ends a split literal all
// count.
const std::string kUsage =
    "tarnwick flow-adapter usage:\n"
    "  tarnwick flow-adapter execute --workspace <root> --request <ref> --result <ref> --model <id> "
    "--artifact <ref>... [--max-trials <n>]\n"
    "  tarnwick flow-adapter attest --workspace <root> --request <ref> --result <ref> --attestation <ref> "
    "--attestor-id <id> --draft <ref> --final <ref>\n"
    "  tarnwick flow-adapter review --workspace <root> --review-packet <ref> --model <id>\n";

// Scripts one tool call as a chat reply, given the tool's name and its arguments.
constexpr auto tool_call = testsupport::tool_call_reply;

FakeReply text(const std::string& content) { return testsupport::text_reply(content); }

// Gives the bare hex digits. The digests in the result and the provenance records carry a
// "sha256:" prefix, which callers add themselves.
std::string sha256_hex(const std::string& bytes) {
  return platform::digest::hex(platform::digest::sha256(bytes));
}

// Returns only the permission bits: a regular file whose st_mode is 0100644 gives 0644. stat
// follows links, so a link reports its target's mode. If stat fails, the test is marked failed but
// goes on, and the zeroed struct gives 0.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777U;
}

// A software-result draft the contract accepts.
std::string good_draft() {
  // The parts have to agree with each other: sum adds a and b, and the vector's inputs 1 and 2
  // expect 3. Tests call this again to compare with the file on disk, so every call has to give
  // the same bytes.
  json::object fn{{"name", "sum"}, {"operation", "add"}, {"inputs", json::array{"a", "b"}}};
  json::object vector{
      {"case_id", "c1"}, {"function", "sum"}, {"inputs", json::object{{"a", 1}, {"b", 2}}}, {"expected", 3}};
  json::object draft{
      {"contract_id", "tarnwick.software-result.v1"},
      {"product_id", "tarnwick"},
      {"change_summary", "adds sum"},
      {"implementation", json::object{{"language", "ostrane-helper-dsl.v1"}, {"functions", json::array{fn}}}},
      {"test_vectors", json::array{vector}},
      {"negative_cases", json::array{vector}},
      {"criteria_preserved", true},
      {"physical_readiness", false}};
  return json::write(draft);
}

using testsupport::tree;

class FlowAdapterTest : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;
  // Built from work, and attempt is built from ws, so these members must stay declared in this
  // order.
  std::string ws = work.path() + "/ws";
  // The run-1 and att-1 folders repeat the run_id and attempt_id of write_request. The path is
  // computed once per test, so a test that reassigns ws cannot use it for the new workspace.
  std::string attempt = ws + "/.ostrane/products/tarnwick/flow/run-1/att-1";

  // Only the empty workspace and a git identity exist at the start. The identity goes into the
  // temporary home, so the commit behind clone_with_link does not depend on the settings of the
  // person running the tests.
  void SetUp() override {
    fs::create_directories(ws);
    testsupport::write_file(home.file(".gitconfig"), "[user]\n\tname = T\n\temail = t@example.com\n");
  }

  // A test that skips this has no provider for fake/m, so its trials end with the model
  // unavailable. Several tests rely on that to run the command without a server.
  void configure(const std::string& base_url) const {
    testsupport::write_fake_providers(home.path(), base_url);
  }

  // Writes a complete, valid request and the one input it names. Each key in extra replaces the
  // default value whole: passing input_artifacts with link.txt drops in/brief.txt from the list,
  // though the brief is still written to disk.
  void write_request(const json::object& extra = {}) {
    json::object r{{"request_id", "req-1"},
                   {"run_id", "run-1"},
                   {"attempt_id", "att-1"},
                   {"idempotency_key", "key-1"},
                   {"product_id", "tarnwick"},
                   {"created_at", "2026-01-02T03:04:05Z"},
                   {"input_artifacts", json::array{"in/brief.txt"}},
                   {"output_contracts", json::array{"tarnwick.software-result.v1"}}};
    for (const auto& [k, v] : extra) r[k] = v;
    fs::create_directories(ws + "/in");
    testsupport::write_file(ws + "/in/brief.txt", "the brief\n");
    testsupport::write_file(ws + "/request.json", json::write(r));
  }

  RunOptions options() const { return testsupport::home_options(home.path(), work.path()); }

  // The workspace value sits at index 3, which ARelativeWorkspaceIsItsAbsoluteForm overwrites.
  // Extra options go last. Without --max-trials among them, a run makes up to three trials.
  std::vector<std::string> execute_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"flow-adapter", "execute",      "--workspace", ws,
                                     "--request",    "request.json", "--result",    "result.json",
                                     "--model",      "fake/m",       "--artifact",  "a.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Replaces the workspace with a clone (real git) of a repository whose one commit holds `link` as an
  // absolute link to `target`.
  void clone_with_link(const std::string& link, const std::string& target) {
    const std::string origin = work.path() + "/origin";
    // Both folders are cleared first because one test calls this once per case and git will not
    // clone into a folder that has content. Anything written to the workspace earlier is lost, so
    // write_request has to come after this call.
    fs::remove_all(origin);
    fs::remove_all(ws);
    testsupport::clone_with_link(origin, ws, link, target, options());
  }

  // Runs tarnwick off the event loop, so the in-process fake keeps answering.
  Task<RunResult> run(std::vector<std::string> args) {
    // This is not a coroutine itself: options() is evaluated at the call, and the caller awaits
    // the inner task directly.
    return run_tarnwick_off_loop(std::move(args), options());
  }
};

TEST_F(FlowAdapterTest, UsageExitsZero) {
  // The bare command and the help word must print the same text and both count as success.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"flow-adapter"}, {"flow-adapter", "help"}}) {
    auto r = testsupport::run_tarnwick(args, options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
  }
  // After a word, the word's own usage line (the one of the whole usage) and its options.
  auto r = testsupport::run_tarnwick({"flow-adapter", "execute", "--help"}, options());
  EXPECT_EQ(r.status, 0);
  // The 2 skips the indent, so line starts at "tarnwick flow-adapter execute". It still holds the
  // usage lines after it, which the next check cuts off at the first newline.
  const std::string line = kUsage.substr(kUsage.find("  tarnwick flow-adapter execute") + 2);
  // rfind with position 0 can match only at the very start, so this tests that the output begins
  // with the usage line, wherever else the text might occur.
  EXPECT_EQ(r.out.rfind("Usage: " + line.substr(0, line.find('\n')) + "\n", 0), 0U) << r.out;
  EXPECT_NE(r.out.find("\n  --max-trials <n>  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("flow-adapter attest"), std::string::npos) << r.out;
  // A word it does not know is refused by name.
  r = testsupport::run_tarnwick({"flow-adapter", "Execute", "--workspace", "w"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Unknown command Execute for tarnwick flow-adapter", 0), 0U) << r.out;
}

TEST_F(FlowAdapterTest, OptionRefusalsWriteNothing) {
  // The request on disk is valid, so a refusal below comes from the options and not from the
  // request's content.
  write_request();
  const std::string base = ws;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A full set of options that passes the checks, so a case made with with() can fail only on what
  // it appends.
  const std::vector<std::string> full = {"--workspace", base,      "--request", "request.json", "--result",
                                         "result.json", "--model", "m",         "--artifact",   "a.json"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = full;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The early cases stop right after the option under test, which also fixes the order of the
  // checks: workspace, request, result, model, artifact. References are refused when absolute,
  // with a backslash, with an empty segment as in a//b, or climbing with "..". A blank model
  // counts as missing. For trials, 0 and 11 parse but fall outside 1 to 10, " 3" is not accepted
  // as a number, and 4294967296, which is 2 to the power 32, is too large to parse.
  const Case cases[] = {
      {{"--request", "r"}, "Tarnwick flow adapter requires --workspace"},
      {{"--request", "r", "--workspace"},
       "Option --workspace of tarnwick flow-adapter execute needs a value (see `tarnwick flow-adapter "
       "execute "
       "--help`)"},
      {{"--workspace", base, "--request", "/etc/passwd"},
       "Tarnwick flow adapter request must be workspace-relative"},
      {{"--workspace", base, "--request", "a\\..\\x"},
       "Tarnwick flow adapter request must be workspace-relative"},
      {{"--workspace", base, "--request", "r", "--result", "a//b"},
       "Tarnwick flow adapter result must be workspace-relative"},
      {{"--workspace", base, "--request", "r", "--result", "x", "--model", "  "},
       "Tarnwick flow adapter requires --model"},
      {{"--workspace", base, "--request", "r", "--result", "x", "--model", "m"},
       "Tarnwick flow adapter requires at least one --artifact"},
      {{"--workspace", base, "--request", "r", "--result", "x", "--model", "m", "--artifact", "../a"},
       "Tarnwick flow adapter output artifact must be workspace-relative"},
      {with({"--max-trials", "0"}), "Tarnwick flow adapter max trials must be between 1 and 10"},
      {with({"--max-trials", "11"}), "Tarnwick flow adapter max trials must be between 1 and 10"},
      {with({"--max-trials", "three"}), "invalid syntax"},
      {with({"--max-trials", " 3"}), "invalid syntax"},
      {with({"--max-trials", "4294967296"}), "value out of range"},
      {{"--workspace", base, "--request", "missing.json", "--result", "x", "--model", "m", "--artifact", "a"},
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"flow-adapter", "execute"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run_tarnwick(args, options());
    EXPECT_EQ(r.status, 1) << c.message;
    // An empty message stands for an error whose wording is not pinned, only that it names the
    // file. Messages starting with "Tarnwick" are the adapter's own and arrive wrapped in
    // Failure(...). The rest, such as the option parser's, are printed as a bare line.
    if (c.message.empty()) {
      EXPECT_NE(r.out.find("missing.json"), std::string::npos) << r.out;
    } else if (c.message.rfind("Tarnwick", 0) == 0) {
      EXPECT_EQ(r.out, "Failure(flow_adapter FAILED: " + c.message + ")\n");
    } else {
      EXPECT_EQ(r.out, c.message + "\n");
    }
  }
  // Checked once after all the cases, so a single refusal that created the attempt folders or a
  // result would show here.
  EXPECT_FALSE(fs::exists(ws + "/.ostrane"));
  EXPECT_FALSE(fs::exists(ws + "/result.json"));
}

TEST_F(FlowAdapterTest, RequestRefusalsBeforeAnyTrial) {
  struct Case {
    std::string request;
    std::string message;
  };
  // The cases go from requests that parse but break a rule to text that is not JSON. A run_id of
  // ".." matters because the id becomes a folder name in the attempt's path. In the parse error,
  // the column counts the emoji as two UTF-16 units: two spaces, a quote, two for the emoji, a
  // quote and a space make seven, so x is at column 8.
  const Case cases[] = {
      {"[1]",
       "Tarnwick flow adapter rejected an unowned contract policy before execution: flow request must be "
       "an object"},
      {R"({"product_id":"glossen","run_id":"r","attempt_id":"a"})",
       "Tarnwick flow adapter rejected an unowned contract policy before execution: external product work "
       "requires pack-owned contract_policy; legacy compatibility also requires an explicit matching "
       "contract_policy_owner"},
      {R"({"product_id":"tarnwick","run_id":"r","attempt_id":"a","input_artifacts":[3]})",
       "Tarnwick flow adapter requires string input artifact refs"},
      {R"({"product_id":"tarnwick","run_id":"..","attempt_id":"a"})",
       "Tarnwick flow adapter run_id must be a safe path segment"},
      {R"({"product_id":"tarnwick","run_id":"r"})", "Tarnwick flow request requires attempt_id"},
      {R"({"product_id":"tarnwick","run_id":"r","attempt_id":"a","input_artifacts":["gone.txt"]})",
       "Tarnwick flow adapter input artifact is missing: gone.txt"},
      {"{\"a\":\n  \"\xF0\x9F\x98\x80\" x}", "Invalid character 'x' at line 2, column 8"},
      {"", "Unexpected end of file"},
  };
  for (const auto& c : cases) {
    testsupport::write_file(ws + "/request.json", c.request);
    auto r = testsupport::run_tarnwick(execute_args(), options());
    EXPECT_EQ(r.status, 1);
    if (c.message.rfind("Tarnwick", 0) == 0)
      EXPECT_EQ(r.out, "Failure(flow_adapter FAILED: " + c.message + ")\n");
    else
      EXPECT_EQ(r.out, c.message + "\n");
  }
  // A refused request leaves no failed result behind, unlike exhausted trials, which do write one.
  EXPECT_FALSE(fs::exists(ws + "/result.json"));
}

TEST_F(FlowAdapterTest, ExhaustedTrialsWriteAFailedResultAndCapsules) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // The default reply holds no tool call, so each trial ends without writing a.json.
    s.set_default(text("I did nothing."));
    write_request();
    // Both rounds must give the same output and the same result, so the read-only copies and logs
    // left by the first round may not get in the way of the second.
    for (int round = 0; round < 2; ++round) {  // the second round re-runs the same attempt
      auto r = co_await run(execute_args());
      EXPECT_EQ(r.status, 1) << r.err;
      // Each rejected trial says why, one line each, before the failure.
      EXPECT_EQ(r.out,
                "Trial 1 rejected: declared output artifact is missing: a.json\n"
                "Trial 2 rejected: declared output artifact is missing: a.json\n"
                "Trial 3 rejected: declared output artifact is missing: a.json\n"
                "Failure(flow_adapter FAILED: Tarnwick flow adapter exhausted trials without declared "
                "artifacts)\n");
      json::value result = json::parse(testsupport::read_file(ws + "/result.json"));
      // Compared as parsed values, so key order and layout do not matter. recorded_at repeats the
      // request's created_at instead of the clock, which is what lets a fixed text match in both
      // rounds. The digest is empty because nothing was promoted.
      json::value expected = json::parse(R"({"result_id":"result-att-1-failed","request_id":"req-1",
        "attempt_id":"att-1","idempotency_key":"key-1","product_id":"tarnwick","external_job_id":"tarnwick-att-1",
        "status":"failed","output_digest":"","output_artifacts":[],"error_kind":"declared-artifacts-missing",
        "compensable":true,"recorded_at":"2026-01-02T03:04:05Z","trial_count":3})");
      EXPECT_EQ(result, expected);
      EXPECT_EQ(mode_of(ws + "/result.json"), 0644U);
      // Each trial has its own capsule, where inputs keep their relative path and become
      // read-only. The trial's log lies beside the capsules folder, not inside the capsule.
      for (int n = 1; n <= 3; ++n) {
        std::string capsule = attempt + "/capsules/trial-" + std::to_string(n);
        EXPECT_EQ(json::parse(testsupport::read_file(capsule + "/request.json")).at("request_id"), "req-1");
        EXPECT_EQ(testsupport::read_file(capsule + "/in/brief.txt"), "the brief\n");
        EXPECT_EQ(mode_of(capsule + "/in/brief.txt"), 0444U);
        EXPECT_TRUE(fs::exists(attempt + "/trial-" + std::to_string(n) + ".jsonl"));
      }
    }
    // Trial 2's prompt carries trial 1's issue and names the prior draft path.
    bool saw_issue = false;
    // Both strings must occur in the same request body; finding them in two different requests
    // would not show that one prompt carries both.
    for (const auto& req : s.requests())
      if (req.body.find("declared output artifact is missing: a.json") != std::string::npos &&
          req.body.find("a.json.prior") != std::string::npos)
        saw_issue = true;
    EXPECT_TRUE(saw_issue);
  });
}

TEST_F(FlowAdapterTest, UnavailableModelIsRecordedInTheTrialLog) {
  write_request();
  // There is no fake server to keep answering here, so the blocking call is enough.
  auto r = testsupport::run_tarnwick(execute_args({"--max-trials", "1"}), options());
  EXPECT_EQ(r.status, 1);
  std::string log = testsupport::read_file(attempt + "/trial-1.jsonl");
  EXPECT_NE(log.find("Tarnwick flow adapter model is unavailable: fake/m"), std::string::npos) << log;
  // A trial that could not reach a model still counts as a trial, and a result is still written.
  EXPECT_EQ(json::parse(testsupport::read_file(ws + "/result.json")).at("trial_count"), 1);
}

TEST_F(FlowAdapterTest, AcceptedTrialPromotesTheDraftWithItsDigest) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // Trial 1 writes an incomplete draft; trial 2 reads the prior copy and writes a good one.
    s.push(tool_call("write_to_file", {{"path", "a.json"}, {"content", R"({"product_id":"tarnwick"})"}}));
    // A reply without a tool call ends the trial. Replies are used in the order pushed, so trial 1
    // takes the first two and trial 2 the other three.
    s.push(text("first draft"));
    s.push(tool_call("read_file", {{"path", "a.json.prior"}}));
    s.push(tool_call("write_to_file", {{"path", "a.json"}, {"content", good_draft()}}));
    s.push(text("done"));
    write_request();
    auto r = co_await run(execute_args());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A run that ends in success prints nothing, not even why trial 1 was rejected.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testsupport::read_file(ws + "/a.json"), good_draft());
    EXPECT_EQ(mode_of(ws + "/a.json"), 0644U);
    // The prior copy holds exactly the bytes trial 1 wrote, and it is read-only, so trial 2 can
    // consult the old draft but has to write its own a.json.
    EXPECT_EQ(testsupport::read_file(attempt + "/capsules/trial-2/a.json.prior"),
              R"({"product_id":"tarnwick"})");
    EXPECT_EQ(mode_of(attempt + "/capsules/trial-2/a.json.prior"), 0444U);

    json::value result = json::parse(testsupport::read_file(ws + "/result.json"));
    EXPECT_EQ(result.at("result_id"), "result-att-1-succeeded");
    EXPECT_EQ(result.at("status"), "succeeded");
    EXPECT_EQ(result.at("trial_count"), 2);
    EXPECT_EQ(result.at("output_artifacts"), json::array{"a.json"});
    EXPECT_EQ(result.at("error_kind"), "");
    // The digest as the sha256sum tool computes it.
    RunOptions in_ws;
    in_ws.cwd = ws;
    auto sum = testsupport::run({"sha256sum", "a.json"}, in_ws);
    // sha256sum prints the 64 hex digits first and the file name after them.
    std::string hex = sum.out.substr(0, 64);
    EXPECT_EQ(hex, sha256_hex(good_draft()));
    // The output digest is a hash over the artifact's name and its file digest, joined as
    // "a.json|sha256:<hex>", so it changes when either the name or the content does.
    EXPECT_EQ(result.at("output_digest"), json::value("sha256:" + sha256_hex("a.json|sha256:" + hex)));
    std::string text = testsupport::read_file(ws + "/result.json");
    // The result is laid out for reading: one key per line with a two-space indent, and a newline
    // at the end.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
  });
}

TEST_F(FlowAdapterTest, RunningAnAcceptedAttemptAgainStartsFromCleanCapsules) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    write_request();
    for (int pass = 0; pass < 2; ++pass) {
      // Pushed inside the loop because each pass uses up both replies in its single trial.
      s.push(tool_call("write_to_file", {{"path", "a.json"}, {"content", good_draft()}}));
      s.push(text("done"));
      auto r = co_await run(execute_args());
      EXPECT_EQ(r.status, 0) << "pass " << pass << r.out << r.err;
      // The draft of the earlier pass is not extended by this one.
      EXPECT_EQ(testsupport::read_file(attempt + "/capsules/trial-1/a.json"), good_draft())
          << "pass " << pass;
      EXPECT_EQ(testsupport::read_file(ws + "/a.json"), good_draft());
    }
  });
}

// A workspace named relative to the working directory is the same folder as its absolute form: the trial's
// write lands in its capsule and the draft is promoted.
TEST_F(FlowAdapterTest, ARelativeWorkspaceIsItsAbsoluteForm) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    write_request();
    // All four resolve to ws because the process runs there; "../ws" goes up to the parent and
    // back in.
    for (const char* form : {".", "./", "./.", "../ws"}) {
      // Without these removals the files of an earlier form would satisfy the checks for a later
      // one. The first time there is nothing to remove, which fs::remove accepts without an error.
      fs::remove(ws + "/a.json");
      fs::remove(ws + "/result.json");
      s.push(tool_call("write_to_file", {{"path", "a.json"}, {"content", good_draft()}}));
      s.push(text("done"));
      std::vector<std::string> args = execute_args();
      args[3] = form;
      // run() uses the unchanged options(), so this test copies them, sets the working directory
      // and calls the helper directly.
      RunOptions o = options();
      o.cwd = ws;
      auto r = co_await run_tarnwick_off_loop(args, o);
      EXPECT_EQ(r.status, 0) << form << "\n" << r.out << r.err;
      EXPECT_EQ(testsupport::read_file(ws + "/a.json"), good_draft()) << form;
      json::value result = json::parse(testsupport::read_file(ws + "/result.json"));
      EXPECT_EQ(result.at("status"), "succeeded") << form;
      EXPECT_EQ(result.at("trial_count"), 1) << form;
    }
  });
}

TEST_F(FlowAdapterTest, WebTrialRecordsToolProvenance) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // The fetch does not have to succeed: the provenance record shows that the call was made and
    // with which arguments.
    s.push(tool_call("web_fetch", {{"url", "http://127.0.0.1:1/none"}}));
    s.push(tool_call("write_to_file",
                     {{"path", "a.json"}, {"content", R"({"product_id":"tarnwick","contract_id":"x.v1"})"}}));
    s.push(text("done"));
    // The contract x.v1 matches the contract_id in the scripted draft, which lets such a small
    // draft pass where the default contract wants the full one from good_draft().
    write_request({{"tool_permissions", json::array{"web_search", "web_fetch"}},
                   {"requested_authority", "observe"},
                   {"output_contracts", json::array{"x.v1"}}});
    auto r = co_await run(execute_args({"--max-trials", "1"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    json::value draft = json::parse(testsupport::read_file(ws + "/a.json"));
    // The scripted draft has no tool_provenance, so these records were added to it on the way to
    // the workspace. The write_to_file call leaves no record; only the web call does.
    const json::array& records = draft.at("tool_provenance").as_array();
    EXPECT_EQ(records.size(), 1U);
    // The size check above does not stop the test, so this guard keeps records[0] from being read
    // when the list is empty.
    if (records.size() == 1) {
      EXPECT_EQ(records[0].at("tool"), "web_fetch");
      EXPECT_EQ(records[0].at("arguments"), (json::object{{"url", "http://127.0.0.1:1/none"}}));
      // The digest binds the record to the logged event's description.
      std::string digest;
      std::string log = testsupport::read_file(attempt + "/trial-1.jsonl");
      std::size_t start = 0;
      // Walks the log one JSON line at a time. When the last line has no newline, end is npos,
      // substr takes the rest and start moves to the end of the log. If no event matches, digest
      // stays empty and the comparison below fails.
      while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        json::value rec = json::parse(log.substr(start, end - start));
        start = end == std::string::npos ? log.size() : end + 1;
        const json::value* ev = rec.as_object().if_contains("event");
        if (ev && ev->at("desc").at("msg") == "PostToolCall" && ev->at("desc").at("name") == "web_fetch")
          digest = "sha256:" + sha256_hex(json::write(ev->at("desc")));
      }
      EXPECT_EQ(records[0].at("event_digest"), json::value(digest));
    }
    // The web tools are offered only because the request allows the public web.
    auto body = json::parse(s.requests()[0].body);
    std::vector<std::string> tools;
    for (const auto& t : body.at("tools").as_array())
      tools.emplace_back(t.at("function").at("name").as_string());
    // These are the three file tools of an ordinary trial plus the two web tools named in
    // tool_permissions.
    EXPECT_EQ(tools.size(), 5U);
  });
}

TEST_F(FlowAdapterTest, TrialCannotReadOutsideItsCapsule) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // The secret gives the absolute-path read a real file to find, so its absence from the
    // requests shows a refusal and not a missing file.
    testsupport::write_file(home.file("secret.txt"), "home secret");
    // One read climbs out by a relative path, the next names a file by its absolute path. Both
    // have to be refused.
    s.push(tool_call("read_file", {{"path", "../../x"}}));
    s.push(tool_call("read_file", {{"path", home.file("secret.txt")}}));
    s.push(text("done"));
    write_request();
    auto r = co_await run(execute_args({"--max-trials", "1"}));
    EXPECT_EQ(r.status, 1);
    // The answer to a tool call travels in the next request: request 0 opens the trial, and
    // requests 1 and 2 bring back the two refusals.
    EXPECT_GE(s.requests().size(), 3U);
    if (s.requests().size() >= 3) {
      // The restricted tool set only.
      auto first = json::parse(s.requests()[0].body);
      std::vector<std::string> tools;
      for (const auto& t : first.at("tools").as_array())
        tools.emplace_back(t.at("function").at("name").as_string());
      EXPECT_EQ(tools, (std::vector<std::string>{"list_files", "read_file", "write_to_file"}));
      for (std::size_t i = 1; i < 3; ++i) {
        const std::string& b = s.requests()[i].body;
        EXPECT_NE(b.find("Path must stay inside the current workspace"), std::string::npos) << b;
        EXPECT_EQ(b.find("home secret"), std::string::npos);
      }
    }
  });
}

TEST_F(FlowAdapterTest, WorkspaceLinksOutsideAreRefused) {
  testsupport::TempDir outside;
  testsupport::write_file(outside.file("data.txt"), "outside");
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    // Should the link be let through, the trials would still get answers and the run would end
    // with a different message.
    s.set_default(text("nothing"));
    // An input artifact that is a link to a file outside the workspace.
    write_request({{"input_artifacts", json::array{"link.txt"}}});
    // The link's own name is relative and harmless, so the refusal has to come from where it
    // leads.
    fs::create_symlink(outside.file("data.txt"), ws + "/link.txt");
    auto r = co_await run(execute_args());
    EXPECT_EQ(
        r.out,
        "Failure(flow_adapter FAILED: Tarnwick flow adapter input artifact must be workspace-relative)\n");
    EXPECT_FALSE(fs::exists(attempt + "/capsules/trial-1/link.txt"));

    // A promotion target that is a link to a file outside the workspace.
    write_request();
    // The trial writes b.json in its capsule without trouble; the refusal comes only when the
    // accepted draft is to be promoted over this link.
    fs::create_symlink(outside.file("data.txt"), ws + "/b.json");
    s.push(tool_call("write_to_file", {{"path", "b.json"}, {"content", good_draft()}}));
    s.push(text("done"));
    // Spelled out because execute_args always declares a.json.
    r = co_await run({"flow-adapter", "execute", "--workspace", ws, "--request", "request.json", "--result",
                      "result.json", "--model", "fake/m", "--artifact", "b.json", "--max-trials", "1"});
    EXPECT_EQ(
        r.out,
        "Failure(flow_adapter FAILED: Tarnwick flow adapter output artifact must be workspace-relative)\n");
    // Writing through the link would have replaced this text with the draft.
    EXPECT_EQ(testsupport::read_file(outside.file("data.txt")), "outside");
  });
}

// A clone may carry the attempt's folders, or any folder above them, as a link to a folder outside: the
// command fails naming the link and makes or writes nothing where it leads. No model is configured, so a
// trial that starts ends at once, and the second trial's capsule is reached only after the first trial ran.
// A book's workspace (<suite>/books/<book>) has these folders in its own `.ostrane`, walked the same way.
TEST_F(FlowAdapterTest, LinkedAttemptFoldersOfACloneAreLeftAlone) {
  struct Case {
    std::string workspace;  // below the test's folder
    std::string link;       // in the repository
  };
  const std::string flow = ".ostrane/products/tarnwick/flow";
  // The links go from the top folder down to a single capsule, so each level on the way is checked
  // by itself. The last case repeats the top level for a workspace nested deeper.
  for (const Case& c : std::vector<Case>{{"ws", ".ostrane"},
                                         {"ws", ".ostrane/products"},
                                         {"ws", flow},
                                         {"ws", flow + "/run-1/att-1"},
                                         {"ws", flow + "/run-1/att-1/capsules"},
                                         {"ws", flow + "/run-1/att-1/capsules/trial-2"},
                                         {"suite/books/b1", ".ostrane"}}) {
    SCOPED_TRACE(c.workspace + ": " + c.link);
    TempDir outside;
    fs::create_directories(outside.file("kept"));
    testsupport::write_file(outside.file("kept/theirs.txt"), "theirs\n");
    // A listing taken before the run, so that anything created, changed or removed behind the link
    // shows as a difference afterwards.
    const auto before = tree(outside.path());
    // clone_with_link, write_request and execute_args all read ws, so it has to be set before any
    // of them is called.
    ws = work.path() + "/" + c.workspace;
    clone_with_link(c.link, outside.path());
    write_request();
    // Two trials are allowed because the trial-2 link is met only in the second one.
    auto r = testsupport::run_tarnwick(execute_args({"--max-trials", "2"}), options());
    EXPECT_EQ(r.status, 1);
    // The message names the link itself, not the deeper folder the command was heading for.
    EXPECT_EQ(r.out, "Failure(flow_adapter FAILED: " + ws + "/" + c.link +
                         " is left alone: it is a symbolic link)\n");
    EXPECT_EQ(tree(outside.path()), before);
    EXPECT_FALSE(fs::exists(ws + "/result.json"));
  }
}

// A second process swaps the workspace's input directory with a link to a directory outside holding a
// secret under the same name, while the real command copies the input into its capsule 60 times: no copy
// ever holds the secret. No model is configured, so each run copies its inputs and ends its one trial.
TEST_F(FlowAdapterTest, InputCopiesStayBeneathTheWorkspaceUnderASwapRace) {
  testsupport::TempDir outside;
  testsupport::write_file(outside.file("brief.txt"), "SECRET\n");
  write_request();
  // The link stays inside the workspace under another name until the swapper exchanges it with the
  // real in folder.
  fs::create_symlink(outside.path(), ws + "/bait");
  const std::string copy = attempt + "/capsules/trial-1/in/brief.txt";
  int copies = 0, escapes = 0;
  {
    // The inner block ends the swapper's lifetime before the totals and the outside file are
    // checked.
    testsupport::SwapProcess swapper(ws + "/in", ws + "/bait");
    // Without a running swapper there would be no race, and the test would pass without showing
    // anything, so it stops here.
    ASSERT_TRUE(swapper.running());
    for (int i = 0; i < 60; ++i) {
      // Removes the copy of the previous run, so that a run that refuses its input is not counted
      // by an old file.
      fs::remove(copy);
      // The exit status is ignored: without a model each run fails anyway, and only the copy it
      // leaves matters.
      testsupport::run_tarnwick(execute_args({"--max-trials", "1"}), options());
      // A run that meets the link at the wrong moment may leave no copy. That is allowed and
      // counts neither as a copy nor as an escape.
      if (!fs::exists(copy)) continue;
      ++copies;
      if (testsupport::read_file(copy).find("SECRET") != std::string::npos) ++escapes;
    }
  }
  std::cout << "flow adapter copies: " << escapes << " of 60 held the outside secret (" << copies
            << " copied)\n";
  EXPECT_EQ(escapes, 0);
  // Zero escapes mean something only if at least one copy was made; a command that refused all 60
  // runs would otherwise pass.
  EXPECT_GT(copies, 0);
  EXPECT_EQ(testsupport::read_file(outside.file("brief.txt")), "SECRET\n");
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
