#include "context/pruner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tiktoken/tiktoken.hpp"
#include "support/pace.hpp"
#include "support/provider_env.hpp"
#include "support/run.hpp"

// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement that
// calls it, or owned by the runtime call that runs it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

using context::Pruner;
using context::PruningResult;
using conversation::Conversation;
using trelmont::uuid::Uuid;

namespace {

// A text of exactly n tokens: "a" followed by n - 1 pieces " a".
std::string text_of(int n) {
  std::string s = "a";
  for (int i = 1; i < n; ++i) s += " a";
  return s;
}

struct Chat {
  Conversation c;
  std::uint64_t next = 1;
  Uuid add(event::EventDesc d) {
    Uuid id{7, next++};
    c.event_list.push_back(event::Event(id, 0, std::move(d)));
    return id;
  }
  Uuid output(int tokens) {
    auto call = ai::tool_call("c" + std::to_string(next), "read_file");
    add(event::AssistantMessage{std::nullopt, {call}, ""});
    return add(event::PostToolCall{call, event::ToolOutcome::result(nullptr), text_of(tokens)});
  }
};

PruningResult prune(std::int32_t limit, const Conversation& c,
                    const std::vector<transport::ChatCompletionToolParam>& tools = {}) {
  Pruner pruner(limit, internal::pino::Logger());
  return platform::block_on(pruner.calculate_pruning(c, tools));
}

std::int32_t estimate(const Conversation& c) {
  return prune(std::numeric_limits<std::int32_t>::max(), c).origin_token_count;
}

TEST(ContextPruner, TheClearedTextIs21Tokens) {
  EXPECT_EQ(internal::tiktoken::cl100k_base().encode(std::string(conversation::kClearedToolOutput)).size(),
            21u);
  Pruner pruner(0, internal::pino::Logger());
  EXPECT_EQ(pruner.counter().tokens(text_of(100)), 100);
}

TEST(ContextPruner, ClearsOldestOutputsFirstUntilTheEstimateFits) {
  Chat chat;
  chat.add(event::SystemPromptSet{"You are terse."});
  chat.add(event::UserMessage{"Read three files"});
  auto first = chat.output(100);
  auto second = chat.output(300);
  auto third = chat.output(200);
  chat.add(event::AssistantMessage{std::nullopt, {}, "Done."});
  const std::int32_t origin = estimate(chat.c);
  // As with an estimate of 900 and a limit of 600: 900 - 100 + 21 = 821, then 821 - 300 + 21 = 542.
  EXPECT_EQ(prune(origin - 300, chat.c), (PruningResult{{first, second}, origin, origin - 358}));
  // As with a limit of 500: the third is picked too and the result ends 363 (900 - 537).
  EXPECT_EQ(prune(origin - 400, chat.c), (PruningResult{{first, second, third}, origin, origin - 537}));
  // An estimate equal to the limit is not pruned.
  EXPECT_EQ(prune(origin, chat.c), (PruningResult{{}, origin, origin}));
  // Not enough: every output, in event order, and an estimate still above the limit.
  EXPECT_EQ(prune(10, chat.c), (PruningResult{{first, second, third}, origin, origin - 537}));
}

TEST(ContextPruner, OutputsAlreadyPrunedAreNeitherCountedInFullNorPickedAgain) {
  Chat chat;
  chat.add(event::UserMessage{"go"});
  auto first = chat.output(100);
  auto second = chat.output(300);
  const std::int32_t before = estimate(chat.c);
  chat.add(event::Pruned{first});
  const std::int32_t origin = estimate(chat.c);
  EXPECT_EQ(origin, before - 100 + 21);
  EXPECT_EQ(prune(origin - 1, chat.c), (PruningResult{{second}, origin, origin - 300 + 21}));
}

TEST(ContextPruner, AShortOutputIsClearedInTurnAndRaisesTheEstimate) {
  Chat chat;
  chat.add(event::UserMessage{"go"});
  auto tiny = chat.output(5);
  auto big = chat.output(400);
  const std::int32_t origin = estimate(chat.c);
  EXPECT_EQ(prune(origin - 100, chat.c), (PruningResult{{tiny, big}, origin, origin + 16 - 400 + 21}));
}

// Messages that carry a text of 64 KiB or more are counted on a worker: the estimate, the counts kept with
// their events and the outputs cleared are as for any other message.
TEST(ContextPruner, LargeMessagesCountAsAnyOther) {
  const auto& enc = internal::tiktoken::cl100k_base();
  const std::string large = text_of(40000);  // 79,999 bytes
  const std::string arguments = R"({"content":")" + large + R"("})";
  struct Case {
    std::string name;
    std::vector<event::EventDesc> events;
    std::size_t tokens;  // of the case's messages
  };
  const auto call = ai::tool_call("c1", "write_to_file", arguments);
  const std::size_t call_tokens = enc.count("c1") + enc.count("write_to_file") + enc.count(arguments);
  const std::vector<Case> cases = {
      {"a large user message", {event::UserMessage{large}}, 40000},
      {"a call's large arguments",
       {event::AssistantMessage{std::nullopt, {call}, "writing"}},
       enc.count("writing") + call_tokens},
      {"a large output",
       {event::AssistantMessage{std::nullopt, {call}, ""},
        event::PostToolCall{call, event::ToolOutcome::result(nullptr), large}},
       call_tokens + 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chat chat;
    chat.add(event::UserMessage{"go"});
    for (const auto& d : c.events) chat.add(d);
    const std::int32_t origin = estimate(chat.c);
    EXPECT_EQ(origin, static_cast<std::int32_t>(token_counter::kRequestOverhead + 1 + c.tokens));
    for (const auto& e : chat.c.events()) EXPECT_GE(e.counted_tokens(), 0) << event::kind_name(e.kind());
    EXPECT_EQ(estimate(chat.c), origin);
  }
  Chat chat;
  chat.add(event::UserMessage{"go"});
  chat.add(event::AssistantMessage{std::nullopt, {call}, ""});
  const Uuid big = chat.add(event::PostToolCall{call, event::ToolOutcome::result(nullptr), large});
  const std::int32_t origin = estimate(chat.c);
  EXPECT_EQ(prune(origin - 1, chat.c), (PruningResult{{big}, origin, origin - 40000 + 21}));
}

// A turn cancelled while its large message is being counted does not wait for the count: the cancel is
// raised while the count still runs on its worker, which goes on (holding the event, past the pruner's
// end) and keeps the count with the event for the next turn.
TEST(ContextPruner, ACancelledCountGoesOnWithoutTheTurnAndIsKept) {
  const std::string large = text_of(4'000'000);  // 8 MB: a count of many milliseconds
  Chat chat;
  chat.add(event::UserMessage{"go"});
  chat.add(event::UserMessage{large});
  const event::Event& big = chat.c.events().back();
  bool timed_out = false;
  std::int32_t counted_when_raised = 0;
  {
    Pruner pruner(std::numeric_limits<std::int32_t>::max(), internal::pino::Logger());
    platform::block_on([&]() -> platform::Task<void> {
      try {
        co_await platform::with_timeout_void(
            1, [&]() -> platform::Task<void> { co_await pruner.calculate_pruning(chat.c, {}); });
      } catch (const platform::TimeoutError&) {
        timed_out = true;
        counted_when_raised = big.counted_tokens();
      }
    }());
  }
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(counted_when_raised, -1) << "the cancel waited for the count";
  EXPECT_TRUE(testsupport::wait_until([&] { return big.counted_tokens() >= 0; }));
  EXPECT_EQ(big.counted_tokens(), 4'000'000);
}

TEST(ContextPruner, WithoutToolOutputsNothingIsCleared) {
  Chat chat;
  chat.add(event::UserMessage{text_of(50)});
  auto tools = std::vector{transport::tool("read_file", "Reads", platform::json::object{})};
  const std::int32_t origin =
      prune(std::numeric_limits<std::int32_t>::max(), chat.c, tools).origin_token_count;
  EXPECT_GT(origin, 327 + 50);  // the tools' overhead is part of the estimate
  EXPECT_EQ(prune(1, chat.c, tools), (PruningResult{{}, origin, origin}));
}

// Each event's count is kept with the event between requests (and between pruners, as a chat's next turn has
// a new agent): an event put in place of an older one is counted afresh, and the estimate stays that of
// counting every message anew.
TEST(ContextPruner, KeptCountsFollowEveryEditOfAnOlderMessage) {
  Chat chat;
  chat.add(event::SystemPromptSet{text_of(7)});
  chat.add(event::UserMessage{text_of(10)});
  chat.add(
      event::AssistantMessage{std::nullopt, {ai::tool_call("c1", "read_file", "{\"path\":\"a\"}")}, "x"});
  chat.add(event::PostToolCall{ai::tool_call("c1", "read_file"), event::ToolOutcome::result(nullptr),
                               text_of(40)});
  chat.add(event::UserMessage{text_of(20)});
  // The count of fresh copies of every event: nothing kept.
  auto afresh = [](const Conversation& c) {
    Conversation copy = c;
    for (auto& e : copy.event_list) e = event::Event(e.id(), e.created(), e.desc());
    return estimate(copy);
  };
  const std::int32_t first = estimate(chat.c);
  EXPECT_EQ(first, afresh(chat.c));
  EXPECT_EQ(estimate(chat.c), first);  // from the kept counts
  struct Edit {
    std::size_t index;
    event::EventDesc desc;
    std::int32_t change;  // 0: only "changed"
  };
  const Edit edits[] = {
      {1, event::UserMessage{text_of(25)}, 15},
      {0, event::SystemPromptSet{text_of(2)}, -5},
      {3,
       event::PostToolCall{ai::tool_call("c1", "read_file"), event::ToolOutcome::result(nullptr), text_of(4)},
       -36},
      {2, event::AssistantMessage{std::nullopt, {}, text_of(3)}, 0},
  };
  std::int32_t expected = first;
  for (const auto& edit : edits) {
    const auto& old = chat.c.event_list[edit.index];
    const std::int32_t before = estimate(chat.c);
    chat.c.event_list[edit.index] = event::Event(old.id(), old.created(), edit.desc);
    const std::int32_t after = estimate(chat.c);
    EXPECT_EQ(after, afresh(chat.c)) << edit.index;
    if (edit.change != 0)
      EXPECT_EQ(after - before, edit.change) << edit.index;
    else
      EXPECT_NE(after, before) << edit.index;
    expected = after;
  }
  // A pruned output counts as the cleared text whatever its own kept count.
  chat.add(event::Pruned{chat.c.event_list[3].id()});
  EXPECT_EQ(estimate(chat.c), expected - 4 + 21);
}

TEST(ContextPruner, CountingWritesTheTokenCountedRecord) {
  testsupport::TempDir dir;
  support::LogFile log(dir.file("agent.log"));
  Chat chat;
  chat.add(event::UserMessage{"hello"});
  Pruner pruner(1000, log.logger());
  auto result = platform::block_on(pruner.calculate_pruning(chat.c, {}));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("msg").as_string(), "TokenCounted");
  EXPECT_EQ(platform::json::as_int64(records[0].at("token_count")), result.origin_token_count);
}

}  // namespace
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
