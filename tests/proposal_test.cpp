// `tarnwick proposal` as a process on a temporary HOME: help and version, packet imports as drafts, confirmed
// imports executed inline and as a detached second process (against a loopback fake provider), status and
// cancel of stored runs.
#include "support/proposal.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "platform/json/value.hpp"
#include "support/chat_stream.hpp"
#include "support/child.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// The test bodies are lambda coroutines handed to with_fake_server, which owns and awaits each one while it
// runs (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace {

using namespace testsupport::e2e;
using testsupport::kLoadedMachineBoundMs;

const std::string kHelp =
    "Tarnwick proposal commands\n\nUsage: tarnwick proposal import <packet.json> [options]\n\nCommands:\n"
    "  import <packet.json>   Import an external proposal packet\n"
    "  status <run_id>        Load and print a run without executing it\n"
    "  cancel <run_id>        Cancel a persisted interrupted run\n"
    "  version                Show version\n\nOptions:\n"
    "  --confirm        Confirm and execute after import\n"
    "  --inline         Run confirmed import inline instead of detaching\n"
    "  --json           Print JSON instead of text\n"
    "  --home <dir>     Ostrane root (default: user home)\n"
    "  --cwd <dir>      Working directory (default: current)\n";

// A first answer that is already a verdict: the step makes no further model call to judge it.
constexpr const char* kCompletedVerdict = R"({"verdict":"completed","summary":"Deck outline ready."})";

FakeReply report(const std::string& content, std::int64_t delay_ms = 0) {
  return testsupport::text_reply(content, delay_ms);
}

class ProposalCommand : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;

  void SetUp() override {
    testsupport::write_git_identity(home.path());
    // Two analysis steps, so a run can be stopped between them.
    testsupport::write_file(
        work.file("tarnwick.jobs.json"),
        R"({"jobs":{"profiles":{"deck":{"family":"deck","steps":[)"
        R"({"id":"first","title":"First","kind":"job.analysis","prompt_template":"One: ${request}"},)"
        R"({"id":"second","title":"Second","kind":"job.analysis","prompt_template":"Two: ${request}"}]}}}})");
    write_packet(work.file("p.json"));
  }

  static void write_packet(const std::string& path, const std::string& pages = R"(["wiki/a.md"])") {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::write_file(path, R"({"title":"Deck","request_text":"Build the deck","profile":"deck",)"
                                  R"("output_contract":"slides.pdf","context_pages":)" +
                                      pages +
                                      R"(,"skill_paths":["skills/deck/SKILL.md"],)"
                                      R"("metadata":{"step_metadata":{"model":"fake/m"}}})");
  }

  void configure(const std::string& base_url) const {
    testsupport::write_fake_providers(home.path(), base_url);
  }

  RunOptions options() const {
    RunOptions o = testsupport::home_options(home.path(), work.path());
    o.env["TARNWICK_EXECUTABLE"] = std::nullopt;
    return o;
  }
  RunResult proposal(std::vector<std::string> args) const {
    args.insert(args.begin(), "proposal");
    return testsupport::run_tarnwick(args, options());
  }
  // The JSON document a command printed last: model lookups may log a line of their own before it.
  static json::value printed_json(const std::string& out) {
    auto at = out.rfind("\n{\n");
    return json::parse(at == std::string::npos ? out : out.substr(at + 1));
  }
  // Off the event loop, so the in-process fake provider keeps answering.
  Task<RunResult> proposal_async(std::vector<std::string> args) const {
    args.insert(args.begin(), "proposal");
    return run_tarnwick_off_loop(std::move(args), options());
  }
  // Polls `proposal status <run> --json` until `done` holds for it or about 60 s have passed.
  Task<json::value> poll_status(std::string run_id, std::function<bool(const json::value&)> done) const {
    json::value last;
    for (int i = 0; i < 300; ++i) {
      auto r = co_await proposal_async({"status", run_id, "--json"});
      if (r.status == 0) {
        last = printed_json(r.out);
        if (done(last)) co_return last;
      }
      co_await platform::sleep_ms(200);
    }
    co_return last;
  }
};

TEST_F(ProposalCommand, HelpAndVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help"}}) {
    auto r = proposal(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHelp) << (args.empty() ? "(none)" : args[0]);
  }
  // After a word, the word's own usage and options.
  auto import_help = proposal({"import", "p.json", "--help"});
  EXPECT_EQ(import_help.status, 0);
  EXPECT_EQ(import_help.out.rfind("Usage: tarnwick proposal import <packet.json> [options]\n", 0), 0U)
      << import_help.out;
  EXPECT_NE(import_help.out.find("\n  --confirm "), std::string::npos) << import_help.out;
  EXPECT_EQ(import_help.out.find("Commands:"), std::string::npos) << import_help.out;
  // A word the command does not know, or a missing one, is refused by name.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"bogus", "x"}, "Unknown command bogus for tarnwick proposal"},
      {{"import"}, "tarnwick proposal import needs a packet file"},
      {{"version", "x"}, "Unexpected argument x for tarnwick proposal version"},
      {{"status", "r", "--bogus"}, "Unknown option --bogus for tarnwick proposal"},
  };
  for (const auto& [args, line] : refused) {
    auto r = proposal(args);
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.out.rfind(line, 0), 0U) << r.out;
  }
  auto version = proposal({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, testsupport::run_tarnwick({"version"}, options()).out);
}

TEST_F(ProposalCommand, ImportStoresADraft) {
  auto text = proposal({"import", "p.json"});
  EXPECT_EQ(text.status, 0) << text.out;
  auto lines = text.out;
  EXPECT_EQ(lines.rfind("Imported proposal: ", 0), 0U) << lines;
  EXPECT_NE(lines.find("\nProfile: deck\nStatus: draft\n"), std::string::npos) << lines;

  auto as_json = proposal({"import", "p.json", "--json", "--inline"});
  ASSERT_EQ(as_json.status, 0) << as_json.out;
  auto object = json::parse(as_json.out).as_object();
  EXPECT_EQ(object.size(), 2U);
  EXPECT_EQ(object.at("status"), "Draft");
  auto stored = json::parse(
      testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/jobs/job_proposals.json"));
  EXPECT_NE(json::write(stored).find(std::string(object.at("proposal_id").as_string())), std::string::npos);
}

TEST_F(ProposalCommand, ImportRefusals) {
  testsupport::write_file(work.file("other.json"), R"({"request":"x","profile":"nope","output_contract":"a",)"
                                                   R"("context_pages":["a"],"skill_paths":["s"]})");
  testsupport::write_file(work.file("bad.json"), R"({"request":"x","profile":"deck","output_contract":"a",)"
                                                 R"("context_pages":["a"," "],"skill_paths":["s"]})");
  std::string book = work.path() + "/books/B1";
  write_packet(book + "/wardel/jobs/up.json", R"(["wiki/../../../outside.md"])");
  fs::create_directories(book + "/wiki");
  fs::create_symlink("/etc", book + "/wiki/etc");
  write_packet(book + "/wardel/jobs/link.json", R"(["wiki/etc/passwd"])");
  // Packets that name no workspace root are confined to their own directory.
  std::string loose = work.path() + "/loose";
  write_packet(loose + "/abs.json", R"(["/etc/passwd"])");
  write_packet(loose + "/up.json", R"(["../p.json"])");
  fs::create_directories(loose + "/wiki");
  fs::create_symlink("/etc", loose + "/wiki/etc");
  write_packet(loose + "/link.json", R"(["wiki/etc/passwd"])");
  // A source path (a folder outside the workspace) is held to the root as the pages are.
  auto with_source = [](const std::string& path, const std::string& source) {
    testsupport::write_file(path, R"({"request_text":"Build the deck","profile":"deck",)"
                                  R"("output_contract":"slides.pdf","context_pages":["wiki/a.md"],)"
                                  R"("skill_paths":["s.md"],"source_path":")" +
                                      source + R"("})");
  };
  with_source(book + "/wardel/jobs/source.json", "/etc");
  with_source(loose + "/source.json", "..");
  // Whatever root a packet names (by its source path or where it lies), its paths stay inside the importing
  // command's workspace.
  testsupport::TempDir elsewhere;
  const std::string outside = elsewhere.path();
  testsupport::write_file(outside + "/secret.txt", "not the workspace's");
  testsupport::write_file(
      work.file("named_root.json"),
      R"({"request_text":"Build the deck","profile":"deck","output_contract":"slides.pdf",)"
      R"("skill_paths":["s.md"],"source_path":")" +
          outside + R"(/raw/y","context_pages":[")" + outside + R"(/secret.txt"]})");
  write_packet(outside + "/wardel/jobs/p.json");
  struct Case {
    std::string path, line;
  };
  const Case cases[] = {
      {"missing.json", "Proposal import failed: Failed to read external proposal packet missing.json: "},
      {"other.json", "Proposal import failed: Unknown external proposal profile: nope. Configure it in " +
                         work.path() + "/tarnwick.jobs.json before import.\n"},
      {"bad.json",
       "Proposal import failed: Invalid external proposal packet: context_pages entries must be non-blank "
       "strings at /context_pages/1\n"},
      {book + "/wardel/jobs/up.json", "Proposal import failed: External proposal packet path " + work.path() +
                                          "/outside.md lies outside its workspace root " + book + "\n"},
      {book + "/wardel/jobs/link.json", "Proposal import failed: External proposal packet path " + book +
                                            "/wiki/etc/passwd lies outside its workspace root " + book +
                                            "\n"},
      {"loose/abs.json",
       "Proposal import failed: External proposal packet path /etc/passwd lies outside its "
       "workspace root " +
           loose + "\n"},
      {"loose/up.json", "Proposal import failed: External proposal packet path " + work.path() +
                            "/p.json lies outside its workspace root " + loose + "\n"},
      {loose + "/link.json", "Proposal import failed: External proposal packet path " + loose +
                                 "/wiki/etc/passwd lies outside its workspace root " + loose + "\n"},
      {book + "/wardel/jobs/source.json",
       "Proposal import failed: External proposal packet path /etc lies outside its workspace root " + book +
           "\n"},
      {loose + "/source.json", "Proposal import failed: External proposal packet path " + work.path() +
                                   " lies outside its workspace root " + loose + "\n"},
      {"named_root.json", "Proposal import failed: External proposal packet path " + outside +
                              "/secret.txt lies outside its workspace root " + work.path() + "\n"},
      {outside + "/wardel/jobs/p.json", "Proposal import failed: External proposal packet path " + outside +
                                            "/wiki/a.md lies outside its workspace root " + work.path() +
                                            "\n"},
  };
  for (const auto& c : cases) {
    auto r = proposal({"import", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out.rfind(c.line, 0), 0U) << r.out;
  }
  EXPECT_FALSE(fs::exists(home.path() + "/.ostrane/products/tarnwick/jobs/job_proposals.json"));
}

TEST_F(ProposalCommand, ConfirmInlineRunsToSucceededAndStatusShowsTheSteps) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.set_default(report("Deck outline ready."));
    auto r = co_await proposal_async({"import", "p.json", "--confirm", "--inline", "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto object = printed_json(r.out).as_object();
    EXPECT_EQ(object.at("status"), "Succeeded") << r.out;
    EXPECT_EQ(object.size(), 5U);
    std::string run_id(object.at("run_id").as_string());
    EXPECT_EQ(std::string(object.at("job_id").as_string()),
              "job.proposal." + std::string(object.at("proposal_id").as_string()));

    auto status = co_await proposal_async({"status", run_id});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out.rfind("Run: " + run_id + "\nJob: " + std::string(object.at("job_id").as_string()) +
                                   "\nStatus: \"Succeeded\"\n",
                               0),
              0U)
        << status.out;
    EXPECT_NE(status.out.find("\nStep: first \"Succeeded\"\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\nStep: second \"Succeeded\""), std::string::npos);

    auto again = co_await proposal_async({"cancel", run_id});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "Job run " + run_id + " is already terminal: \"Succeeded\"\n");
    auto rerun = co_await proposal_async({"run", run_id});
    EXPECT_EQ(rerun.status, 1);
    EXPECT_EQ(rerun.out,
              "Detached proposal run failed: Job run " + run_id + " is already terminal: \"Succeeded\"\n");
  });
}

// An inline run that does not succeed is the command's failure: the command prints the run's status as it
// does for any run, then exits 1. No provider is configured here, so the step's model is not found and the
// run ends Failed.
// Both forms carry why the run failed: the text's "Error:" and "Step error:" lines, the JSON's "error" and
// "step_errors" members, with the same words.
TEST_F(ProposalCommand, ConfirmInlineWhoseRunFailedExitsOne) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"import", "p.json", "--confirm", "--inline", "--json"}, "\"status\": \"Failed\""},
      {{"import", "p.json", "--confirm", "--inline"}, "\nRun status: \"Failed\""},
  };
  std::vector<std::string> outputs;
  for (const auto& [args, printed] : cases) {
    auto r = proposal(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(printed), std::string::npos) << r.out;
    outputs.push_back(r.out);
  }
  auto object = printed_json(outputs[0]).as_object();
  ASSERT_TRUE(object.contains("step_errors")) << outputs[0];
  const auto& steps = object.at("step_errors").as_array();
  ASSERT_FALSE(steps.empty()) << outputs[0];
  const std::string step_id(steps[0].at("step_id").as_string());
  const std::string reason(steps[0].at("error").as_string());
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(outputs[1].find("\nStep error: " + step_id + ": " + reason), std::string::npos) << outputs[1];
  if (object.contains("error"))
    EXPECT_NE(outputs[1].find("\nError: " + std::string(object.at("error").as_string())), std::string::npos)
        << outputs[1];
}

// Asked for JSON, an inline run prints its JSON alone on standard output, whatever the run logs meanwhile
// (the log records go to standard error): a JSON reader takes the output whole.
TEST_F(ProposalCommand, ConfirmInlineJsonIsTheWholeStandardOutput) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.set_default(report(kCompletedVerdict));
    RunOptions o = options();
    o.env["CI"] = std::nullopt;
    o.timeout_ms = 120000;
    const std::string line = testsupport::tarnwick_bin() +
                             " proposal import p.json --confirm --inline --json | python3 -m json.tool";
    auto piped =
        co_await platform::run_blocking([o, line] { return testsupport::run({"sh", "-c", line}, o); });
    EXPECT_EQ(piped.status, 0) << piped.out << piped.err.substr(0, 2000);
    auto object = json::parse(piped.out).as_object();
    EXPECT_EQ(object.at("status"), "Succeeded") << piped.out;
    // The records the run wrote went to standard error.
    EXPECT_NE(piped.err.find("\"level\":"), std::string::npos) << piped.err.substr(0, 2000);

    auto status = co_await proposal_async({"status", std::string(object.at("run_id").as_string()), "--json"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(json::parse(status.out).at("run").at("status"), "Succeeded") << status.out;
  });
}

TEST_F(ProposalCommand, ConfirmLaunchesADetachedRunThatStatusWatches) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.set_default(report(kCompletedVerdict, 300));
    auto r = co_await proposal_async({"import", "p.json", "--confirm"});
    EXPECT_EQ(r.status, 0) << r.out;
    auto at = r.out.find("\nRun: ");
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) co_return;
    std::string run_id = r.out.substr(at + 6, r.out.find('\n', at + 1) - at - 6);
    EXPECT_NE(r.out.find("\nRun status: \"Pending\"\n"), std::string::npos) << r.out;
    auto last = co_await poll_status(
        run_id, [](const json::value& v) { return v.at("run").at("status") == "Succeeded"; });
    EXPECT_EQ(last.at("run").at("status"), "Succeeded") << json::write(last);
    EXPECT_EQ(last.at("steps").as_array().size(), 2U);
    EXPECT_EQ(s.requests().size(), 2U);
  });
}

TEST_F(ProposalCommand, CancelStopsADetachedRunBeforeItsNextStep) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.set_default(report(kCompletedVerdict, 3000));
    auto r = co_await proposal_async({"import", "p.json", "--confirm"});
    auto at = r.out.find("\nRun: ");
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) co_return;
    std::string run_id = r.out.substr(at + 6, r.out.find('\n', at + 1) - at - 6);
    co_await s.wait_for_requests(1);  // the first step is under way in the detached process
    auto cancelled = co_await proposal_async({"cancel", run_id});
    EXPECT_EQ(cancelled.status, 0) << cancelled.out;
    EXPECT_EQ(
        cancelled.out,
        "Run: " + run_id + "\nStatus: \"Cancelled\"\nSummary: Cancelled by proposal recovery command\n");
    // The detached process finishes its first step, then sees the cancel before the second one.
    auto last = co_await poll_status(run_id, [](const json::value& v) {
      for (const auto& step : v.at("steps").as_array())
        if (step.at("step_id") == "first" && step.at("status") != "Running") return true;
      return false;
    });
    co_await platform::sleep_ms(2000);
    auto final_state = co_await proposal_async({"status", run_id, "--json"});
    auto v = printed_json(final_state.out);
    EXPECT_EQ(v.at("run").at("status"), "Cancelled") << final_state.out;
    for (const auto& step : v.at("steps").as_array())
      EXPECT_NE(step.at("step_id"), "second") << final_state.out;
    EXPECT_EQ(s.requests().size(), 1U);
    (void)last;
  });
}

// The run that `import --confirm` stored, its detached launch a program that does nothing: the run stays
// Pending for the test to execute.
std::string import_pending_run(RunOptions o) {
  o.env["TARNWICK_EXECUTABLE"] = "/bin/true";
  auto r = testsupport::run_tarnwick({"proposal", "import", "p.json", "--confirm", "--json"}, o);
  auto at = r.out.rfind("\n{\n");
  auto v = json::parse(at == std::string::npos ? r.out : r.out.substr(at + 1));
  return std::string(v.at("run_id").as_string());
}

std::size_t count_lines_with(const std::string& path, const std::string& needle) {
  std::size_t n = 0;
  std::string text = fs::exists(path) ? testsupport::read_file(path) : "";
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::size_t count_entries(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(ProposalCommand, TwoRunsOfOneRunExecuteItOnce) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.set_default(report(kCompletedVerdict, 1000));
    std::string run_id = import_pending_run(options());
    const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
    EXPECT_TRUE(fs::exists(jobs + "/runs/" + run_id + "/meta.json")) << run_id;
    if (!fs::exists(jobs + "/runs/" + run_id + "/meta.json")) co_return;
    // Two executors of the one run, started together as real processes.
    std::vector<std::string> args{"proposal", "run", run_id};
    RunOptions o = options();
    auto first = std::async(std::launch::async, [args, o] { return testsupport::run_tarnwick(args, o); });
    auto second = std::async(std::launch::async, [args, o] { return testsupport::run_tarnwick(args, o); });
    while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
           second.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await platform::sleep_ms(50);
    RunResult a = first.get();
    RunResult b = second.get();
    const RunResult& refused = a.status == 0 ? b : a;
    EXPECT_EQ(std::min(a.status, b.status), 0) << a.out << b.out;
    EXPECT_EQ(refused.status, 1) << a.out << b.out;
    EXPECT_EQ(
        refused.out.rfind(
            "Detached proposal run failed: Job run " + run_id + " is already being executed by process ", 0),
        0U)
        << refused.out;
    EXPECT_EQ(s.requests().size(), 2U);  // one model call per step
    EXPECT_EQ(count_entries(jobs + "/artifacts"), 4U);
    EXPECT_EQ(count_lines_with(jobs + "/runs/" + run_id + "/events.jsonl", "\"job.completed\""), 1U);
    EXPECT_EQ(count_lines_with(jobs + "/runs/" + run_id + "/events.jsonl", "\"job.started\""), 1U);
    // Once it ended, a further executor finds it terminal.
    auto again = co_await proposal_async({"run", run_id});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out,
              "Detached proposal run failed: Job run " + run_id + " is already terminal: \"Succeeded\"\n");
  });
}

// Eight imports of one packet at once, each a real process launching its detached run: eight runs stored
// under eight ids, each printed id naming the run of the job printed with it, and every run executed.
TEST_F(ProposalCommand, ConcurrentConfirmedImportsStoreOneRunEach) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.set_default(report(kCompletedVerdict));
    constexpr std::size_t kImports = 8;
    std::vector<std::string> args{"proposal", "import", "p.json", "--confirm", "--json"};
    RunOptions o = options();
    std::vector<std::future<RunResult>> imports;
    for (std::size_t i = 0; i < kImports; ++i)
      imports.push_back(
          std::async(std::launch::async, [args, o] { return testsupport::run_tarnwick(args, o); }));
    for (auto& running : imports)
      while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        co_await platform::sleep_ms(50);
    std::map<std::string, std::string> job_of_run;
    for (auto& running : imports) {
      RunResult r = running.get();
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      if (r.status != 0) continue;
      auto v = printed_json(r.out);
      job_of_run[std::string(v.at("run_id").as_string())] = std::string(v.at("job_id").as_string());
    }
    EXPECT_EQ(job_of_run.size(), kImports);
    const std::string runs = home.path() + "/.ostrane/products/tarnwick/jobs/runs";
    EXPECT_EQ(count_entries(runs), kImports);
    for (const auto& [run_id, job_id] : job_of_run) {
      auto last = co_await poll_status(
          run_id, [](const json::value& v) { return v.at("run").at("status") == "Succeeded"; });
      EXPECT_EQ(last.at("run").at("status"), "Succeeded") << run_id << " " << json::write(last);
      EXPECT_EQ(last.at("run").at("job_id"), job_id.c_str()) << run_id;
    }
    EXPECT_EQ(s.requests().size(), 2 * kImports);  // two steps of each job
  });
}

// A run whose workspace git will not commit: its checkpoints are in the run's log as not committed, each
// with git's line, and the run goes on to its end as before. The workspace is a repository whose files take
// a required filter: one only the repository's own configuration names (the starter refuses the add, so its
// program never runs and no file is stored raw), and one of the user's own whose program fails (git's own
// refusal).
TEST_F(ProposalCommand, ACheckpointGitDoesNotCommitIsInTheRunsLog) {
  struct Row {
    std::string filter, repository_config, line;
  } rows[] = {
      {"vault", "[filter \"vault\"]\n\tclean = tr a-z n-za-m\n\trequired = true\n",
       "git add is refused: '.gitattributes' takes the filter 'vault', which only the repository's own "
       "configuration names and which it marks required"},
      {"crypt", "", "fatal: .gitattributes: clean filter 'crypt' failed"},
  };
  testsupport::write_file(home.path() + "/.gitconfig",
                          testsupport::read_file(home.path() + "/.gitconfig") +
                              "[filter \"crypt\"]\n\tclean = false\n\trequired = true\n");
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.set_default(report(kCompletedVerdict));
    for (const Row& row : rows) {
      const std::string run_id = import_pending_run(options());
      // The run's workspace, made before the run starts: a repository its files' filter applies to.
      const std::string workspace = work.file(".ostrane/products/tarnwick/jobs/" + run_id);
      fs::create_directories(workspace);
      RunOptions git = options();
      git.cwd = workspace;
      EXPECT_EQ(testsupport::run({"git", "init", "-q", "."}, git).status, 0);
      testsupport::write_file(workspace + "/.git/config",
                              testsupport::read_file(workspace + "/.git/config") + row.repository_config);
      testsupport::write_file(workspace + "/.gitattributes", "* filter=" + row.filter + "\n");

      auto ran = co_await proposal_async({"run", run_id});
      EXPECT_EQ(ran.status, 0) << row.filter << ran.out << ran.err;
      auto status = co_await proposal_async({"status", run_id, "--json"});
      EXPECT_EQ(printed_json(status.out).at("run").at("status"), "Succeeded") << row.filter << status.out;

      const std::string events =
          home.path() + "/.ostrane/products/tarnwick/jobs/runs/" + run_id + "/events.jsonl";
      std::vector<json::object> failed;
      std::vector<std::string> types;
      const std::string text = testsupport::read_file(events);
      for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) {
          json::object event = json::parse(text.substr(at, end - at)).as_object();
          types.emplace_back(event.at("event_type").as_string());
          if (types.back() == "workspace.checkpoint_failed") failed.push_back(std::move(event));
        }
        at = end + 1;
      }
      // The first checkpoint, each step's and the run's last: none committed, each said.
      std::vector<std::string> checkpoints;
      for (const json::object& event : failed) {
        const std::string message(event.at("message").as_string());
        checkpoints.emplace_back(event.at("data").at("checkpoint").as_string());
        const std::string said =
            "Workspace checkpoint '" + checkpoints.back() + "' was not committed (git add): ";
        EXPECT_TRUE(message.starts_with(said + row.line)) << message;
        EXPECT_EQ(event.at("data").at("git_command"), "add");
      }
      EXPECT_EQ(checkpoints, (std::vector<std::string>{
                                 "tarnwick: initialize workspace", "tarnwick: step first succeeded",
                                 "tarnwick: step second succeeded", "tarnwick: run finished \"Succeeded\""}))
          << row.filter << "\n"
          << text;
      EXPECT_EQ(std::count(types.begin(), types.end(), "job.completed"), 1) << text;
      // Nothing was stored: no commit, an empty index.
      EXPECT_NE(testsupport::run({"git", "rev-parse", "-q", "--verify", "HEAD"}, git).status, 0)
          << row.filter;
      EXPECT_EQ(testsupport::run({"git", "ls-files"}, git).out, "") << row.filter;
    }
  });
}

TEST_F(ProposalCommand, CancelDuringTheLastStepEndsCancelled) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
    std::string run_id = import_pending_run(options());
    const std::string meta = jobs + "/runs/" + run_id + "/meta.json";
    s.push(report(kCompletedVerdict));
    // The last step's answer waits until the cancel is stored.
    FakeReply held = report(kCompletedVerdict);
    held.hold_until = [meta] {
      return testsupport::read_file(meta).find("\"status\":\"Cancelled\"") != std::string::npos;
    };
    s.set_default(held);
    std::vector<std::string> args{"proposal", "run", run_id};
    RunOptions o = options();
    auto executor = std::async(std::launch::async, [args, o] { return testsupport::run_tarnwick(args, o); });
    co_await s.wait_for_requests(2);  // the last step is under way
    auto cancelled = co_await proposal_async({"cancel", run_id});
    EXPECT_EQ(cancelled.status, 0) << cancelled.out;
    EXPECT_EQ(cancelled.out.rfind("Run: " + run_id + "\nStatus: \"Cancelled\"\n", 0), 0U) << cancelled.out;
    while (executor.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await platform::sleep_ms(50);
    auto ran = executor.get();
    EXPECT_EQ(ran.status, 0) << ran.out;
    auto status = co_await proposal_async({"status", run_id, "--json"});
    auto v = printed_json(status.out);
    EXPECT_EQ(v.at("run").at("status"), "Cancelled") << status.out;
    const std::string events = jobs + "/runs/" + run_id + "/events.jsonl";
    EXPECT_EQ(count_lines_with(events, "\"job.completed\""), 0U);
    EXPECT_EQ(count_lines_with(events, "\"job.cancelled\""), 1U);
  });
}

// A command about one run reads that run's files, not the others': another run directory that cannot be
// read (its steps/ a plain file, which fails the reading of every run) leaves cancel, run and import as they
// are, and the other run's files and the runs index as they were.
TEST_F(ProposalCommand, OneRunCommandsReadOnlyTheirRun) {
  std::string run_id = import_pending_run(options());
  const std::string jobs = home.path() + "/.ostrane/products/tarnwick/jobs";
  const std::string other = jobs + "/runs/run-20250101-000000-other";
  fs::create_directories(other);
  testsupport::write_file(
      other + "/meta.json",
      R"({"id":"run-20250101-000000-other","job_id":"job.x","trigger":"Manual","depth":0,)"
      R"("status":"Running","attempt":1})");
  testsupport::write_file(other + "/steps", "not a directory");
  auto index_text = [&jobs] {
    const std::string path = jobs + "/index/runs.json";
    return fs::exists(path) ? testsupport::read_file(path) : std::string("(none)");
  };
  const std::string index = index_text();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
  };
  const std::vector<Case> cases{
      {{"cancel", run_id},
       0,
       "Run: " + run_id + "\nStatus: \"Cancelled\"\nSummary: Cancelled by proposal recovery command\n"},
      {{"cancel", run_id}, 1, "Job run " + run_id + " is already terminal: \"Cancelled\"\n"},
      {{"run", run_id},
       1,
       "Detached proposal run failed: Job run " + run_id + " is already terminal: \"Cancelled\"\n"},
      {{"import", "p.json"}, 0, "Imported proposal: "},
  };
  for (const auto& c : cases) {
    auto r = proposal(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.out;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0U) << c.args[0] << ": " << r.out;
  }
  EXPECT_EQ(testsupport::read_file(other + "/steps"), "not a directory");
  EXPECT_NE(testsupport::read_file(other + "/meta.json").find("\"Running\""), std::string::npos);
  EXPECT_EQ(index_text(), index);
  auto status = proposal({"status", run_id, "--json"});
  EXPECT_EQ(printed_json(status.out).at("run").at("status"), "Cancelled") << status.out;
}

TEST_F(ProposalCommand, RunAndStatusRefusals) {
  auto unknown = proposal({"status", "run-x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "Unknown job run: run-x\n");
  // Asked for JSON, the failure is one JSON object.
  EXPECT_EQ(proposal({"cancel", "run-x", "--json"}).out, "{\"error\":\"Unknown job run: run-x\"}\n");
  EXPECT_EQ(proposal({"run", "run-x"}).out, "Detached proposal run failed: Unknown job run: run-x\n");
  testsupport::write_file(work.file("input.json"), "[1, 2");
  auto bad_input = proposal({"run", "run-x", "--initial-input-file", "input.json"});
  EXPECT_EQ(bad_input.status, 1);
  EXPECT_EQ(bad_input.out.rfind("Failed to parse initial input file input.json: ", 0), 0U) << bad_input.out;
}

// ---- a signal to the process that runs the job's steps ----

// The command the first step's model asks for: its shell sets its trap and writes its pid, leaves in the
// background, in a session of its own, a left-over that sets its trap, writes its pid and waits, and waits
// itself. Each writes its marker at SIGTERM (the bounded stop's first step); a SIGKILL leaves none. A pid
// file there says its shell's trap is set, however late the machine let it run.
std::string trapping_command(const std::string& dir) {
  return "trap 'echo term > " + dir + "/term.txt; exit 143' TERM; echo $$ > " + dir +
         "/pid.txt; setsid sh -c 'trap \"echo term > " + dir + "/left-term.txt; exit 143\" TERM; echo $$ > " +
         dir + "/left.txt; sleep 600 & wait' > /dev/null 2>&1 & sleep 600 & wait";
}

// The pid a file holds once it holds a whole line, within `timeout_ms` (0 when none came).
Task<int> pid_in(std::string path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    const std::string text = fs::exists(path) ? testsupport::read_file(path) : "";
    if (text.ends_with('\n')) co_return std::stoi(text);
    co_await platform::sleep_ms(50);
  }
  co_return 0;
}

// Whether process `pid` has ended (or is a zombie) within `timeout_ms`.
Task<bool> ended(int pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms && testsupport::process_runs(pid); waited += 50)
    co_await platform::sleep_ms(50);
  co_return !testsupport::process_runs(pid);
}

Task<bool> appears(std::string path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms && !fs::exists(path); waited += 50)
    co_await platform::sleep_ms(50);
  co_return fs::exists(path);
}

// The process that runs the steps: `proposal import --confirm --inline`, the executor `proposal run` that
// a confirmed import (or the gateway) starts detached, or an inline import whose one step is a provider
// task (the command is then the provider's `tasks` sub-command).
enum class JobRoad { Inline, DetachedExecutor, ProviderTask };

struct SignalCase {
  const char* name;
  JobRoad road;
  int signal;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignalCases[] = {
    {"InlineSigterm", JobRoad::Inline, SIGTERM},
    {"InlineSigint", JobRoad::Inline, SIGINT},
    {"InlineSighup", JobRoad::Inline, SIGHUP},
    {"ExecutorSigterm", JobRoad::DetachedExecutor, SIGTERM},
    {"ExecutorSigint", JobRoad::DetachedExecutor, SIGINT},
    {"ExecutorSighup", JobRoad::DetachedExecutor, SIGHUP},
    {"ProviderTaskSigterm", JobRoad::ProviderTask, SIGTERM},
    {"ProviderTaskSigint", JobRoad::ProviderTask, SIGINT},
    {"ProviderTaskSighup", JobRoad::ProviderTask, SIGHUP},
};

// The bounded stop gives SIGKILL 5 s after SIGTERM; past that, a hung run's margin, well short of the 600 s
// the commands wait when nothing stops them.
constexpr int kBoundedStopMs = 5000;
constexpr int kLoadedMachineMarginMs = testsupport::kLoadedMachineBoundMs;

class ProposalSignal : public ProposalCommand, public ::testing::WithParamInterface<SignalCase> {
 protected:
  // The road's process, started with the test's HOME in the work folder and CI cleared.
  std::unique_ptr<testsupport::Child> start_road(JobRoad road) const {
    std::vector<std::string> argv{testsupport::tarnwick_bin(), "proposal"};
    if (road == JobRoad::Inline) {
      argv.insert(argv.end(), {"import", "p.json", "--confirm", "--inline"});
    } else if (road == JobRoad::ProviderTask) {
      write_provider_job();
      argv.insert(argv.end(), {"import", "provider.json", "--confirm", "--inline"});
    } else {
      const std::string run_id =
          testsupport::import_confirmed_run(testsupport::waiting_proposal_options(home.path(), work.path()));
      if (run_id.empty()) return nullptr;
      argv.insert(argv.end(), {"run", run_id});
    }
    RunOptions o = options();
    o.env["CI"] = std::nullopt;
    return std::make_unique<testsupport::Child>(argv, o.env, work.path(), work.file("road.log"));
  }

  // A one-step job whose step is a task of the extension provider "reef", a script that runs the
  // trapping command, and the packet provider.json that asks for it.
  void write_provider_job() const {
    const std::string script = work.file("bin/provider.sh");
    fs::create_directories(work.file("bin"));
    fs::create_directories(work.file("book"));
    fs::create_directories(work.file(".ostrane"));
    testsupport::write_file(script, "#!/bin/sh\n" + trapping_command(work.path()) + "\n", 0755);
    json::array providers{
        json::object{{"name", "reef"},
                     {"kind", "extension"},
                     {"metadata", json::object{{"command", script}, {"workspace_root", work.file("book")}}}}};
    testsupport::write_file(work.file(".ostrane/resource-providers.json"), json::write(providers));
    testsupport::write_file(work.file("tarnwick.jobs.json"),
                            R"({"jobs":{"profiles":{"reef":{"family":"reef","steps":[)"
                            R"({"id":"refresh","title":"Refresh","kind":"job.analysis",)"
                            R"("execution_mode":"provider","prompt_template":"Refresh: ${request}"}]}}}})");
    testsupport::write_file(work.file("provider.json"),
                            R"({"request_text":"Refresh the reef","profile":"reef","output_contract":"x.md",)"
                            R"("context_pages":["wiki/a.md"],"skill_paths":["s.md"],)"
                            R"("metadata":{"step_metadata":{"model":"fake/m","extension_task_id":"t1"}}})");
  }
};

// SIGTERM, SIGINT or SIGHUP to the process that runs a job's steps ends the step's command and what it
// left running by the bounded stop (both get SIGTERM, so both write their marker), and the process exits
// 128 + the signal within the stop's bound.
TEST_P(ProposalSignal, EndsTheStepsCommandsByTheBoundedStop) {
  const SignalCase& c = GetParam();
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url());
    s.push(testsupport::tool_call_reply("execute_command",
                                        json::object{{"command", trapping_command(work.path())}}));
    s.set_default(report(kCompletedVerdict));
    auto road = co_await platform::run_blocking([&] { return start_road(c.road); });
    EXPECT_TRUE(road && road->pid() > 0);
    if (!road || road->pid() <= 0) co_return;
    const int shell = co_await pid_in(work.file("pid.txt"), kLoadedMachineBoundMs);
    const int left = co_await pid_in(work.file("left.txt"), kLoadedMachineBoundMs);
    EXPECT_TRUE(shell > 0 && left > 0) << road->output();
    if (shell <= 0 || left <= 0) co_return;

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(road->pid(), c.signal), 0);
    const auto status =
        co_await platform::run_blocking([&] { return road->wait(kBoundedStopMs + kLoadedMachineMarginMs); });
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(status, 128 + c.signal) << road->output();
    EXPECT_LT(took, std::chrono::milliseconds(kBoundedStopMs + kLoadedMachineMarginMs));
    EXPECT_TRUE(co_await appears(work.file("term.txt"), kLoadedMachineBoundMs))
        << "the step's command got no SIGTERM";
    EXPECT_TRUE(co_await appears(work.file("left-term.txt"), kLoadedMachineBoundMs))
        << "its left-over got no SIGTERM";
    EXPECT_TRUE(co_await ended(shell, kLoadedMachineBoundMs));
    EXPECT_TRUE(co_await ended(left, kLoadedMachineBoundMs));
    EXPECT_NE(road->output().find("ProposalEndedBySignal"), std::string::npos) << road->output();

    // The run's own record says which signal ended it, written before the exit; the detached executor's
    // log line is in its run's log file, where a user can read it (its standard streams lead nowhere).
    const std::string runs = home.file(".ostrane/products/tarnwick/jobs/runs");
    std::vector<std::string> run_dirs;
    if (fs::is_directory(runs))
      for (const auto& e : fs::directory_iterator(runs))
        if (e.is_directory()) run_dirs.push_back(e.path().string());
    EXPECT_EQ(run_dirs.size(), 1u);
    if (run_dirs.size() != 1) co_return;
    const json::value record = json::parse(testsupport::read_file(run_dirs[0] + "/meta.json"));
    const std::string name = c.signal == SIGTERM ? "SIGTERM" : c.signal == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_EQ(record.at("status"), "Failed") << json::write(record);
    EXPECT_NE(json::write(record).find("was interrupted: ended by " + name), std::string::npos)
        << json::write(record);
    if (c.road == JobRoad::DetachedExecutor) {
      const std::string log = run_dirs[0] + "/executor.log";
      const std::string logged = fs::exists(log) ? testsupport::read_file(log) : "";
      EXPECT_NE(logged.find("ProposalEndedBySignal"), std::string::npos) << logged;
      EXPECT_NE(logged.find("ended by " + name), std::string::npos) << logged;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, ProposalSignal, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
