/*
 * Checks what can be read out of a conversation: chat messages, system prompt, text display,
 * Markdown export, time texts and tool titles. A builder appends events with numbered ids, and the
 * views computed from that list are compared with expected ones. One test changes a single
 * conversation step by step and compares it after each step with a new one holding the same
 * events, so anything stale it kept shows up as a difference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "conversation/conversation.hpp"

namespace json = platform::json;
using conversation::Conversation;
using trelmont::uuid::Uuid;

namespace {

Uuid id_n(std::uint64_t n) { return Uuid{0x1000, n}; }

// A conversation whose events get ids 1, 2, 3, ... in order.
struct Builder {
  Conversation c;
  std::uint64_t next = 1;
  Builder() {
    c.id = trelmont::uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
    c.name = "Demo";
    c.created_at = 0;
    c.updated_at = 1738311300000;  // 2025-01-31T08:15:00Z
  }
  // Returns the id so that a later Pruned can point at the event. Events pushed straight onto
  // event_list do not advance the counter; the tests give those ids from 50 up, clear of the
  // numbers handed out here.
  Uuid add(event::EventDesc d) {
    Uuid id = id_n(next++);
    c.event_list.push_back(event::Event(id, 0, std::move(d)));
    return id;
  }
};

event::PostToolCall tool_output(std::string call_id, std::string text) {
  return {ai::tool_call(std::move(call_id), "read_file", "{}"), event::ToolOutcome::result(nullptr),
          std::move(text)};
}

TEST(ConversationViews, MessagesFollowTheEventsWithPrunedOnesHiddenOrCleared) {
  Builder b;
  b.add(event::ModelLoaded{"m"});
  b.add(event::SystemPromptSet{"old prompt"});
  auto newer_prompt = b.add(event::SystemPromptSet{"new prompt"});
  auto user = b.add(event::UserMessage{"question"});
  b.add(event::AssistantMessageDelta{"ans"});
  auto call = ai::tool_call("c1", "read_file", "{}");
  auto assistant = b.add(event::AssistantMessage{ai::usage(1, 2), {call}, "answer"});
  b.add(event::PreToolCall{call});
  auto output = b.add(tool_output("c1", "file text"));
  b.add(event::UserMessage{"kept"});
  auto c = b.c;
  // Nine events give five messages: ModelLoaded, the older prompt, the delta and PreToolCall add
  // none, and the newest prompt stands first.
  EXPECT_EQ(c.messages(true),
            (std::vector<ai::Message>{ai::Message::system("new prompt"), ai::Message::user("question"),
                                      ai::Message::assistant("answer", {call}),
                                      ai::Message::tool("file text", "c1"), ai::Message::user("kept")}));
  EXPECT_EQ(c.messages(false).size(), 4u);
  EXPECT_EQ(c.messages(false)[0], ai::Message::user("question"));

  // Pruned: the newer prompt, the user message, the assistant message, the tool output and an unknown id.
  for (const auto& hidden : {newer_prompt, user, assistant, output, id_n(999)}) b.add(event::Pruned{hidden});
  // With the newer prompt pruned, the older one takes its place. The user and assistant messages
  // vanish, but a pruned tool output stays as a message with its call id and the fixed cleared
  // text. The unknown id changes nothing, so five messages become three.
  EXPECT_EQ(b.c.messages(true),
            (std::vector<ai::Message>{ai::Message::system("old prompt"),
                                      ai::Message::tool(std::string(conversation::kClearedToolOutput), "c1"),
                                      ai::Message::user("kept")}));
  // system_prompt does not consult pruning.
  EXPECT_EQ(b.c.system_prompt(), "new prompt");
  // A newer prompt-less SystemPromptSet clears the prompt.
  b.add(event::SystemPromptSet{});
  EXPECT_EQ(b.c.system_prompt(), std::nullopt);
  // The prompt-less event also outranks the older prompt that pruning had brought back, which
  // leaves the cleared output and "kept".
  EXPECT_EQ(b.c.messages(true).size(), 2u);
  EXPECT_EQ(Conversation{}.system_prompt(), std::nullopt);
  EXPECT_EQ(conversation::kClearedToolOutput.size(), 82u);
}

// The views of a conversation viewed after every change (its index kept up as the events change) are those of
// a new conversation holding the same events, through appends, edits of the middle and whole lists put in.
TEST(ConversationViews, ViewsKeptUpThroughChangesAreThoseOfTheEventsAsTheyAre) {
  Builder b;
  Conversation& c = b.c;
  auto event = [](std::uint64_t n, event::EventDesc d) { return event::Event(id_n(n), 0, std::move(d)); };
  auto reads = [](std::string description) {
    return event::ToolAdded{tool::tool_desc(std::move(description), "read_file", json::parse("{}"))};
  };
  const auto call = ai::tool_call("c1", "read_file", "{}");
  Conversation other;  // a list of the same lineage that went its own way
  // Each step starts from what the one before left, so moving one changes the ids that b.add hands
  // out. The first step makes ids 1 to 5: prompt, tool, question, assistant message, output.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"appends",
       [&] {
         b.add(event::SystemPromptSet{"prompt"});
         b.add(reads("v1"));
         b.add(event::UserMessage{"question"});
         b.add(event::AssistantMessage{std::nullopt, {call}, "calling"});
         b.add(tool_output("c1", "file text"));
       }},
      {"an output pruned", [&] { b.add(event::Pruned{id_n(5)}); }},
      {"a counted message pruned, and a second output",
       [&] {
         // Id 4 is the assistant message, which the checks after the earlier steps have already
         // counted, so its share has to leave the kept sum. The new output answers the same call
         // as id 5 does.
         b.add(event::Pruned{id_n(4)});
         b.add(tool_output("c1", "more text"));
       }},
      {"an event pruned before it is there",
       [&] {
         // The pruning stands ahead of its target in the list, so looking for the target when the
         // pruning arrives finds nothing yet.
         b.add(event::Pruned{id_n(50)});
         c.event_list.push_back(event(50, event::UserMessage{"hidden from the start"}));
       }},
      {"a newer tool description", [&] { b.add(reads("v2")); }},
      {"an event of the middle changed in place into another kind",
       [&] { c.event_list[2] = event(3, event::Pruned{id_n(4)}); }},
      {"the prunings erased",
       [&] {
         // Takes out ids 6, 7 and 9, and also id 3, which the step before turned into a pruning.
         // The assistant message, both outputs and event 50 are no longer hidden, while the
         // question stays lost. Seven events remain.
         c.event_list.erase_if(
             [](const event::Event& e) { return e.kind() == event::EventDesc::Kind::Pruned; });
       }},
      {"an event inserted in the middle",
       [&] { c.event_list.insert(c.event_list.begin() + 1, event(60, event::SystemPromptSet{"inserted"})); }},
      {"a copy's list, grown apart, put in",
       [&] {
         // Both lists grow from the same eight events to nine and differ only in the last, so
         // their length cannot tell them apart.
         other = c;
         other.event_list.push_back(event(70, event::UserMessage{"the copy's"}));
         b.add(event::UserMessage{"the original's"});
         // Reads the views now, so that what c keeps covers its own ninth event before the other
         // list replaces it.
         c.messages(true);
         c.event_list = other.event_list;
       }},
      {"a list of other events put in",
       [&] {
         c.event_list = event::EventList{event(80, event::UserMessage{"new"}), event(81, reads("v1"))};
       }},
      {"the events made anew, as a second read of the file would, with two of them changed",
       [&] {
         b.add(event::UserMessage{"kept"});
         const Uuid pruning = b.add(event::Pruned{id_n(80)});
         c.messages(true);
         event::EventList again;
         // Each event gets a new description even where nothing changed, so an unchanged one can
         // be matched by id and content but not by description_address. Event 80 gets another
         // text, and the pruning that hid it becomes a TokenCounted, so 80 is shown again.
         for (const event::Event& e : std::as_const(c.event_list)) {
           if (e.id() == id_n(80))
             again.push_back(event(80, event::UserMessage{"read anew"}));
           else if (e.id() == pruning)
             again.push_back(event::Event(pruning, 0, event::TokenCounted{1}));
           else
             again.push_back(event::Event(e.id(), e.created(), e.desc()));
         }
         c.event_list = again;
       }},
      {"cleared", [&] { c.event_list.clear(); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    step();
    Conversation fresh;
    // The copied events share their descriptions with those of c, any token count remembered there
    // included; only what the conversation itself keeps starts anew.
    fresh.event_list =
        event::EventList(std::as_const(c.event_list).begin(), std::as_const(c.event_list).end());
    EXPECT_EQ(c.messages(true), fresh.messages(true));
    for (const auto& desc : {event::EventDesc(reads("v1")), event::EventDesc(reads("v2")),
                             event::EventDesc(event::SystemPromptSet{"prompt"})})
      EXPECT_EQ(c.restates(desc), fresh.restates(desc));
    // The kept sum of the messages' counts, corrected by the prunings since, is the sum counted anew.
    auto count = [](const Conversation::MessageView& m) {
      return static_cast<std::int32_t>(m.text.size() + 1);
    };
    EXPECT_EQ(c.message_tokens(count, 7), fresh.message_tokens(count, 7));
    std::vector<std::string> outputs, fresh_outputs;
    c.for_each_shown_tool_output([&](const event::Event& e) {
      outputs.push_back(e.id().to_string());
      return true;
    });
    fresh.for_each_shown_tool_output([&](const event::Event& e) {
      fresh_outputs.push_back(e.id().to_string());
      return true;
    });
    EXPECT_EQ(outputs, fresh_outputs);
  }
}

TEST(ConversationViews, DisplayListsMessagesOrTheirCount) {
  Builder b;
  b.c.description = "desc";
  b.add(event::SystemPromptSet{"sys"});
  b.add(event::UserMessage{"line one\nline two"});
  // This message has a call but no text: it is displayed as one line holding just the indent, and
  // the call is not listed.
  b.add(event::AssistantMessage{std::nullopt, {ai::tool_call("c", "ls")}, ""});
  EXPECT_EQ(b.c.display(true),
            (std::vector<std::string>{"Name: Demo", "Description: desc", "0. [system]", "  sys", "1. [user]",
                                      "  line one", "  line two", "2. [assistant]", "  ",
                                      "Created: 1970-01-01T00:00:00Z", "Updated: 2025-01-31T08:15:00Z"}));
  EXPECT_EQ(b.c.display(false),
            (std::vector<std::string>{"Name: Demo", "Description: desc", "Messages: 3",
                                      "Created: 1970-01-01T00:00:00Z", "Updated: 2025-01-31T08:15:00Z"}));
  Conversation empty;
  empty.name = "E";
  // Rounding down instead would give second -2 and the text 23:59:58.
  empty.created_at = -1500;            // truncated toward zero: second -1
  empty.updated_at = 253402300800000;  // year 10000
  // Without messages or a description, their lines are left out. A time past year 9999 reads
  // "invalid time" here, while format_timestamp returns its digits.
  EXPECT_EQ(empty.display(true),
            (std::vector<std::string>{"Name: E", "Created: 1969-12-31T23:59:59Z", "Updated: invalid time"}));
}

TEST(ConversationViews, TimeTexts) {
  using conversation::format_timestamp;
  EXPECT_EQ(format_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(1738311300999), "2025-01-31T08:15:00Z");
  EXPECT_EQ(format_timestamp(951782400000), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_timestamp(253402300799000), "9999-12-31T23:59:59Z");
  // One second past the last time that has a date, the number itself comes back as text.
  EXPECT_EQ(format_timestamp(253402300800000), "253402300800000");
  EXPECT_EQ(format_timestamp(-62198755200000), "-0001-01-01T00:00:00Z");
  EXPECT_EQ(format_timestamp(-377705116800000), "-9999-01-01T00:00:00Z");
  // The lower end works alike: the start of year -9999 has a date, one second earlier does not.
  EXPECT_EQ(format_timestamp(-377705116801000), "-377705116801000");
}

TEST(ConversationViews, MarkdownExport) {
  Builder b;
  b.add(event::SystemPromptSet{"Be helpful."});
  b.add(event::UserMessage{"List it"});
  // The four calls cover the shapes of argument text: an object, text that is not JSON, JSON that
  // is not an object, and nothing.
  b.add(event::AssistantMessage{
      std::nullopt,
      {ai::tool_call("call_1", "read_file", R"({"path":"a.txt","limit":10,"opts":{"x":[1, 2]}})"),
       ai::tool_call("call_2", "web_fetch", "not json"), ai::tool_call("call_3", "list_files", "[1]"),
       ai::tool_call("call_4", "attempt_completion", "")},
      ""});
  b.add(tool_output("call_1", "two\nlines"));
  // Members of an argument object are listed in their order, strings bare and nested values as
  // compact JSON, so [1, 2] loses its space. The two argument texts that are no object appear
  // whole under raw, and the empty one gets no parameters part. The --- line stands between
  // messages, not after the last, and the text ends without a newline.
  EXPECT_EQ(b.c.export_to_markdown(),
            "# Conversation: 0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\n"
            "\n"
            "**Name:** Demo\n"
            "**Created:** 1970-01-01T00:00:00Z\n"
            "**Updated:** 2025-01-31T08:15:00Z\n"
            "**Messages:** 4\n"
            "\n"
            "## \u2699\uFE0F System\n"
            "\n"
            "### Content\n"
            "\n"
            "Be helpful.\n"
            "\n"
            "---\n"
            "\n"
            "## \U0001F464 User\n"
            "\n"
            "### Content\n"
            "\n"
            "List it\n"
            "\n"
            "---\n"
            "\n"
            "## \U0001F916 Assistant\n"
            "\n"
            "### Content\n"
            "\n"
            "\n"
            "**\U0001F527 Tool Call:** Read file (read_file)\n"
            "\n"
            "**Parameters:**\n"
            "- **path:** a.txt\n"
            "- **limit:** 10\n"
            "- **opts:** {\"x\":[1,2]}\n"
            "\n"
            "**\U0001F527 Tool Call:** Execute web_fetch (web_fetch)\n"
            "\n"
            "**Parameters:**\n"
            "- **raw:** not json\n"
            "\n"
            "**\U0001F527 Tool Call:** List files (list_files)\n"
            "\n"
            "**Parameters:**\n"
            "- **raw:** [1]\n"
            "\n"
            "**\U0001F527 Tool Call:** Complete task (attempt_completion)\n"
            "\n"
            "---\n"
            "\n"
            "## \U0001F527 Tool\n"
            "\n"
            "### Content\n"
            "\n"
            "**\U0001F527 Tool:** call_1\n"
            "\n"
            "**Result:**\n"
            "\n"
            "```\n"
            "two\n"
            "lines\n"
            "```");
}

TEST(ConversationViews, MarkdownOfAnEmptyConversationEndsAfterTheCount) {
  Conversation c;
  c.id = trelmont::uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
  c.name = "E";
  c.description = "D";
  EXPECT_EQ(c.export_to_markdown(),
            "# Conversation: 0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3\n\n**Name:** E\n**Description:** D\n"
            "**Created:** 1970-01-01T00:00:00Z\n**Updated:** 1970-01-01T00:00:00Z\n**Messages:** 0\n");
}

TEST(ConversationViews, ToolTitles) {
  using conversation::get_tool_description;
  EXPECT_EQ(get_tool_description("ask_followup_question"), "Ask follow-up question");
  EXPECT_EQ(get_tool_description("check_didaror_project"), "Check DidaRor project");
  EXPECT_EQ(get_tool_description("fix_didaror_warnings"), "Fix DidaRor warnings");
  // A name without a title of its own falls back to "Execute " and the name as it is.
  EXPECT_EQ(get_tool_description("web_fetch"), "Execute web_fetch");
}

}  // namespace
