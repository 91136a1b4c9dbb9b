#include "context/cache/cache.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace cache = context::cache;

namespace {

std::string written(const std::vector<transport::ChatCompletionMessageParam>& messages) {
  platform::json::array out;
  for (const auto& m : messages) out.push_back(m.to_json());
  return platform::json::write(out);
}

// One letter per message: s system, u user, a assistant, t tool; upper case when its last part is marked.
std::string marks(const std::vector<transport::ChatCompletionMessageParam>& messages) {
  std::string out;
  for (const auto& m : messages) {
    char c = m.is_system() ? 's' : m.is_user() ? 'u' : m.is_assistant() ? 'a' : 't';
    if (!m.content.empty() && m.content.back().cache_control) c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

TEST(Cache, MarksLeadingSystemMessagesAndTheLastTwoUserOrToolMessages) {
  auto s = [] { return transport::system_message("sys", "name"); };
  auto u = [] { return transport::user_message("user", "someone"); };
  auto a = [] { return transport::assistant_message("reply", {transport::tool_call("c1", "read", "{}")}); };
  auto t = [] { return transport::tool_message("out", "c1"); };
  auto empty_user = [] { return transport::user_message(transport::MessageContent{}); };
  struct Case {
    std::vector<transport::ChatCompletionMessageParam> in;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{s(), u()}, "SU"},
      {{s(), u(), a(), t(), t()}, "SuaTT"},
      {{s(), u(), a(), u(), a()}, "SUaUa"},
      {{s(), s()}, "SS"},
      {{u(), a(), u(), u()}, "uaUU"},
      {{u(), a()}, "Ua"},
      {{s(), u(), s(), a()}, "SUsa"},     // a later system message is neither marked nor counted
      {{s(), u(), empty_user()}, "SUu"},  // counted, but has no part to mark
  };
  for (const auto& c : cases) {
    auto out = cache::cache_messages(c.in);
    EXPECT_EQ(out.size(), c.in.size());
    EXPECT_EQ(marks(out), c.expected);
  }
}

// Marking views in place gives the messages cache_messages gives for the messages the views stand for.
TEST(Cache, MarkingViewsMatchesMarkingMessages) {
  using Role = transport::ChatCompletionMessageParam::Role;
  const std::vector<transport::ToolCallView> calls{{"c1", "read", "{}"}};
  auto view = [&](char c) {
    switch (c) {
      case 's':
        return transport::ChatCompletionMessageView{Role::System, "sys", false, {}, {}};
      case 'u':
        return transport::ChatCompletionMessageView{Role::User, "user", false, {}, {}};
      case 'a':
        return transport::ChatCompletionMessageView{Role::Assistant, "reply", false, calls, {}};
      default:
        return transport::ChatCompletionMessageView{Role::Tool, "out", false, {}, "c1"};
    }
  };
  for (std::string shape :
       {"", "s", "su", "suatt", "suaua", "ss", "uauu", "ua", "susa", "tat", "aaa", "ssut"}) {
    std::vector<transport::ChatCompletionMessageView> views;
    std::vector<transport::ChatCompletionMessageParam> messages;
    for (char c : shape) {
      views.push_back(view(c));
      messages.push_back(views.back().to_param());
    }
    // A stale mark is cleared.
    if (!views.empty()) views.back().cache_mark = true;
    cache::mark_messages(views);
    std::vector<transport::ChatCompletionMessageParam> marked;
    for (const auto& v : views) marked.push_back(v.to_param());
    EXPECT_EQ(written(marked), written(cache::cache_messages(messages))) << shape;
  }
}

TEST(Cache, MarkedMessagesAsWritten) {
  std::vector<transport::ChatCompletionMessageParam> in{
      transport::system_message("sys", "n"),
      transport::user_message(
          transport::MessageContent{transport::text_content_part("one"), transport::text_content_part("two")},
          "n"),
      transport::assistant_message("plain"),
      transport::tool_message("result", "call_1"),
  };
  const auto before = written(in);
  auto out = cache::cache_messages(in);
  EXPECT_EQ(written(in), before);  // the argument is left as it was
  EXPECT_EQ(
      written(out),
      R"([{"role":"system","content":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"one"},)"
      R"({"type":"text","text":"two","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"assistant","content":"plain"},)"
      R"({"role":"tool","content":[{"type":"text","text":"result","cache_control":{"type":"ephemeral"}}],)"
      R"("tool_call_id":"call_1"}])");
  EXPECT_TRUE(cache::cache_content_parts({}).empty());
}

}  // namespace
