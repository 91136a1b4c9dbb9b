/*
 * Replays small hand-written JSON logs into conversation documents and checks what comes out, from
 * turn status and times down to the wording of single work steps. Most tests send their logs
 * through one helper to session_conversation and then look into the rendered turns. The others
 * call the shared text and status rules, the step builder or the step-settling function directly.
 * Commands, events and receipts meet in a turn through their command_id, so a log must repeat the
 * id of its command to affect that turn. Each test builds its own documents, so the tests can run
 * in any order.
 */
#include "scrivel/session/conversation.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/json.hpp"

namespace json = platform::json;
using namespace scrivel;

namespace {

// Returns the array by value, so it outlives the parsed document, which is a temporary here.
json::array parse_array(std::string_view text) { return json::parse(text).as_array(); }

// Takes events before receipts, while session_conversation wants receipts first. Both have the
// same type there, so a swapped pair would still compile and only show up as failed checks.
json::object conversation(std::string_view commands, std::string_view events,
                          std::string_view receipts = "[]") {
  // The fixed sequence 7 is what the revision check in the empty-journal test expects.
  return session_conversation(json::parse(R"({"session_id":"s"})"), parse_array(commands),
                              parse_array(receipts), parse_array(events), 7);
}

// The result points into doc, so pass a named document that outlives it. A temporary would also
// bind to this parameter and leave the reference dangling.
const json::value& turn(const json::object& doc, std::size_t i) { return doc.at("turns").as_array().at(i); }

// One prompt command that most tests replay. It carries no created_at, so a time checked on its
// turn has to come from an event or a receipt.
constexpr std::string_view prompt_c1 =
    R"([{"command_id":"c1","command":{"command":"prompt","text":"Fix it","packet":{"command_id":"c1","client_turn_id":"t1"}}}])";

TEST(ScrivelConversationRules, StatusMergeAndTimes) {
  struct Merge {
    const char *current, *incoming, *result;
  };
  // Failed, cancelled and done each hold against the later word paired with them here. "completed"
  // is not one of the draft's status words, so it leaves a queued turn queued.
  for (auto [current, incoming, result] :
       {Merge{"failed", "running", "failed"}, Merge{"cancelled", "done", "cancelled"},
        Merge{"done", "running", "done"}, Merge{"queued", "queued", "queued"},
        Merge{"queued", "completed", "queued"}})
    EXPECT_EQ(conversation_merge_status(current, incoming), result) << current << " " << incoming;
  // As plain text "999" would sort after "1000", because 9 is greater than 1. Comparing length
  // first, 3 against 4, gives the numeric order, and the swapped call shows that argument order
  // does not matter.
  EXPECT_EQ(conversation_latest_timestamp("999", "1000"), "1000");
  EXPECT_EQ(conversation_latest_timestamp("1000", "999"), "1000");
  // An absent time reads as empty text, which must lose from either side or it would wipe out a
  // known time.
  EXPECT_EQ(conversation_latest_timestamp("5", ""), "5");
  EXPECT_EQ(conversation_latest_timestamp("", "5"), "5");
  EXPECT_EQ(conversation_turn_index({}, ""), -1);
  // The vertical tab is not trimmed. It ends the text, so the newline and space before it stay
  // too, while the leading space, tab, carriage return and newline go.
  EXPECT_EQ(conversation_trim(" \t\r\nx y\n \v"), "x y\n \v");
}

TEST(ScrivelConversation, EmptyJournalAndControlCommands) {
  // Steering, cancelling and a packet action such as "note" show no turn of their own, and
  // assistant text sent for such a command does not bring one up. The source count still includes
  // both events, even the one without a command_id.
  auto doc = conversation(
      R"([{"command_id":"a","command":{"command":"steer","text":"x"}},{"command_id":"b","command":{"command":"cancel"}},
          {"command_id":"d","command":{"packet":{"action":"note"},"text":"n"}}])",
      R"([{"command_id":"a","kind":"assistant_delta","content":"hi"},{"kind":"x"}])");
  // Pins the number of top-level members, so adding or dropping one in the document means changing
  // this check.
  EXPECT_EQ(doc.size(), 13u);
  EXPECT_EQ(doc.at("turn_count"), json::value(0));
  EXPECT_EQ(doc.at("source_event_count"), json::value(2));
  EXPECT_EQ(doc.at("revision"), json::value(7));
  EXPECT_EQ(doc.at("workspace_id"), json::value(""));
  EXPECT_EQ(doc.at("kind"), json::value("scrivel-conversation"));
}

TEST(ScrivelConversation, RepeatedCommandAndHiddenTurns) {
  // c0 holds only blanks and gets no visible turn. The second c1 entry updates the existing turn:
  // client id t1 and start 10 stay, and only the update time moves, to 20.
  auto doc = conversation(
      R"([{"command_id":"c0","created_at":"5","command":{"text":"   "}},
          {"command_id":"c1","created_at":"10","command":{"text":"First","packet":{"client_turn_id":"t1","workspace_id":"w"}}},
          {"command_id":"c1","created_at":"20","command":{"packet":{"client_turn_id":"t9"}}}])",
      R"([{"command_id":"c1","kind":"reasoning_delta","id":"e1"}])");
  ASSERT_EQ(doc.at("turn_count"), json::value(1));
  const auto& t = turn(doc, 0);
  EXPECT_EQ(t.at("ordinal"), json::value(1));
  EXPECT_EQ(t.at("client_turn_id"), json::value("t1"));
  EXPECT_EQ(t.at("started_at"), json::value("10"));
  EXPECT_EQ(t.at("updated_at"), json::value("20"));
  // The repeated entry has no text, and the turn's user message ends up empty although the first
  // entry said "First".
  EXPECT_EQ(t.at("user"), json::object{});
  EXPECT_EQ(t.at("status"), json::value("running"));
  EXPECT_EQ(t.at("work").at("summary"), json::value("Reviewing the request"));
  EXPECT_EQ(t.at("work").at("live").at("item_id"), json::value("turn:c1:work-live"));
  EXPECT_EQ(doc.at("workspace_id"), json::value("w"));
}

TEST(ScrivelConversation, DeltasTerminalAndFinal) {
  // The two pieces name their type and text through different members, kind with content and event
  // with detail, and both must be recognised as assistant text.
  auto pending = conversation(prompt_c1, R"([{"command_id":"c1","kind":"assistant_delta","content":"Hello"},
                                             {"command_id":"c1","event":"assistant_delta","detail":" world"}])");
  // Comparing the written text also fixes the order of the members, which a comparison of single
  // values would not.
  EXPECT_EQ(
      json::write(turn(pending, 0).at("assistant")),
      R"({"role":"assistant","item_id":"turn:c1:assistant","content":"Helloworld","status":"running","command_id":"c1","client_turn_id":"t1"})");
  EXPECT_EQ(turn(pending, 0).at("user").at("owner").at("action"), json::value("prompt"));

  auto failed = conversation(
      prompt_c1, R"([{"command_id":"c1","kind":"runtime.turn_finished","status":"failed","id":"e9"}])");
  EXPECT_EQ(turn(failed, 0).at("status"), json::value("failed"));
  // The terminal event brings no answer, so the turn gets a standing failure message in place of
  // an empty assistant.
  EXPECT_EQ(
      turn(failed, 0).at("assistant").at("content"),
      json::value("Scrivel could not complete this request. Review the failed work details and try again."));
  EXPECT_EQ(turn(failed, 0).at("assistant").at("status"), json::value("failed"));

  // The bare word "finished" is not taken as an answer: the assistant stays empty and the turn
  // queued, yet the event's time still counts as an update.
  auto finished = conversation(
      prompt_c1, R"([{"command_id":"c1","kind":"finish","detail":" finished ","created_at":"9"}])");
  EXPECT_EQ(turn(finished, 0).at("assistant"), json::object{});
  EXPECT_EQ(turn(finished, 0).at("updated_at"), json::value("9"));
  EXPECT_EQ(turn(finished, 0).at("status"), json::value("queued"));

  // A final answer wins over an earlier failure; a later failed receipt fails the draft but adds no message.
  auto answered =
      conversation(prompt_c1,
                   R"([{"command_id":"c1","event":"tool_result","tool":"shell","status":"failed","id":"x"},
                                   {"command_id":"c1","kind":"finish","tool_result":{"metadata":{"answer":" Done. "}}}])",
                   R"([{"command_id":"c1","status":"runtime-failed","completed_at":3}])");
  EXPECT_EQ(turn(answered, 0).at("status"), json::value("done"));
  EXPECT_EQ(turn(answered, 0).at("assistant").at("content"), json::value("Done."));
  // Turn and work are judged separately: the answer makes the turn done while its work still
  // reports the failure.
  EXPECT_EQ(turn(answered, 0).at("work").at("status"), json::value("failed"));
  EXPECT_EQ(turn(answered, 0).at("work").at("steps").at(0).at("status"), json::value("failed"));
}

TEST(ScrivelConversation, Receipts) {
  // With no answer in the log, a failed receipt alone is enough to give the turn a failed
  // assistant message.
  auto failed = conversation(prompt_c1, "[]", R"([{"command_id":"c1","status":"runtime-failed"}])");
  EXPECT_EQ(turn(failed, 0).at("status"), json::value("failed"));
  EXPECT_EQ(turn(failed, 0).at("assistant").at("status"), json::value("failed"));
  // The shell output is passed over and the answer is sought in the finish result. Its metadata
  // answer is empty, so its output is used, trimmed from " out " to "out". The completion time is
  // a text because a JSON number would read as empty.
  auto output = conversation(prompt_c1, "[]",
                             R"([{"command_id":"c1","status":"runtime-failed","id":"r","completed_at":"42",
                                  "execution":{"tool_results":[{"tool":"shell","output":"no"},
                                                               {"tool":"finish","metadata":{"answer":""},"output":" out "}]}}])");
  EXPECT_EQ(turn(output, 0).at("assistant").at("content"), json::value("out"));
  EXPECT_EQ(turn(output, 0).at("assistant").at("created_at"), json::value("42"));
  EXPECT_EQ(turn(output, 0).at("updated_at"), json::value("42"));
  auto done = conversation(prompt_c1, "[]", R"([{"command_id":"c1","status":"runtime-completed"}])");
  EXPECT_EQ(turn(done, 0).at("status"), json::value("done"));
}

TEST(ScrivelConversationWork, ToolCallAndResultShareAStep) {
  auto doc = conversation(prompt_c1, R"([
    {"command_id":"c1","event":"tool_call","tool":"shell","tool_call_id":"k1","status":"running","id":"e1"},
    {"command_id":"c1","event":"tool_result","tool":"shell","tool_call_id":"k1","status":"done","id":"e2",
     "tool_result":{"output":"ok","metadata":{"cmd":"make","status":0,"truncated":true}}}])");
  const auto& work = turn(doc, 0).at("work");
  ASSERT_EQ(work.at("steps").as_array().size(), 1u);
  const auto& step = work.at("steps").at(0);
  // The step id comes from the shared call id k1, so it stays the same when the result arrives,
  // while event_id moves on to the result's e2.
  EXPECT_EQ(step.at("item_id"), json::value("turn:c1:work:k1"));
  EXPECT_EQ(step.at("title"), json::value("Finished command"));
  EXPECT_EQ(step.at("event_id"), json::value("e2"));
  // Command and exit code come from the metadata members cmd and status. Members the events do not
  // supply are still written, as empty texts or, for arguments, as the text "{}".
  EXPECT_EQ(
      json::write(step.at("evidence")),
      R"({"kind":"tool","state":"recorded","path":"","diff":"","command":"make","output":"ok","exit_code":0,)"
      R"("truncated":true,"approval_id":"","target_command_id":"","tool_call_id":"k1","arguments":"{}"})");
  // The only step is done, but nothing in the log has ended the turn, so the work still counts as
  // running.
  EXPECT_EQ(work.at("status"), json::value("running"));
  EXPECT_EQ(work.at("summary"), json::value("Finished command"));
}

TEST(ScrivelConversationWork, ResultWithoutIdsClosesTheLatestOpenCall) {
  // The first result names x.txt and so closes call a, although b is newer. The second has no path
  // and closes b, the one call still open. The third finds no open call and becomes a step of its
  // own, making three steps from five events.
  auto doc = conversation(prompt_c1, R"([
    {"command_id":"c1","event":"tool_call","tool":"write","tool_call_id":"a","path":"x.txt","status":"running"},
    {"command_id":"c1","event":"tool_call","tool":"write","tool_call_id":"b","path":"y.txt","status":"running"},
    {"command_id":"c1","event":"tool_result","tool":"write","path":"x.txt","status":"done"},
    {"command_id":"c1","event":"tool_result","tool":"write","status":"done"},
    {"command_id":"c1","event":"tool_result","tool":"write","status":"done"}])");
  const auto& steps = turn(doc, 0).at("work").at("steps").as_array();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].at("item_id"), json::value("turn:c1:work:a"));
  EXPECT_EQ(steps[0].at("status"), json::value("done"));
  EXPECT_EQ(steps[1].at("item_id"), json::value("turn:c1:work:b"));
  EXPECT_EQ(steps[1].at("status"), json::value("done"));
  EXPECT_EQ(steps[2].at("item_id"), json::value("turn:c1:work:status:0"));
}

TEST(ScrivelConversationWork, StepsFromSingleEvents) {
  struct Case {
    const char* event;
    const char* kind;
    const char* title;
    const char* summary;
    const char* state;  // "" for no evidence
  };
  // Calls are worded in the present tense and results as finished or failed. Applying and
  // reverting a patch share title and summary, so only the evidence state tells them apart. The
  // padded path shows that paths are trimmed before they are quoted.
  const Case cases[] = {
      {R"({"event":"tool_result","lane":"diff","tool":"apply_patch","status":"done","path":"a.c"})", "edit",
       "Updated files", "Updated `a.c`.", "applied"},
      {R"({"event":"tool_result","lane":"diff","tool":"revert_patch","status":"done","path":"a.c"})", "edit",
       "Updated files", "Updated `a.c`.", "reverted"},
      {R"({"event":"tool_result","lane":"diff","tool":"apply_patch","status":"done"})", "edit",
       "Updated files", "Updated the relevant files.", "applied"},
      {R"({"event":"tool_call","tool":"read","path":" src/x "})", "context", "Checking context",
       "Reading `src/x`.", ""},
      {R"({"event":"tool_result","tool":"grep","status":"failed"})", "context", "Could not check context",
       "Could not read project context.", ""},
      {R"({"kind":"tool.approval_requested","approval_id":"p","tool":"shell"})", "approval",
       "Approval needed", "Review `shell` before Tarnwick continues.", "pending"},
      {R"({"kind":"test_result","lane":"test","status":"done"})", "test", "Checking result",
       "Finished checking the result.", "passed"},
      {R"({"kind":"runtime.planner_failed"})", "thought", "Using a local plan",
       "The model plan was unavailable, so Tarnwick continued with a bounded local plan.", ""},
      {R"({"kind":"runtime.turn_started"})", "status", "Starting request", "Started working on the request.",
       ""},
      {R"({"event":"tool_call","tool":"todo_write","status":"failed"})", "tool", "Choosing next action",
       "This work step failed.", "failed"},
  };
  for (const auto& c : cases) {
    // Names the event in a failure message, since all the cases share the same check lines.
    SCOPED_TRACE(c.event);
    auto event = json::parse(c.event);
    // The step builder is called directly below, so this separately checks that the replay would
    // regard the event as visible work.
    EXPECT_TRUE(conversation_event_is_visible_progress(event));
    auto step = conversation_work_step(event);
    EXPECT_EQ(step.at("kind"), json::value(c.kind));
    EXPECT_EQ(step.at("title"), json::value(c.title));
    EXPECT_EQ(step.at("summary"), json::value(c.summary));
    // Read with an empty default, so evidence without a state matches the "" cases.
    EXPECT_EQ(scrivel_json_string(step.at("evidence"), "state", ""), c.state);
  }
}

TEST(ScrivelConversationWork, PlannerAndStatusRules) {
  auto doc = conversation(prompt_c1, R"([
    {"command_id":"c1","kind":"runtime.planner_selected","id":"p1"},
    {"command_id":"c1","kind":"runtime.planner_failed","id":"p2"}])");
  const auto& steps = turn(doc, 0).at("work").at("steps").as_array();
  // Planner events share one fixed step id, so the second replaces the first. A failed planner
  // still leaves the step done and the turn running, because work goes on with a local plan.
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].at("item_id"), json::value("turn:c1:work:planner"));
  EXPECT_EQ(steps[0].at("event_id"), json::value("p2"));
  EXPECT_EQ(steps[0].at("status"), json::value("done"));
  EXPECT_EQ(turn(doc, 0).at("status"), json::value("running"));

  auto back = conversation(prompt_c1, R"([
    {"command_id":"c1","event":"tool_result","tool":"shell","status":"failed","id":"a"},
    {"command_id":"c1","event":"tool_call","tool":"shell","status":"running","id":"b"}])");
  // A failed tool result does not end the turn: the next call finds it running.
  EXPECT_EQ(turn(back, 0).at("status"), json::value("running"));

  ConversationTurnDraft draft;
  draft.steps = {json::object{{"status", "running"}}, json::object{{"status", "queued"}},
                 json::object{{"status", "failed"}}};
  // "completed" is neither "failed" nor "cancelled", so open steps become done. The step that had
  // already failed keeps its status.
  conversation_settle_work_steps(draft, "completed");
  EXPECT_EQ(draft.steps[0].at("status"), json::value("done"));
  EXPECT_EQ(draft.steps[1].at("status"), json::value("done"));
  EXPECT_EQ(draft.steps[2].at("status"), json::value("failed"));
  draft.status = "done";
  // Given an empty assistant message, a draft marked done still reports its work as running, even
  // though no step is open any more.
  EXPECT_EQ(conversation_work_status(draft, {}), "running");
}

}  // namespace
