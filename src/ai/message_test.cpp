/*
 * Checks that messages and token usage survive conversion to and from the chat model, and that a
 * joined text is built once, on its first read. The message tests compare whole values, and also
 * the exact JSON written. The text tests compare string addresses as well as contents, since equal
 * contents alone would not show that copies and threads share one string.
 */
#include "ai/message.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ai/usage.hpp"

namespace ai {
namespace {

namespace oa = transport;
namespace json = platform::json;

TEST(NeutralMessage, ConversionsBothWays) {
  auto chat = oa::user_message(
      oa::MessageContent{oa::text_content_part("a", oa::CacheControl{}), oa::text_content_part("b")});
  auto m = Message::from_openai(chat);
  EXPECT_EQ(m, Message::user("ab"));
  EXPECT_EQ(m.to_openai(), oa::user_message("ab"));
  for (const auto& n : {Message::user("u"), Message::system("s"), Message::assistant("a"),
                        Message::assistant("", {tool_call("i", "f")}), Message::tool("r", "i")})
    EXPECT_EQ(Message::from_openai(n.to_openai()), n);
  EXPECT_EQ(
      json::write(Message::assistant("", {tool_call("i", "f", "{}")}).to_openai().to_json()),
      R"({"role":"assistant","content":"","tool_calls":[{"id":"i","function":{"name":"f","arguments":"{}"},"type":"function"}]})");
  auto read_back = oa::ChatCompletionMessageParam::from_json(Message::assistant("x").to_openai().to_json());
  EXPECT_EQ(Message::from_openai(read_back), Message::assistant("x"));
  // Absent content reads as the empty text, so the difference between absent and empty is not
  // kept.
  EXPECT_EQ(Message::from_openai(oa::assistant_message()).content(), "");
  EXPECT_EQ(Message::from_openai(oa::system_message("s", "named")), Message::system("s"));
}

TEST(NeutralUsage, RecomputesTotalAndKeepsCachedTokens) {
  oa::CompletionUsage u;
  u.prompt_tokens = 100;
  u.completion_tokens = 20;
  // 130 is not 100 + 20, so the 120 expected below shows that the given total is ignored.
  u.total_tokens = 130;
  u.prompt_tokens_details = oa::PromptTokensDetails{std::nullopt, 5};
  auto n = Usage::from_openai(u);
  EXPECT_EQ(n, usage(100, 20, 120));
  EXPECT_FALSE(n.to_openai().prompt_tokens_details);
  EXPECT_EQ(usage(7, 5).total_tokens, 12);
  // A total passed in is kept even where it differs from the sum, 12 here.
  EXPECT_EQ(usage(7, 5, 20).total_tokens, 20);
  EXPECT_EQ(
      json::write(usage(1, 2, 3, 4).to_openai().to_json()),
      R"({"completion_tokens":2,"prompt_tokens":1,"prompt_tokens_details":{"cached_tokens":4},"total_tokens":3})");
}

TEST(SharedText, AJoinedTextSharesItsMiddleUntilReadAndIsJoinedOnce) {
  const std::string big(1 << 20, 'm');
  SharedText middle(big);
  const char* held = middle.data();
  SharedText joined = SharedText::joined("<<", middle, ">>");
  // Copied before any read, so both objects hold the same unread join and the first read through
  // either serves both.
  SharedText copy = joined;
  // Reading joins once: every read of the text and of its copies gives the same string.
  EXPECT_EQ(joined.size(), big.size() + 4);
  EXPECT_EQ(joined.str(), "<<" + big + ">>");
  EXPECT_EQ(&copy.str(), &joined.str());
  // The join copied the middle's characters and left the middle's own string in place.
  EXPECT_EQ(middle.data(), held);
  EXPECT_EQ(SharedText::joined("", "", ""), "");
  // Appending gives a new text; the joined one stays as it was.
  copy += "!";
  EXPECT_EQ(copy.str(), "<<" + big + ">>!");
  EXPECT_EQ(joined.str(), "<<" + big + ">>");
  EXPECT_EQ(Message::user("x"), (Message{Message::Kind::User, SharedText::joined("", "x", ""), {}, {}}));
}

TEST(SharedText, FirstReadsOnManyThreadsAgreeOnOneString) {
  // Whether first reads overlap depends on timing, so the race is run 20 times, with a new unread
  // text in each round.
  for (int round = 0; round < 20; ++round) {
    SharedText joined = SharedText::joined("a", std::string(4096, 'b'), "c");
    // Sized before the threads start: each thread writes only its own slot, so the vector needs no
    // lock.
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = &joined.str(); });
    for (auto& t : threads) t.join();
    // A thread that loses the exchange drops the string it built and returns the winner's, so the
    // addresses must match.
    for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(*seen[0], "a" + std::string(4096, 'b') + "c");
  }
}

}  // namespace
}  // namespace ai
