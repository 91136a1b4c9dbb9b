// `tarnwick exec` and the conversation commands, run as a process in a temporary HOME against a loopback
// fake OpenAI-compatible provider configured in providers.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "support/chat_stream.hpp"
#include "support/e2e_names.hpp"
#include "support/fake_http.hpp"
#include "support/provider_env.hpp"
#include "support/raw_socket.hpp"
#include "support/run.hpp"

namespace {

using namespace testsupport::e2e;
using testsupport::chat_chunk;

FakeReply write_file_call(const std::string& path, const std::string& content) {
  return testsupport::tool_call_reply("write_to_file", json::object{{"path", path}, {"content", content}});
}

FakeReply text(const std::string& content) { return testsupport::text_reply(content); }

class ExecTest : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::TempDir work;

  void configure(const std::string& base_url) const {
    testsupport::write_fake_providers(home.path(), base_url);
  }

  RunOptions options() const { return testsupport::home_options(home.path(), work.path()); }

  // Runs tarnwick off the event loop, so the in-process fake keeps answering.
  Task<RunResult> run(std::vector<std::string> args) {
    return run_tarnwick_off_loop(std::move(args), options());
  }

  std::vector<std::string> conversation_files() const {
    std::vector<std::string> out;
    std::string dir = home.path() + "/.ostrane/products/tarnwick/conversations";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().stem().string());
    return out;
  }
};

TEST_F(ExecTest, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, "--prompt-file is required"},
      {{"--model", "x"}, "--prompt-file is required"},
      {{"--prompt-file", "p"}, "--model is required"},
      {{"--prompt-file", "-"}, "--prompt-file requires a file path, got '-'"},
      {{"--model", "a", "extra"}, "Unexpected argument extra for tarnwick exec (see `tarnwick exec --help`)"},
      {{"--bogus", "v", "--model", "a"},
       "Unknown option --bogus for tarnwick exec (see `tarnwick exec --help`)"},
      {{"-m", "a", "--model", "b"}, "--prompt-file is required"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"exec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run_tarnwick(args, options());
    EXPECT_EQ(r.status, 1) << c.line;
    EXPECT_EQ(r.out, c.line + "\n");
  }
}

TEST_F(ExecTest, NoModelPrintsTheStartLineThenTheNoModelLineAndExitsOne) {
  testsupport::write_file(work.file("prompt.txt"), "hi");
  auto r = testsupport::run_tarnwick({"exec", "--prompt-file", "prompt.txt", "-m", "fake/m"}, options());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Executing prompt from prompt.txt with model fake/m\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("No model available; please configure a model first.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(work.file("logs.jsonl")));
}

TEST_F(ExecTest, RunsATurnThatWritesAFileThenTheConversationCommandsShowIt) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    testsupport::write_file(work.file("prompt.txt"), "Please write hello.txt");
    s.push(write_file_call("hello.txt", "Hello from the agent"));
    s.push(text("I wrote hello.txt."));

    auto r = co_await run({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Executing prompt from prompt.txt with model fake/m");
    EXPECT_EQ(testsupport::read_file(work.file("hello.txt")), "Hello from the agent");
    EXPECT_EQ(s.requests().size(), 2u);
    if (s.requests().size() >= 1) {
      auto body = json::parse(s.requests()[0].body);
      EXPECT_EQ(body.at("model"), "m");
      std::vector<std::string> tools;
      for (const auto& t : body.at("tools").as_array())
        tools.emplace_back(t.at("function").at("name").as_string());
      EXPECT_EQ(tools, (std::vector<std::string>{"execute_command", "list_files", "read_file", "todo",
                                                 "search_files", "unlimited_ocr", "write_to_file"}));
    }

    // The log file holds the run's records: the events of the turn in order, deltas left out.
    std::vector<std::string> kinds;
    std::istringstream log(testsupport::read_file(work.file("logs.jsonl")));
    for (std::string line; std::getline(log, line);) {
      auto rec = json::parse(line).as_object();
      EXPECT_EQ(rec.at("tag"), "tarnwick_exec");
      if (rec.at("msg") == "Received event")
        kinds.emplace_back(rec.at("event").at("desc").at("msg").as_string());
    }
    std::vector<std::string> turn(std::find(kinds.begin(), kinds.end(), "PreConversation"), kinds.end());
    EXPECT_EQ(turn,
              (std::vector<std::string>{"PreConversation", "UserMessage", "TokenCounted", "ContextPruned",
                                        "AssistantMessage", "PreToolCall", "PostToolCall", "TokenCounted",
                                        "ContextPruned", "AssistantMessage", "PostConversation"}));
    EXPECT_EQ(kinds.front(), "ModelLoaded");

    // A second run without --log-file finds the log file and refuses.
    auto again = co_await run({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("Log file logs.jsonl already exists"), std::string::npos) << again.out;
    EXPECT_EQ(s.requests().size(), 2u);

    auto ids = conversation_files();
    EXPECT_EQ(ids.size(), 1u);
    if (ids.empty()) co_return;
    const std::string id = ids[0];

    auto listed = co_await run({"conversations"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(
        listed.out.rfind("1. " + id + "\n    Name: New Conversation\n    Messages: 5\n    Created: ", 0), 0u)
        << listed.out;

    auto shown = co_await run({"conversation", id});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out.rfind("Name: New Conversation\n", 0), 0u) << shown.out;
    EXPECT_NE(shown.out.find("Please write hello.txt"), std::string::npos);
    EXPECT_NE(shown.out.find("\nUpdated: "), std::string::npos);

    auto exported = co_await run({"conversation", id, "--output", "out.md"});
    EXPECT_EQ(exported.status, 0) << exported.out;
    EXPECT_EQ(exported.out, "");
    const std::string md = testsupport::read_file(work.file("out.md"));
    EXPECT_NE(md.find("I wrote hello.txt."), std::string::npos);
    struct stat st{};
    EXPECT_EQ(::stat(work.file("out.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto refused = co_await run({"conversation", id, "--output", "out.txt"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(
        refused.out,
        "Cannot export conversation to 'out.txt': only Markdown files (ending in \".md\") can be written\n");
    EXPECT_FALSE(std::filesystem::exists(work.file("out.txt")));
  });
}

// write_to_file appends text only to text: a file whose bytes are not UTF-8 is left as it is, and the tool's
// answer to the model names the file and the byte. The test body is a lambda coroutine handed to
// with_fake_server, which owns and awaits it while it runs (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)
TEST_F(ExecTest, WriteToFileNamesTheFileItDoesNotAppendToBecauseItIsNotUtf8) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    testsupport::write_file(work.file("prompt.txt"), "Please add a line to latin.txt");
    const std::string latin = "caf\xE9\n";
    testsupport::write_file(work.file("latin.txt"), latin);
    s.push(write_file_call("latin.txt", "more"));
    s.push(text("I could not."));
    auto r = co_await run({"exec", "--model", "fake/m", "--prompt-file", "prompt.txt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(testsupport::read_file(work.file("latin.txt")), latin);
    EXPECT_EQ(s.requests().size(), 2u);
    if (s.requests().size() < 2) co_return;
    const std::string answer = "Failed to read existing file: " + work.file("latin.txt") +
                               " is not valid UTF-8 (Invalid UTF-8 sequence at byte 3); nothing was appended";
    EXPECT_NE(s.requests()[1].body.find(answer), std::string::npos) << s.requests()[1].body;
  });
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines,cppcoreguidelines-avoid-reference-coroutine-parameters)

TEST_F(ExecTest, AFailedTurnIsLoggedAndExitsOne) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    testsupport::write_file(work.file("prompt.txt"), "hi");
    s.set_default(FakeReply::text(400, R"({"error":{"message":"bad request"}})"));
    auto r = co_await run(
        {"exec", "--model", "fake/m", "--prompt-file", "prompt.txt", "--log-file", "run/log.jsonl"});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string log = testsupport::read_file(work.file("run/log.jsonl"));
    EXPECT_NE(log.find("\"msg\":\"ExecFailed\""), std::string::npos) << log;
  });
}

// A provider that answers 500 saying keep-alive and refuses a further request on that connection (400): the
// transport asked to close, so each retry goes over a new connection and the call makes six attempts, as
// against a server that closes. The retry waits are real (1 + 2 + 4 + 8 + 16 s).
TEST_F(ExecTest, AKeptAlive500IsRetriedSixTimesOnNewConnections) {
  std::atomic<int> requests{0};
  std::atomic<int> refused{0};
  testsupport::RawServer raw(testsupport::kept_alive_500_answer(requests, refused));
  configure(raw.url() + "/v1");
  testsupport::write_file(work.file("prompt.txt"), "hi");
  RunOptions o = options();
  o.timeout_ms = 31000 + testsupport::kLoadedMachineBoundMs;  // 31 s of retry waits and a hung run's margin
  auto r = testsupport::run_tarnwick(
      {"exec", "--model", "fake/m", "--prompt-file", "prompt.txt", "--log-file", "run/log.jsonl"}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string log = testsupport::read_file(work.file("run/log.jsonl"));
  EXPECT_NE(log.find("\"msg\":\"ExecFailed\""), std::string::npos) << log;
  EXPECT_NE(log.find(R"("error":"HTTP 500: busy")"), std::string::npos) << log;
  EXPECT_EQ(requests, 6);
  EXPECT_EQ(raw.accepted(), 6);
  EXPECT_EQ(refused, 0);
}

// An error the provider sends inside a stream that had begun is its error: the 400 it carries ends the call
// after one attempt instead of half a minute of retries ending in a chunk decoding failure.
TEST_F(ExecTest, AnErrorInsideTheStreamIsTheProvidersError) {
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    testsupport::write_file(work.file("prompt.txt"), "hi");
    s.set_default(FakeReply::sse(
        {chat_chunk(json::object{{"content", "half"}}),
         R"(data: {"error":{"message":"context too long","type":"invalid_request_error","code":400}})"
         "\n\n"}));
    auto r = co_await run(
        {"exec", "--model", "fake/m", "--prompt-file", "prompt.txt", "--log-file", "run/log.jsonl"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string log = testsupport::read_file(work.file("run/log.jsonl"));
    EXPECT_NE(log.find("\"msg\":\"ExecFailed\""), std::string::npos) << log;
    // The provider's error, with its message and type, not a broken chunk.
    EXPECT_NE(log.find(R"x("error":"HTTP 400: context too long (invalid_request_error)")x"),
              std::string::npos)
        << log;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
              "HTTP 400: context too long (invalid_request_error)\n")
        << r.out;
    EXPECT_EQ(log.find("Missing 'id' field"), std::string::npos) << log;
    EXPECT_EQ(s.requests().size(), 1u) << "the error was retried";
  });
}

// A command that writes without end (`yes` until the call's 5 s time-out) is kept to its per-stream cap all
// the way: the whole exec process (the tool, the events, the log file, the conversation and its file, the
// next request) stays under 100 MB, measured by a small parent of its own.
TEST_F(ExecTest, YesUntilTheTimeOutStaysUnderAHundredMegabytes) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << testsupport::kMemoryBoundsNeedThePlainBuild;
  support::with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    configure(s.url() + "/v1");
    testsupport::write_file(work.file("prompt.txt"), "Run yes");
    json::object fn{{"name", "execute_command"}, {"arguments", R"({"command":"yes","timeout":5000})"}};
    json::object call{{"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", fn}};
    s.push(FakeReply::sse({chat_chunk(json::object{{"tool_calls", json::array{call}}}),
                           chat_chunk(json::object(), "tool_calls"), "data: [DONE]\n\n"}));
    s.push(text("Done."));

    const std::string probe = testsupport::test_program("peak_rss");
    RunOptions o = options();
    o.env["CI"] = std::nullopt;
    o.timeout_ms = 90000;
    const std::vector<std::string> argv{
        probe,           work.file("peak.txt"), testsupport::tarnwick_bin(), "exec", "--model", "fake/m",
        "--prompt-file", "prompt.txt"};
    auto r = co_await platform::run_blocking([argv, o] { return testsupport::run(argv, o); });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const long peak_kib = std::stol(testsupport::read_file(work.file("peak.txt")));
    RecordProperty("peak_rss_kib", std::to_string(peak_kib));
    EXPECT_LT(peak_kib, 100'000'000 / 1024) << "peak resident memory of tarnwick exec in KiB";

    // The output, far beyond the model's context, reached the next request as the cleared-output text; the
    // conversation keeps it capped, with the cut line saying how much was left out.
    EXPECT_EQ(s.requests().size(), 2u);
    if (s.requests().size() < 2) co_return;
    const std::string& body = s.requests()[1].body;
    EXPECT_LT(body.size(), 1u << 20);
    EXPECT_NE(body.find("[Cleared: tool output."), std::string::npos) << body.substr(0, 2000);
    auto ids = conversation_files();
    EXPECT_EQ(ids.size(), 1u);
    if (ids.empty()) co_return;
    const std::string saved =
        testsupport::read_file(home.path() + "/.ostrane/products/tarnwick/conversations/" + ids[0] + ".json");
    EXPECT_NE(saved.find("[output truncated after 16777216 bytes: "), std::string::npos);
  });
}

TEST(ConversationCommands, ArgumentErrorsAndAnEmptyStore) {
  testsupport::TempDir home;
  RunOptions o;
  o.env["HOME"] = home.path();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"conversation"},
       "tarnwick conversation needs a conversation id (see `tarnwick conversation --help`)"},
      {{"conversation", "a", "b"},
       "Unexpected argument b for tarnwick conversation (see `tarnwick conversation --help`)"},
      {{"conversation", "a", "--OUTPUT", "x.md"},
       "Unknown option --OUTPUT for tarnwick conversation (see `tarnwick conversation --help`)"},
      {{"conversation", "0f0e0d0c-0b0a-4908-8706-05040302010"},
       "Invalid conversation ID: '0f0e0d0c-0b0a-4908-8706-05040302010'"},
  };
  for (const auto& c : cases) {
    auto r = testsupport::run_tarnwick(c.args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.line + "\n");
  }
  auto r = testsupport::run_tarnwick({"conversations"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/.ostrane/products/tarnwick/conversations"));
  // An id without a stored conversation: the refusal naming the id.
  r = testsupport::run_tarnwick({"conversation", "0f0e0d0c-0b0a-4908-8706-050403020100"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("No conversation 0f0e0d0c-0b0a-4908-8706-050403020100: there is no file ", 0), 0U)
      << r.out;
}

}  // namespace
