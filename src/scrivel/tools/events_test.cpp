/*
 * Pins the exact shape of the journal events: member order, ids, lanes, kinds and wording, and the
 * yes or no answers of the turn predicates. The builders take their time stamp as an argument, so
 * the tests pass small fixed numbers and compare whole strings. Tool results come from the same ok
 * and error constructors that the tools use, which ties the event's status to a real result
 * record.
 */
#include "scrivel/tools/events.hpp"

#include <gtest/gtest.h>

#include "scrivel/testkit.hpp"
#include "scrivel/tools/results.hpp"

namespace json = platform::json;
using namespace scrivel;
using scrivel::testkit::keys;

namespace {

TEST(ScrivelEvent, ElevenMembersAndVerbatimId) {
  auto event = scrivel_event("s1", "c1", "runtime", "runtime.service_started", "Runtime service started",
                             "running", "d", 1767000000123);
  // Comparing with an ordered vector checks the order of the members as well as their presence.
  EXPECT_EQ(keys(event),
            (std::vector<std::string>{"id", "protocol", "session_id", "command_id", "lane", "kind", "title",
                                      "status", "detail", "created_at", "source"}));
  EXPECT_EQ(event.at("id"), json::value("tarnwick-s1-c1-runtime.service_started-1767000000123"));
  // The stamp does not fit in 32 bits; its written form shows that it stays a whole number with
  // every digit.
  EXPECT_EQ(json::write(event.at("created_at")), "1767000000123");
  EXPECT_EQ(event.at("source"), json::value("tarnwick-native-scrivel"));
  // The slash stays in the id, and the empty command leaves two hyphens side by side.
  EXPECT_EQ(scrivel_event("a/b", "", "l", "k", "", "", "", 0).at("id"), json::value("tarnwick-a/b--k-0"));
  // Equal inputs give equal events, so no clock or counter takes part.
  EXPECT_EQ(scrivel_event("s", "c", "l", "k", "t", "s", "d", 5),
            scrivel_event("s", "c", "l", "k", "t", "s", "d", 5));
}

// The head with and without its two optional members: each stands at its place or is left out.
TEST(ScrivelEventHead, OptionalMembersAtTheirPlaces) {
  // The protocol is not set here, so its appearance in the output below comes from the default in
  // EventHead.
  const EventHead bare{.id = "e",
                       .session_id = "s",
                       .command_id = "c",
                       .lane = "l",
                       .kind = "k",
                       .title = "t",
                       .status = "u",
                       .detail = "d"};
  auto full = bare;
  full.book_root = "/b";
  full.event = "n";
  // Written text is compared so that order counts, and so that an unset member is seen to be
  // absent rather than null.
  EXPECT_EQ(json::write(event_head(bare)),
            R"({"id":"e","protocol":"scrivel.v1","session_id":"s","command_id":"c","lane":"l","kind":"k",)"
            R"("title":"t","status":"u","detail":"d"})");
  EXPECT_EQ(json::write(event_head(full)),
            R"({"id":"e","protocol":"scrivel.v1","session_id":"s","book_root":"/b","command_id":"c",)"
            R"("lane":"l","kind":"k","event":"n","title":"t","status":"u","detail":"d"})");
}

TEST(ScrivelToolResultEvent, LaneKindAndName) {
  // One tool outcome and the lane, kind and event name expected for it. The metadata matters
  // because a path or diff in it can move a tool to the diff lane.
  struct Row {
    std::string tool;
    bool ok;
    json::object metadata;
    std::string lane, kind, name;
  };
  json::object with_path{{"path", "a.md"}};
  // Failed and successful rows are mixed because the outcome must not influence lane, kind or
  // name. The two `roza_ide` rows differ only in their diff, and `Read` shows that an unknown name
  // gets the general values.
  for (const auto& row : std::vector<Row>{
           {"shell", false, {}, "tool", "tool_result", "tool_result"},
           {"read", true, with_path, "diff", "tool_result", "tool_result"},
           {"roza_cmd", false, {}, "test", "roza_cmd.finished", "tool_result"},
           {"roza_check", true, {}, "test", "roza_check.finished", "tool_result"},
           {"roza_ide", true, {}, "tool", "roza_ide.finished", "tool_result"},
           {"roza_ide", true, {{"diff", "x"}}, "diff", "roza_ide.finished", "tool_result"},
           {"finish", true, {}, "review", "finish", "finish"},
           {"apply_patch", false, {}, "diff", "runtime.patch_applied", "patch_applied"},
           {"revert_patch", true, {}, "diff", "runtime.patch_reverted", "patch_reverted"},
           {"write", true, {}, "diff", "tool_result", "tool_result"},
           {"Read", false, {}, "tool", "tool_result", "tool_result"},
       }) {
    auto result = row.ok ? tool_ok_result(row.tool, "m", "", row.metadata)
                         : tool_error_result(row.tool, "m", "", row.metadata);
    // The colon and the slash are both replaced in the id, giving s_1_x, while the session_id
    // member keeps s:1/x.
    auto event = tool_result_event("s:1/x", "/b", "c1", row.tool, result, 42);
    EXPECT_EQ(event.at("lane"), json::value(row.lane)) << row.tool;
    EXPECT_EQ(event.at("kind"), json::value(row.kind)) << row.tool;
    EXPECT_EQ(event.at("event"), json::value(row.name)) << row.tool;
    EXPECT_EQ(event.at("status"), json::value(row.ok ? "done" : "failed"));
    EXPECT_EQ(event.at("title"),
              json::value("Scrivel tool `" + row.tool + "` " + (row.ok ? "completed" : "failed")));
    EXPECT_EQ(event.at("id"), json::value("tarnwick-s_1_x-c1-tool-" + row.tool + "-42"));
    EXPECT_EQ(event.at("session_id"), json::value("s:1/x"));
    EXPECT_EQ(event.at("tool_result"), json::value(result));
  }
  // Even a failed result given no metadata yields the path and diff members, so readers can count
  // on the full set of keys.
  auto event = tool_result_event("s", "/b", "c", "read", tool_error_result("read", "m"), 1);
  EXPECT_EQ(keys(event),
            (std::vector<std::string>{"id", "protocol", "session_id", "book_root", "command_id", "lane",
                                      "kind", "event", "title", "status", "detail", "path", "diff", "tool",
                                      "tool_result", "created_at", "source"}));
  EXPECT_EQ(event.at("source"), json::value("tarnwick-native-tool-exec"));
}

TEST(ScrivelTurnEvents, ReasoningAssistantAndCallLane) {
  // The empty model drops the whole "with model" clause from the sentence.
  auto plain = runtime_turn_reasoning_event("s", "c", 2, "explicit-tool-calls", "", 3, 9);
  EXPECT_EQ(plain.at("detail"),
            json::value("Planner step 2 used explicit-tool-calls and selected 3 tool call(s)."));
  EXPECT_EQ(plain.at("id"), json::value("tarnwick-s-c-planner-step-2-9"));
  // The same sentence fills both detail and content; this case reads it from content, the one
  // above from detail.
  auto model = runtime_turn_reasoning_event("s", "c", 1, "model-tool-calls", "m1", 0, 9);
  EXPECT_EQ(model.at("content"),
            json::value("Planner step 1 used model-tool-calls with model `m1` and selected 0 tool call(s)."));
  auto assistant = runtime_turn_assistant_event("s", "c", 1, "hello", 9);
  EXPECT_EQ(assistant.at("id"), json::value("tarnwick-s-c-assistant-step-1-9"));
  EXPECT_EQ(assistant.at("lane"), json::value("transcript"));
  // Before a call has run, a patch tool is placed by its path alone, unlike in the result event,
  // where it is diff either way.
  EXPECT_EQ(runtime_turn_tool_call_lane("apply_patch", ""), "tool");
  EXPECT_EQ(runtime_turn_tool_call_lane("apply_patch", "a"), "diff");
  EXPECT_EQ(runtime_turn_tool_call_lane("edit", ""), "diff");
  // The name wins over the path, so the path "a" does not move the check out of test.
  EXPECT_EQ(runtime_turn_tool_call_lane("roza_check", "a"), "test");
  EXPECT_EQ(runtime_turn_tool_call_lane("finish", ""), "review");
}

TEST(ScrivelTurnEvents, DeferredSteering) {
  // The empty `text` is passed over and `packet` is asked before `payload`, so "go left" wins over
  // "no".
  auto event = runtime_turn_deferred_steer_event(
      "s", "c7", json::parse(R"({"text":"","packet":{"message":"go left"},"payload":{"message":"no"}})"), 3);
  EXPECT_EQ(event.at("steering_text"), json::value("go left"));
  EXPECT_EQ(event.at("id"), json::value("tarnwick-s-c7-steer_deferred-3"));
  EXPECT_EQ(
      event.at("detail"),
      json::value("Tarnwick saved steering for command c7 and will apply it to the next Scrivel turn."));
  // c7 has only been deferred, whereas c8 has an applied event; an event of one command must not
  // settle the other.
  auto events = json::parse(R"([{"command_id":"c7","kind":"steer_deferred"},
                                {"command_id":"c8","kind":"steer_applied"}])")
                    .as_array();
  EXPECT_FALSE(runtime_turn_deferred_steer_settled(events, "c7"));
  EXPECT_TRUE(runtime_turn_deferred_steer_settled(events, "c8"));
  EXPECT_FALSE(runtime_turn_deferred_steer_settled({}, "c8"));
}

TEST(ScrivelTurnEvents, RequestPredicates) {
  EXPECT_TRUE(runtime_turn_requests_tests("test the parser"));
  // The bare word lacks the blank that the prefix "test " requires.
  EXPECT_FALSE(runtime_turn_requests_tests("test"));
  EXPECT_TRUE(runtime_turn_requests_tests("please run the tests"));
  // This fails twice over: the capital R does not match, and no blank stands before the word.
  EXPECT_FALSE(runtime_turn_requests_tests("Run tests"));
  EXPECT_TRUE(runtime_turn_request_has_word("look at the code.", "code"));
  // Several different marks in a row are trimmed from each end.
  EXPECT_TRUE(runtime_turn_request_has_word("(`code`)", "code"));
  // The trimmed piece must equal the word; containing it is not enough.
  EXPECT_FALSE(runtime_turn_request_has_word("the codebase", "code"));
  // A tab does not split the text, so the piece is the whole string.
  EXPECT_FALSE(runtime_turn_request_has_word("the\tcode", "code"));
}

}  // namespace
