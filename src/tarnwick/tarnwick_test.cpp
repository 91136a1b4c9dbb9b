// The agent host: the built-in prompt, the tool sets, creating, resuming and running agents against the
// loopback fake provider.
#include "tarnwick/tarnwick.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/persona.hpp"
#include "agent/testing.hpp"
#include "conversation/manager.hpp"
#include "platform/text/utf.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"
#include "transport/errors.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: awaited in the
// statement that calls them, or handlers the server or fake server owns while they run (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace tarnwick {
namespace {

namespace json = platform::json;
using platform::Task;
using support::with_fake_server;
using testsupport::FakeHttpServer;

// Keeps the order of tools_desc() and any duplicates, so comparing the result with a fixed list
// checks the order of registration as well as which tools are there.
std::vector<std::string> tool_names(const agent::Agent& a) {
  std::vector<std::string> out;
  for (const auto& d : a.tools_desc()) out.push_back(d.name);
  return out;
}

// Takes the names from the conversation's events instead of the agent's live tools; events of
// other kinds are skipped. A tool that was registered but not recorded, or the reverse, makes the
// two lists differ.
std::vector<std::string> tool_added_names(const agent::Agent& a) {
  std::vector<std::string> out;
  for (const auto& e : a.conversation()->events())
    if (const auto* t = e.desc().get_if<event::ToolAdded>()) out.push_back(t->tool.name);
  return out;
}

// Counts UTF-16 units straight from UTF-8 bytes, without decoding. Continuation bytes (10xxxxxx)
// add nothing, so each character is counted once, at its lead byte. The input must be valid UTF-8;
// nothing here checks it.
std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte such as 0xF0 is negative and would fail the comparison with
    // 0xF0 below.
    const auto c = static_cast<unsigned char>(s[i]);
    // A lead byte from 0xF0 up starts a four-byte character, which takes a surrogate pair in
    // UTF-16. So C3 A9 (U+00E9) adds 1, and F0 9F 98 80 (U+1F600) adds 2.
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

TEST(FailureLine, OneReadableLine) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    std::string line;
  };
  // Builds the exception_ptr directly, without a throw and a catch for each row.
  auto http = [](int code, std::string body) {
    return std::make_exception_ptr(transport::HttpError(code, std::move(body)));
  };
  // The HTTP rows go from the most structured body to the least: error.message wins over its
  // sibling fields, then a plain string in error, then the body itself. In the 400 row the \n is a
  // JSON escape, so the break appears only after decoding and must still fold, with its two
  // blanks, into one space. A blank body leaves out the colon too, and a message of 600 letters is
  // cut to 500 plus "...".
  const Case cases[] = {
      {"provider message",
       http(401,
            "{\n  \"error\": {\n    \"message\": \"Incorrect API key provided: sk-x.\",\n"
            "    \"type\": \"invalid_request_error\"\n  }\n}\n"),
       "HTTP 401: Incorrect API key provided: sk-x."},
      {"message on several lines", http(400, R"({"error":{"message":"first\n  second"}})"),
       "HTTP 400: first second"},
      {"error as text", http(403, R"({"error":"forbidden"})"), "HTTP 403: forbidden"},
      {"plain body on lines", http(502, "bad\r\ngateway\n"), "HTTP 502: bad gateway"},
      {"JSON without a message", http(500, "{\"code\": 7,\n\"x\": 1}"), "HTTP 500: {\"code\": 7, \"x\": 1}"},
      {"empty body", http(503, "  \n"), "HTTP 503"},
      {"long message", http(429, R"({"error":{"message":")" + std::string(600, 'm') + "\"}}"),
       "HTTP 429: " + std::string(500, 'm') + "..."},
      // Other errors in a person's words: no debug wrappers, no type names.
      {"failure", std::make_exception_ptr(platform::Failure("boom")), "boom"},
      {"decode error",
       std::make_exception_ptr(platform::json::DecodeError(
           "Bool::from_json: expected boolean", {platform::json::PathElement(std::string("enabled"))})),
       "expected true or false at /enabled"},
      {"named error", std::make_exception_ptr(agent::EmptyChoices()),
       "the model sent an empty answer (no choices); try again, or choose another model"},
      {"wrappers inside a line",
       std::make_exception_ptr(platform::Failure(
           "Proposal import failed: JsonDecodeError((, ExternalProposalPacket: missing request_text))")),
       "Proposal import failed: missing request_text"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_line(c.error), c.line) << c.name;
}

TEST(SystemPrompt, ThreeTextsInOrder) {
  // Each text is counted on its own, so a failure shows which one changed. The total is 11819 +
  // 5479 + 5657 = 22955, plus 2 for the two "\n" that join them.
  EXPECT_EQ(utf16_length(agent::persona_prompt()), 11819u);
  EXPECT_EQ(utf16_length(todo_guide()), 5479u);
  EXPECT_EQ(utf16_length(search_files_guide()), 5657u);
  EXPECT_EQ(utf16_length(system_prompt()), 22957u);
  // Searching backwards from position 0 can match only at 0, which makes this a test of the
  // prefix.
  EXPECT_EQ(system_prompt().rfind(
                "You are a highly skilled software developer with extensive knowledge in many\n", 0),
            0u);
  const std::string& p = system_prompt();
  // Start of the last marker found. Each search begins here, so a marker that occurs only before
  // its predecessor counts as missing.
  std::size_t at = 0;
  for (const char* marker :
       {"an expert in the DidaRor programming language", "# Common Tools", "# RULES",
        "Always read a file before editing it if you are missing content.",
        "NEVER modify `pkg.generated.drri` files directly", "# WORKFLOW",
        "3 or more distinct implementation steps", "do some analysis within <thinking></thinking>",
        "\n# todo\n", "## Purpose", "## When to Use", "## When NOT to Use", "## Important Considerations",
        "## Example Usage Scenario", "## Workflow Tips", "## Best Practice Workflow", "\n# search_files\n",
        "is NOT treated as a regular expression!"}) {
    auto found = p.find(marker, at);
    EXPECT_NE(found, std::string::npos) << marker;
    // After a miss the position stays where it was, so the remaining markers are still checked
    // from the last hit.
    if (found != std::string::npos) at = found;
  }
}

// Gives each test its own home and working directory. options() leaves NewOptions::home unset, so
// the host looks up the user's home itself; the default log test shows that this lookup ends in
// `home`.
class HostTest : public ::testing::Test {
 protected:
  support::TempHome home;
  testsupport::TempDir cwd;

  NewOptions options(FakeHttpServer& s) {
    NewOptions o;
    o.model = agent::testing::fake_model(s.url() + "/v1");
    o.cwd = cwd.path();
    o.logger = internal::pino::logger("tarnwick", internal::pino::Transport::file(cwd.file("host.log")));
    return o;
  }
};

// Creates agents without starting a turn, so no reply is queued on the server.
TEST_F(HostTest, ToolSets) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    struct Case {
      bool restricted;
      bool web_search;
      bool apply_patch;
      std::vector<std::string> tools;
    };
    // The second row gets apply_patch in place of write_to_file, and its web_search flag adds no
    // tool to the full set. The restricted rows show the opposite: supports_apply_patch changes
    // nothing there, while web_search adds two tools.
    const std::vector<Case> cases = {
        {false,
         false,
         false,
         {"execute_command", "list_files", "read_file", "todo", "search_files", "unlimited_ocr",
          "write_to_file"}},
        {false,
         true,
         true,
         {"execute_command", "list_files", "read_file", "todo", "search_files", "unlimited_ocr",
          "apply_patch"}},
        {true, false, true, {"list_files", "read_file", "write_to_file"}},
        {true, true, false, {"list_files", "read_file", "write_to_file", "web_search", "web_fetch"}},
    };
    for (const auto& c : cases) {
      NewOptions o = options(s);
      o.restricted_tools = c.restricted;
      o.web_search = c.web_search;
      o.model.supports_apply_patch = c.apply_patch;
      auto host = co_await Tarnwick::create(std::move(o));
      EXPECT_EQ(tool_names(*host->agent()), c.tools);
      EXPECT_EQ(tool_added_names(*host->agent()), c.tools);
      EXPECT_EQ(host->agent()->system_prompt(), system_prompt());
      EXPECT_EQ(host->agent()->web_search(), c.web_search);
    }
  });
}

TEST_F(HostTest, StartRunsATurnThatWritesAFileAndResumeContinuesIt) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    // One turn uses both replies: the first asks for the tool, and the second answers the request
    // that carries the tool's result. They must be queued before start() runs.
    s.push(agent::testing::tool_reply(
        {{"c1", "write_to_file", R"({"path":"out.txt","content":"made by the agent"})"}}));
    s.push(agent::testing::text_reply({"Wrote it."}));
    auto host = co_await Tarnwick::create(options(s));
    co_await host->start("write out.txt");
    // start() returns after the turn has ended, so the file is already written. The relative path
    // was resolved against the cwd given in the options, not the process's directory.
    EXPECT_EQ(testsupport::read_file(cwd.file("out.txt")), "made by the agent");
    const auto id = host->agent()->id();
    host->close();

    // Resumed from elsewhere: it works in the recorded directory, with the full tool set and the stored flag.
    s.push(agent::testing::text_reply({"Again."}));
    ResumeOptions r;
    r.model = agent::testing::fake_model(s.url() + "/v1");
    // The id is the only link to the first run; the folder and the web search flag are left to
    // come from the stored conversation.
    r.id = id;
    r.logger = host->logger();
    auto resumed = co_await Tarnwick::resume(std::move(r));
    EXPECT_EQ(resumed->agent()->cwd(), cwd.path());
    EXPECT_EQ(tool_names(*resumed->agent()).size(), 7u);
    EXPECT_FALSE(resumed->agent()->web_search());
    EXPECT_EQ(resumed->agent()->system_prompt(), system_prompt());
    co_await resumed->start("and again");
    // Two requests from the first turn and one from the resumed turn.
    EXPECT_EQ(s.requests().size(), 3u);
    // The first turn gives four messages (user, tool call, tool result, answer) and the second
    // adds two (user, answer).
    EXPECT_EQ(resumed->agent()->conversation()->messages(false).size(), 6u);
  });
}

TEST_F(HostTest, ResumeOfAnUnknownIdFails) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    ResumeOptions r;
    r.model = agent::testing::fake_model(s.url() + "/v1");
    // Given in capitals but expected in lower case below: the message prints the parsed id, not
    // the text that was typed.
    r.id = trelmont::uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100");
    r.logger = internal::pino::logger("tarnwick", internal::pino::Transport::discard());
    // Stays empty if resume() throws nothing, so the comparison at the end fails in that case too.
    std::string message;
    try {
      co_await Tarnwick::resume(std::move(r));
    } catch (const platform::Failure& e) {
      message = e.message();
    }
    EXPECT_EQ(message, "Conversation with id '0f0e0d0c-0b0a-4908-8706-050403020100' not found.");
  });
}

TEST_F(HostTest, DefaultLoggerWritesUnderTheHome) {
  with_fake_server([&](FakeHttpServer& s) -> Task<void> {
    s.push(agent::testing::text_reply({"hi"}));
    NewOptions o = options(s);
    // With no logger in the options, create() falls back to default_logger(), which is what this
    // test is about.
    o.logger.reset();
    auto host = co_await Tarnwick::create(std::move(o));
    co_await host->start("hello");
    EXPECT_EQ(default_log_path(), home.path() + "/.ostrane/products/tarnwick/logs/tarnwick.jsonl");
    // Read while the host is still alive, so the line must have reached the file without the
    // logger being closed first.
    EXPECT_NE(testsupport::read_file(default_log_path()).find("\"msg\":\"Received event\""),
              std::string::npos);
    // The conversation is saved under the same home as the log.
    EXPECT_TRUE(std::filesystem::exists(conversation::conversation_file(home.path(), host->agent()->id())));
  });
}

}  // namespace
}  // namespace tarnwick
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
