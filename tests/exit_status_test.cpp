// Exit statuses a script can branch on, one table over the built executable in a temporary HOME with no
// model configured: a command that could not do its work ends with status 1 after saying why, a help or
// version that was asked for ends with status 0.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/loop/async.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto cut = t.rfind('\n');
  return cut == std::string::npos ? t : t.substr(cut + 1);
}

TEST(ExitStatus, EachCommandsStatusSaysWhetherItsWorkWasDone) {
  testsupport::TempDir home, work;
  testsupport::write_file(work.file("prompt.txt"), "hi");
  // A dossier whose one source has no stored copy in the book: rejected.
  fs::create_directories(work.file("book"));
  testsupport::write_file(
      work.file("dossier.json"),
      R"({"contract_id":"ostrane.evidence-dossier.v1","task_id":"t-1","question":"Why?",)"
      R"("policy":{"minimum_sources":1,"minimum_primary_sources":1,"minimum_evidence_per_claim":1,)"
      R"("require_open_questions":false},"sources":[{"source_id":"s1","locator":"https://a.example/",)"
      R"("authority_class":"primary","retrieved_at":"2026-01-01","artifact_ref":"gone.txt"}],)"
      R"("claims":[{"claim_id":"c1","statement":"S.","source_ids":["s1"],"confidence":"high"}],)"
      R"("open_questions":[],"output_artifacts":["report.md"]})");
  // A flow-adapter request whose trials cannot reach a model.
  fs::create_directories(work.file("ws"));
  testsupport::write_file(
      work.file("ws/request.json"),
      R"({"request_id":"req-1","run_id":"run-1","attempt_id":"att-1",)"
      R"("idempotency_key":"key-1","product_id":"tarnwick","created_at":"2026-01-02T03:04:05Z",)"
      R"("input_artifacts":[],"output_contracts":["tarnwick.software-result.v1"]})");

  // A conversation that is not saved, and one whose file holds no conversation.
  const std::string kMissing = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string kBroken = "0f0e0d0c-0b0a-4908-8706-050403020101";
  const std::string broken_file = home.file(".ostrane/products/tarnwick/conversations/" + kBroken + ".json");
  fs::create_directories(fs::path(broken_file).parent_path());
  testsupport::write_file(broken_file, "[1]");

  const std::string version = [&] {
    testsupport::RunOptions o;
    o.env["HOME"] = home.path();
    return testsupport::run_tarnwick({"version"}, o).out;
  }();
  ASSERT_FALSE(version.empty());

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;    // in standard output
    std::string last_line;  // of standard output, or of standard error when `last_on_err`; empty: not checked
    bool last_on_err = false;
    bool first = false;  // standard output starts with `out_has`
  };
  const std::string rejected =
      "Trial 1 rejected: agent trial failed: flow_adapter FAILED: Tarnwick flow adapter model is "
      "unavailable: nosuch/m; declared output artifact is missing: a.json";
  const Case cases[] = {
      {{"exec", "--model", "nosuch/m", "--prompt-file", "prompt.txt"},
       1,
       "",
       "No model available; please configure a model first."},
      {{}, 1, "", "No model available; please configure a model first."},
      // A refusal names the word or argument it refused, first.
      {{"gateway", "frobnicate"}, 1, "Unknown command frobnicate for tarnwick gateway", "", false, true},
      {{"gateway", "version", "extra"},
       1,
       "Unexpected argument extra for tarnwick gateway version",
       "",
       false,
       true},
      {{"frobnicate"}, 1, "Unknown command frobnicate for tarnwick ", "", false, true},
      {{"gateway", "start", "--port", "abc"},
       1,
       "Invalid port --port abc for tarnwick gateway start: expected a whole number",
       "",
       false,
       true},
      {{"proposal", "frobnicate"}, 1, "Unknown command frobnicate for tarnwick proposal", "", false, true},
      {{"proposal", "import"}, 1, "tarnwick proposal import needs a packet file", "", false, true},
      {{"proposal", "status", "r", "extra"},
       1,
       "Unexpected argument extra for tarnwick proposal status",
       "",
       false,
       true},
      {{"flow-adapter", "frobnicate"},
       1,
       "Unknown command frobnicate for tarnwick flow-adapter",
       "",
       false,
       true},
      {{"flow-adapter", "execute"},
       1,
       "Failure(flow_adapter FAILED: Tarnwick flow adapter requires --workspace)",
       "",
       false,
       true},
      {{"evidence", "frobnicate"}, 1, "Unknown command frobnicate for tarnwick evidence", "", false, true},
      {{"evidence", "validate"}, 1, "tarnwick evidence validate needs a book root", "", false, true},
      {{"onboard", "frobnicate"}, 1, "Unknown command frobnicate for tarnwick onboard", "", false, true},
      {{"onboard", "switch"}, 1, "tarnwick onboard switch needs a model", "", false, true},
      {{"onboard", "auth", "frobnicate"},
       1,
       "Unknown command frobnicate for tarnwick onboard auth",
       "",
       false,
       true},
      {{"onboard", "auth", "logout"}, 1, "tarnwick onboard auth logout needs a provider", "", false, true},
      {{"acp", "frobnicate"}, 1, "Unknown command frobnicate for tarnwick acp", "", false, true},
      {{"acp", "add"}, 1, "tarnwick acp add needs a target kind", "", false, true},
      // A conversation that is missing, or whose file is not a conversation, is named with the reason; no
      // export is written.
      {{"conversation", kMissing}, 1, "No conversation " + kMissing + ": there is no file ", "", false, true},
      {{"conversation", kMissing, "--output", "x.md"}, 1, "No conversation " + kMissing, "", false, true},
      {{"conversation", kBroken, "--output", "x.md"},
       1,
       "",
       "Conversation " + kBroken + " could not be read from " + broken_file + ": expected a JSON object"},
      {{"gateway"}, 0, "Usage: tarnwick gateway", ""},
      {{"gateway", "help"}, 0, "Usage: tarnwick gateway", ""},
      {{"gateway", "version"}, 0, version, last_line(version)},
      {{"gateway", "--version"}, 0, version, last_line(version)},
      {{"evidence", "validate", work.file("book"), work.file("dossier.json"), work.file("receipt.json")},
       1,
       "\"accepted\": false",
       "Evidence dossier rejected: source s1 artifact_ref does not exist",
       true},
      {{"flow-adapter", "execute", "--workspace", work.file("ws"), "--request", "request.json", "--result",
        "result.json", "--model", "nosuch/m", "--artifact", "a.json", "--max-trials", "2"},
       1,
       rejected + "\n" + "Trial 2 rejected: ",
       "Failure(flow_adapter FAILED: Tarnwick flow adapter exhausted trials without declared artifacts)"},
  };
  for (const auto& c : cases) {
    testsupport::RunOptions o;
    o.env["HOME"] = home.path();
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.env["CI"] = std::nullopt;
    testsupport::clear_provider_keys(o.env);
    o.cwd = work.path();
    auto r = testsupport::run_tarnwick(c.args, o);
    std::string label = "tarnwick";
    for (const auto& a : c.args) label += " " + a;
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << label << "\n" << r.out;
    if (c.first) EXPECT_EQ(r.out.rfind(c.out_has, 0), 0U) << label << "\n" << r.out;
    if (!c.last_line.empty())
      EXPECT_EQ(last_line(c.last_on_err ? r.err : r.out), c.last_line) << label << "\n" << r.out << r.err;
  }
  EXPECT_FALSE(fs::exists(work.file("x.md")));
}

// What a person reads of a failure is a sentence about it: no debug wrapper (Failure(...),
// JsonDecodeError((...))), no qualified type name, no decoder's name; the log keeps the text forms.
TEST(ExitStatus, FailuresAreToldInAPersonsWords) {
  platform::block_on([]() -> platform::Task<void> {
    testsupport::TempDir home, work;
    testsupport::FakeHttpServer provider;
    // A provider whose streamed answer holds no choices.
    provider.set_default(testsupport::FakeReply::sse(
        {"data: {\"id\":\"x\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
         "\"choices\":[]}\n\n",
         "data: [DONE]\n\n"}));
    testsupport::write_fake_providers(home.path(), provider.url() + "/v1");
    testsupport::write_file(work.file("prompt.txt"), "hi");
    testsupport::write_file(work.file("packet.json"), R"({"x":1})");
    testsupport::write_file(work.file("taken.jsonl"), "");
    struct Case {
      std::vector<std::string> args;
      std::string line;  // the last line of standard output, or of standard error when `on_err`
      bool on_err = false;
    };
    const Case cases[] = {
        {{"exec", "--prompt-file", "prompt.txt", "-m", "fake/m", "--log-file", "taken.jsonl"},
         "Log file taken.jsonl already exists"},
        {{"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"},
         "the model sent an empty answer (no choices); try again, or choose another model"},
        {{"proposal", "import", "packet.json"},
         "Proposal import failed: Invalid external proposal packet: missing "
         "request_text/request/goal/objective/title"},
        // The job definition's decode error, in the gateway client's JSON failure.
        {{"gateway", "job-create", "--url", "http://127.0.0.1:9", "--definition-json",
          R"({"id":"j","name":"n","enabled":"yes"})"},
         R"({"error":"Invalid job definition JSON: expected true or false at /enabled"})"},
    };
    for (const auto& c : cases) {
      testsupport::RunOptions o = testsupport::home_options(home.path(), work.path());
      auto r = co_await platform::run_blocking([&] { return testsupport::run_tarnwick(c.args, o); });
      EXPECT_EQ(r.status, 1) << c.line << "\n" << r.out << r.err;
      const std::string& text = c.on_err ? r.err : r.out;
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
      if (!c.on_err) EXPECT_EQ(last_line(text), c.line) << text;
      for (const char* debug : {"Failure(", "JsonDecodeError", "Quorbel/", "::from_json"})
        EXPECT_EQ(text.find(debug), std::string::npos) << debug << "\n" << text;
    }
    co_await provider.stop();
  }());
}

}  // namespace
