#include "token_counter/token_counter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "internal/tiktoken/tiktoken.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace token_counter {
namespace {

namespace oa = transport;

Counter quiet_counter() { return Counter(internal::pino::Logger()); }

oa::ChatCompletionToolParam read_file_tool() {
  return oa::tool("read_file", "Read a file from disk",
                  platform::json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},)"
                                        R"("required":["path"]})"));
}

TEST(TokenCounter, TextsCountWithTheEncoding) {
  Counter c = quiet_counter();
  EXPECT_EQ(c.tokens(""), 0);
  EXPECT_EQ(c.tokens("hello world"), 2);
  std::string long_text(5000, 'x');
  long_text += " and some words to make it prose";
  EXPECT_EQ(c.tokens(long_text),
            static_cast<std::int32_t>(internal::tiktoken::cl100k_base().count(long_text)));
  EXPECT_EQ(c.tokens(long_text),
            static_cast<std::int32_t>(internal::tiktoken::cl100k_base().count(long_text)));  // memo
  EXPECT_EQ(&c.encoding(), &internal::tiktoken::cl100k_base());
}

// The memo forgets the oldest texts beyond its budget and never changes a count.
TEST(TokenCounter, MemoStaysWithinItsBudget) {
  Counter c(internal::pino::Logger(), kDefaultAlpha, 250);
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i)
    texts.push_back(std::string(100, static_cast<char>('a' + i)) + " words " + std::to_string(i));
  texts.push_back(std::string(400, '-') + " too long to keep");
  for (int round = 0; round < 3; ++round)
    for (const auto& t : texts)
      EXPECT_EQ(c.tokens(t), static_cast<std::int32_t>(internal::tiktoken::cl100k_base().count(t))) << t;
}

TEST(TokenCounter, Messages) {
  Counter c = quiet_counter();
  EXPECT_EQ(c.count_message(oa::user_message(oa::MessageContent{})), 0);
  EXPECT_EQ(c.count_message(oa::user_message("hello world", "someone")), 2);  // the name costs nothing
  EXPECT_EQ(c.count_message(oa::system_message("hello world")), 2);
  EXPECT_EQ(c.count_message(oa::tool_message("hello world", "call_123456789")), 2);
  oa::MessageContent parts{oa::text_content_part("hello"), oa::text_content_part(" world")};
  EXPECT_EQ(c.count_content_parts(parts), 2);
  EXPECT_EQ(c.count_message(oa::user_message(parts)), 2);

  // An assistant message adds each call's id, name and argument text.
  auto one_call = oa::assistant_message("hello world", {oa::tool_call("x", "ls")});
  EXPECT_EQ(c.count_message(one_call), 2 + 2);
  auto with_args = oa::assistant_message(std::nullopt, {oa::tool_call("x", "ls", R"({"path": "."})")});
  EXPECT_EQ(c.count_function(with_args.tool_calls[0].function), 1 + c.tokens(R"({"path": "."})"));
  EXPECT_EQ(c.count_message(with_args), 1 + 1 + c.tokens(R"({"path": "."})"));
  // Tool calls only count on assistant messages.
  auto user = oa::user_message("hello world");
  user.tool_calls.push_back(oa::tool_call("x", "ls"));
  EXPECT_EQ(c.count_message(user), 2);
  EXPECT_EQ(c.count_messages({one_call, oa::user_message("hello world")}), 6);
  EXPECT_EQ(c.count_messages({}), 0);
}

TEST(TokenCounter, Tools) {
  Counter c = quiet_counter();
  auto tool = read_file_tool();
  std::string schema = platform::json::write_pretty(tool.function.parameters);
  EXPECT_EQ(schema,
            "{\n  \"type\": \"object\",\n  \"properties\": {\n    \"path\": {\n      \"type\": \"string\"\n  "
            "  }\n  "
            "},\n  \"required\": [\n    \"path\"\n  ]\n}");
  std::int32_t n = c.tokens("read_file"), d = c.tokens("Read a file from disk"), s = c.tokens(schema);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(d, 5);
  EXPECT_EQ(c.count_tool(tool), n + 2 * d + static_cast<std::int32_t>(s / std::sqrt(2.0)) + 20);

  // An empty schema is "{}", one token: 2 + 10 + trunc(1 / 1.414) + 20.
  auto empty = oa::tool("read_file", "Read a file from disk", platform::json::object{});
  EXPECT_EQ(c.count_tool(empty), 2 + 10 + 0 + 20);
  // {"type": "object"} written out is 9 tokens: 9 / 1.414 = 6.36, truncated to 6.
  auto typed = oa::tool("read_file", "Read a file from disk", platform::json::parse(R"({"type":"object"})"));
  EXPECT_EQ(c.tokens(platform::json::write_pretty(typed.function.parameters)), 9);
  EXPECT_EQ(c.count_tool(typed), 2 + 10 + 6 + 20);
}

TEST(TokenCounter, LargeTextsAreRememberedByDigestWithinASmallBudget) {
  // A budget far below the texts: a large text is remembered by its digest, so its count is still right
  // when asked again, also after an equal-sized text that differs in one byte.
  Counter c(internal::pino::Logger(), kDefaultAlpha, 100);
  std::string base;
  while (base.size() < std::size_t{200} * 1024) base += "y\n";
  std::string other = base;
  other[other.size() / 2] = ' ';
  constexpr std::size_t kDigestFrom = std::size_t{64} * 1024;
  const std::string cases[] = {base.substr(0, kDigestFrom - 1), base.substr(0, kDigestFrom), base, other,
                               base + "x"};
  for (int round = 0; round < 2; ++round)
    for (const auto& t : cases)
      EXPECT_EQ(c.tokens(t), static_cast<std::int32_t>(internal::tiktoken::cl100k_base().count(t)))
          << t.size();
}

// The test's lambda coroutines are awaited while they live: the outer one by block_on in its statement, the
// inner one by the group it is spawned into, waited for within the outer.
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// tokens_off_loop gives tokens() of each text, the large ones counted on a worker while the loop counts
// others with the same counter, and remembers them as tokens() does.
TEST(TokenCounter, CountsOffTheLoopAsTokensDoes) {
  Counter c = quiet_counter();
  std::string prose;
  while (prose.size() < kOffLoopBytes + 100)
    prose += "words of prose, " + std::to_string(prose.size()) + "\n";
  const std::string texts[] = {"",
                               "hi",
                               prose.substr(0, kOffLoopBytes - 1),
                               prose.substr(0, kOffLoopBytes),
                               prose,
                               std::string(kOffLoopBytes * 2, 'z')};
  const std::vector<std::string_view> views(std::begin(texts), std::end(texts));
  for (int round = 0; round < 2; ++round) {
    const auto counts = platform::block_on([&]() -> platform::Task<std::vector<std::int32_t>> {
      // The loop counts meanwhile, with the same memo (the lambda outlives its coroutine: the group is
      // waited for below).
      auto count_small = [&]() -> platform::Task<void> {
        for (int i = 0; i < 50; ++i) {
          const std::string_view t = std::string_view(prose).substr(0, 100 + i);
          EXPECT_EQ(c.tokens(t), static_cast<std::int32_t>(internal::tiktoken::cl100k_base().count(t)));
          co_await platform::yield_now();
        }
      };
      platform::TaskGroup group;
      group.spawn(count_small());
      auto counts = co_await c.tokens_off_loop(views);
      co_await group.wait();
      co_return counts;
    }());
    ASSERT_EQ(counts.size(), views.size());
    for (std::size_t k = 0; k < views.size(); ++k)
      EXPECT_EQ(counts[k], static_cast<std::int32_t>(internal::tiktoken::cl100k_base().count(views[k])))
          << views[k].size();
  }
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)

TEST(TokenCounter, RequestsAndTheirLogRecord) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/log.jsonl";
  Counter c(internal::pino::logger("Counter", internal::pino::Transport::file(path)));
  auto tool = read_file_tool();
  std::vector<oa::ChatCompletionMessageParam> messages = {oa::user_message("hello world")};
  std::int32_t none = platform::block_on(c.count_param({}, {}));
  std::int32_t with_tool = platform::block_on(c.count_param({}, {tool}));
  std::int32_t full = platform::block_on(c.count_param(messages, {tool, tool}));
  EXPECT_EQ(none, 7);
  EXPECT_EQ(with_tool, 327 + c.count_tool(tool));
  EXPECT_EQ(full, 327 + 2 * c.count_tool(tool) + 2);
  // The same total from the messages' tokens counted beforehand.
  EXPECT_EQ(platform::block_on(c.count_param_from_tokens(c.count_messages(messages), {tool, tool})), full);

  std::istringstream in(testsupport::read_file(path));
  std::vector<std::int64_t> logged;
  for (std::string line; std::getline(in, line);) {
    auto record = platform::json::parse(line).as_object();
    EXPECT_EQ(record.at("msg"), "TokenCounted");
    EXPECT_EQ(record.at("level"), "Info");
    logged.push_back(record.at("token_count").as_int64());
  }
  EXPECT_EQ(logged, (std::vector<std::int64_t>{none, with_tool, full, full}));
}

TEST(TokenCounter, LogFailureReachesTheCaller) {
  Counter c(internal::pino::logger("Counter", internal::pino::Transport::file("")));
  EXPECT_THROW(platform::block_on(c.count_param({}, {})), platform::Error);
}

TEST(TokenCounter, Calibration) {
  Counter c = quiet_counter();
  EXPECT_EQ(c.alpha(), 0.3);
  EXPECT_EQ(c.calibration("m"), 1.0);
  c.calibrate("m", 0, 100);
  c.calibrate("m", 100, 0);
  c.calibrate("m", -5, 100);
  EXPECT_TRUE(c.calibrations().empty());

  c.calibrate("m", 100, 150);
  EXPECT_DOUBLE_EQ(c.calibration("m"), 0.3 * 1.5 + 0.7 * 1.0);
  c.calibrate("big", 100, 10'000);  // 30.7 before clamping
  EXPECT_EQ(c.calibration("big"), 2.0);

  // Twice a hundredth brings the factor to its floor; once more stays there (0.353 before clamping).
  c.calibrate("small", 10'000, 100);
  EXPECT_DOUBLE_EQ(c.calibration("small"), 0.3 * 0.01 + 0.7);
  c.calibrate("small", 10'000, 100);
  EXPECT_EQ(c.calibration("small"), 0.5);
  c.calibrate("small", 10'000, 100);
  EXPECT_EQ(c.calibration("small"), 0.5);
  EXPECT_EQ(c.calibrations().size(), 3u);

  Counter heavy(internal::pino::Logger(), 1.0);
  heavy.calibrate("m", 100, 120);
  EXPECT_DOUBLE_EQ(heavy.calibration("m"), 1.2);
}

}  // namespace
}  // namespace token_counter
