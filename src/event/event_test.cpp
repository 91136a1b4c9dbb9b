/*
 * Checks the JSON form of events in both directions, then the block sharing of EventList, the kind
 * predicates and the inbox queue. A description goes through to_json or a text stream to text, and
 * text goes through json::parse and from_json back to a value or to an error with a position. The
 * JSON tests are tables of cases, compared as exact text, as whole values or as "pointer:
 * message". The list test edits one of several lists that share blocks and looks at the others.
 * The queue test drives its clock and id source by hand, so that times and ids can be foretold.
 */
#include "event/event.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "event/event_list.hpp"
#include "event/external_event_queue.hpp"
#include "platform/json/stream.hpp"
#include "trelmont/clock/clock.hpp"
#include "trelmont/uuid/generator.hpp"

namespace json = platform::json;
using namespace event;

namespace {

// The text of this id is spelled out again inside expected JSON strings below, so the two must
// change together.
const Uuid kId = trelmont::uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
// Differs from kId so that a description's id can be told from its event's: the round trip puts
// MessageQueued{kOther} inside an event whose own id is kId, and a reader that mixed them up would
// fail.
const Uuid kOther = trelmont::uuid::parse("11111111-2222-4333-8444-555555555555");

// Goes by way of the JSON value; the streamed text is later held against the same expectation, so
// the two writers cannot drift apart.
std::string write(const EventDesc& d) { return json::write(d.to_json()); }

// Decodes a bare description, without the id and time of an event around it. A decoding error is
// not caught here and fails the calling test.
EventDesc read(const std::string& text) { return EventDesc::from_json(json::parse(text), {}); }

// The decoding error of `text` as "pointer: message".
std::string read_error(const std::string& text) {
  // Just json::DecodeError becomes text. An exception of another type leaves the helper and gtest
  // reports the test as failed.
  try {
    Event::from_json(json::parse(text), {});
  } catch (const json::DecodeError& e) {
    // The pointer of the root is empty, so an error about the whole document begins with the
    // colon, as in ": expected object".
    return e.pointer() + ": " + e.message();
  }
  // Matches none of the expected errors, so a bad input that is accepted shows up as a mismatch.
  return "decoded";
}

// Whole texts are compared, so a changed key order, an extra key or a dropped one fails. An absent
// prompt leaves its key out, while a Failed event with a null error still writes "error":null.
TEST(EventJson, EveryCaseWritesItsKeysInOrder) {
  auto schema = json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})");
  // The expected text for usage is computed from this same value, so that case checks where usage
  // stands in the message, not what its inner keys are.
  auto usage = ai::usage(10, 5, std::nullopt, 3);
  // PreToolCall takes three forms by its argument text. Text that parses gives "args" as a JSON
  // value; no text gives "arguments":"" and no "args"; text that does not parse gives "args" as
  // the raw string plus an "error". Positions count from 1: in {"a": x} the x is the seventh
  // character, hence column 7.
  const std::pair<EventDesc, std::string> cases[] = {
      {ModelLoaded{"gpt"}, R"({"msg":"ModelLoaded","name":"gpt"})"},
      {PreConversation{}, R"({"msg":"PreConversation"})"},
      {PostConversation{}, R"({"msg":"PostConversation"})"},
      {SystemPromptSet{"be brief"}, R"({"msg":"SystemPromptSet","prompt":"be brief"})"},
      {SystemPromptSet{}, R"({"msg":"SystemPromptSet"})"},
      {MessageUnqueued{kId},
       R"({"msg":"MessageUnqueued","message":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"}})"},
      {MessageQueued{kId},
       R"({"msg":"MessageQueued","message":{"id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"}})"},
      {ToolAdded{tool::tool_desc("Reads a file", "read_file", schema)},
       R"({"msg":"ToolAdded","tool":{"name":"read_file","description":"Reads a file","schema":)"
       R"({"type":"object","properties":{"path":{"type":"string"}}}}})"},
      {PreToolCall{ai::tool_call("c1", "read_file", R"({"path":"a/b"})")},
       R"({"msg":"PreToolCall","tool_call":{"id":"c1","function":{"name":"read_file","arguments":"{\"path\":\"a/b\"}"},)"
       R"("type":"function"},"name":"read_file","args":{"path":"a/b"}})"},
      {PreToolCall{ai::tool_call("c2", "run")},
       R"({"msg":"PreToolCall","tool_call":{"id":"c2","function":{"name":"run","arguments":""},"type":"function"},)"
       R"("name":"run"})"},
      {PreToolCall{ai::tool_call("c3", "run", "{")},
       R"({"msg":"PreToolCall","tool_call":{"id":"c3","function":{"name":"run","arguments":"{"},"type":"function"},)"
       R"("name":"run","args":"{","error":"InvalidEof"})"},
      {PreToolCall{ai::tool_call("c4", "run", "{\"a\": x}")},
       R"({"msg":"PreToolCall","tool_call":{"id":"c4","function":{"name":"run","arguments":"{\"a\": x}"},)"
       R"("type":"function"},"name":"run","args":"{\"a\": x}","error":["InvalidChar",{"line":1,"column":7},"x"]})"},
      {PostToolCall{ai::tool_call("c1", "read_file", "{}"), ToolOutcome::result("hello"), "hello"},
       R"({"msg":"PostToolCall","tool_call":{"id":"c1","function":{"name":"read_file","arguments":"{}"},)"
       R"("type":"function"},"name":"read_file","result":"hello","text":"hello"})"},
      {PostToolCall{ai::tool_call("c1", "x", "{}"),
                    ToolOutcome::error(json::parse(R"(["ToolFailure","no"])")), "no"},
       R"({"msg":"PostToolCall","tool_call":{"id":"c1","function":{"name":"x","arguments":"{}"},)"
       R"("type":"function"},"name":"x","error":["ToolFailure","no"],"text":"no"})"},
      {TokenCounted{1234}, R"({"msg":"TokenCounted","token_count":1234})"},
      {ContextPruned{900, 542},
       R"({"msg":"ContextPruned","origin_token_count":900,"pruned_token_count":542})"},
      {AssistantMessageDelta{" hi"}, R"({"msg":"AssistantMessageDelta","content":" hi"})"},
      {AssistantMessage{std::nullopt, {}, "done"},
       R"({"msg":"AssistantMessage","tool_calls":[],"content":"done"})"},
      {AssistantMessage{usage, {ai::tool_call("c9", "ls", "{}")}, ""},
       R"({"msg":"AssistantMessage","tool_calls":[{"id":"c9","function":{"name":"ls","arguments":"{}"},)"
       R"("type":"function"}],"content":"","usage":)" +
           json::write(usage.to_openai().to_json()) + "}"},
      {UserMessage{"hello"}, R"({"msg":"UserMessage","content":"hello"})"},
      {Cancelled{}, R"({"msg":"Cancelled"})"},
      {Failed{nullptr}, R"({"msg":"Failed","error":null})"},
      {Pruned{kOther}, R"({"msg":"Pruned","id":"11111111-2222-4333-8444-555555555555"})"},
  };
  for (const auto& [desc, want] : cases) {
    EXPECT_EQ(write(desc), want) << desc.name();
    // The text written from where the texts are is the same, for the description and the whole event.
    std::string streamed;
    // The sink may be called several times for one description, so the pieces are appended and
    // compared as one text.
    json::TextStream w([&streamed](std::string_view piece) { streamed += piece; }, false);
    desc.write_json(w);
    // Must come before the comparison: text the stream still holds has not reached the sink until
    // then.
    w.flush();
    EXPECT_EQ(streamed, want) << desc.name();
    const Event e(kId, 1735632900000, desc);
    // Here the description is wrapped with an id and a time, which checks the direct text of the
    // whole event against the one made through the JSON value.
    EXPECT_EQ(e.json_text(), json::write(e.to_json())) << desc.name();
    // The text must carry no spare capacity. Equality is possible because these texts are longer
    // than the small buffer inside a std::string, whose capacity is fixed: the id alone has 36
    // characters.
    EXPECT_EQ(e.json_text().capacity(), e.json_text().size()) << desc.name();
  }
  // A large message is written in pieces, its text the same.
  const std::string big(std::size_t{300} * 1024, 'q');
  // 307200 plain characters followed by a quote and a newline, so the two characters that need
  // escaping come after the long run.
  const Event large(kId, 1, UserMessage{big + "\"\n"});
  EXPECT_EQ(large.json_text(), json::write(large.to_json()));
}

// Compares values, not text: a field lost by the writer or by the reader makes the event unequal
// to the one it came from.
TEST(EventJson, WritingAndReadingBackKeepsEveryCase) {
  // Includes the awkward values: a negative count, argument text that is not JSON, an error that
  // is null, and a prompt that is absent. A null error has to come back as an error and not as a
  // missing outcome.
  const EventDesc cases[] = {
      ModelLoaded{"m"},
      PreConversation{},
      PostConversation{},
      SystemPromptSet{"p"},
      SystemPromptSet{},
      MessageUnqueued{kId},
      MessageQueued{kOther},
      ToolAdded{tool::tool_desc("d", "n", json::parse(R"({"b":1,"a":[true]})"))},
      PreToolCall{ai::tool_call("c", "f", "{\"x\":1}")},
      PostToolCall{ai::tool_call("c", "f", "not json"), ToolOutcome::error(nullptr), "t"},
      PostToolCall{ai::tool_call("c", "f", "{}"), ToolOutcome::result(json::parse("{\"ok\":1}")), "t"},
      TokenCounted{-3},
      ContextPruned{1, 2},
      AssistantMessageDelta{"d"},
      AssistantMessage{ai::usage(1, 2, std::nullopt, 1), {ai::tool_call("a", "b", "{}")}, "c"},
      UserMessage{"u"},
      Cancelled{},
      Failed{json::parse("{\"e\":[1]}")},
      Pruned{kId},
  };
  for (const auto& desc : cases) {
    Event e(kId, 1735632900000, desc);
    EXPECT_EQ(Event::from_json(e.to_json(), {}), e) << desc.name();
  }
  // A tool call without argument text reads back with the empty text.
  auto back = read(write(PreToolCall{ai::tool_call("c", "f")}));
  // An absent argument text is written as "arguments":"", which cannot be told from an empty one
  // when read. The value changes on the way, so this case cannot stand in the table above.
  EXPECT_EQ(back.get<PreToolCall>().tool_call.arguments, std::optional<std::string>(""));
}

TEST(EventJson, ReadingTolerances) {
  // A null prompt and a missing prompt give the same description.
  EXPECT_EQ(read(R"({"msg":"SystemPromptSet","prompt":null})"), EventDesc(SystemPromptSet{}));
  // The key may be missing but not null: the error table below expects "tool_calls":null to be
  // refused.
  EXPECT_TRUE(read(R"({"msg":"AssistantMessage","content":"x"})").get<AssistantMessage>().tool_calls.empty());
  // "name", "args" and "error" of a PreToolCall are not read back.
  auto pre = read(R"({"msg":"PreToolCall","tool_call":{"id":"c","function":{"name":"f","arguments":"{"}},)"
                  R"("name":"other","args":7,"error":"InvalidEof"})");
  // The input contradicts itself on purpose: the outer name is "other" and the args are 7, yet the
  // call equals one built from "tool_call" alone.
  EXPECT_EQ(pre.get<PreToolCall>().tool_call, ai::tool_call("c", "f", "{"));
  // "result" wins over "error"; an "error" of null is a failure carrying null.
  auto both =
      read(R"({"msg":"PostToolCall","tool_call":{"id":"c","function":{"name":"f"}},"result":1,"error":2,)"
           R"("text":"t"})");
  EXPECT_EQ(both.get<PostToolCall>().result, ToolOutcome::result(1));
  auto null_error =
      read(R"({"msg":"PostToolCall","tool_call":{"id":"c","function":{"name":"f"}},"error":null,)"
           R"("text":"t"})");
  // So the reader has to test whether the key "error" is present, not whether its value is null;
  // otherwise this would count as having neither result nor error.
  EXPECT_EQ(null_error.get<PostToolCall>().result, ToolOutcome::error(nullptr));
  // The time: absent gives 0, a decimal string is accepted.
  auto id = R"("id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3")";
  EXPECT_EQ(
      Event::from_json(json::parse(std::string("{") + id + R"(,"desc":{"msg":"Cancelled"}})"), {}).created(),
      0);
  EXPECT_EQ(Event::from_json(
                json::parse(std::string("{") + id + R"(,"created":"42","desc":{"msg":"Cancelled"}})"), {})
                .created(),
            42);
}

// Both the wording and the pointer are part of what is checked, so rewording a message in a
// decoder means changing its row here.
TEST(EventJson, DecodingErrorsCarryTheirTextsAndPositions) {
  const std::string id = R"("id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3")";
  // Wraps a description in an otherwise valid event, so the error expected from it arises under
  // /desc.
  auto ev = [&](const std::string& desc) { return "{" + id + R"(,"created":1,"desc":)" + desc + "}"; };
  // Inside a description, a missing field is reported at /desc, and a field of the wrong type at
  // the field: ModelLoaded without "name" gives /desc, with "name":1 it gives /desc/name. A bad
  // "message" or "tool" object is the exception, reported at /desc as invalid. The event's own
  // "id" and "desc" are reported at their own place even when missing. Kinds are matched with
  // case, so "cancelled" is unknown.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", ": expected object"},
      {R"({"desc":{"msg":"Cancelled"}})", "/id: field 'id' is required"},
      {"{" + id + "}", "/desc: field 'desc' is required"},
      {R"({"id":5,"desc":{"msg":"Cancelled"}})", "/id: Uuid::from_json: expected string"},
      {"{" + id + R"(,"created":-1,"desc":{"msg":"Cancelled"}})",
       "/created: Timestamp::from_json: timestamp cannot be negative"},
      {ev("[]"), "/desc: Missing 'msg' field in OutgoingEvent"},
      {ev("{}"), "/desc: Missing 'msg' field in OutgoingEvent"},
      {ev(R"({"msg":3})"), "/desc: Missing 'msg' field in OutgoingEvent"},
      {ev(R"({"msg":"cancelled"})"), "/desc: Unknown 'msg' value in EventDesc: cancelled"},
      {ev(R"({"msg":"ModelLoaded"})"), "/desc: ModelLoaded event missing 'name' field"},
      {ev(R"({"msg":"ModelLoaded","name":1})"), "/desc/name: String::from_json: expected string"},
      {ev(R"({"msg":"MessageQueued"})"), "/desc: MessageQueued event missing 'message' field"},
      {ev(R"({"msg":"MessageQueued","message":{}})"),
       "/desc: Invalid 'message' field in MessageQueued event"},
      {ev(R"({"msg":"MessageUnqueued"})"), "/desc: MessageUnqueued event missing 'message' field"},
      {ev(R"({"msg":"MessageUnqueued","message":"x"})"),
       "/desc: Invalid 'message' field in MessageUnqueued event"},
      {ev(R"({"msg":"ToolAdded"})"), "/desc: ToolAdded event missing 'tool' field"},
      {ev(R"({"msg":"ToolAdded","tool":{"name":"a","description":"b"}})"),
       "/desc: Invalid 'tool' field in ToolAdded event"},
      {ev(R"({"msg":"PreToolCall"})"), "/desc: PreToolCall event missing 'tool_call' field"},
      {ev(R"({"msg":"PostToolCall"})"), "/desc: PostToolCall event missing 'tool_call' field"},
      {ev(R"({"msg":"PostToolCall","tool_call":{"id":"c","function":{"name":"f"}},"text":"t"})"),
       "/desc: PostToolCall event missing both 'result' and 'error' fields"},
      {ev(R"({"msg":"PostToolCall","tool_call":{"id":"c","function":{"name":"f"}},"result":1})"),
       "/desc: PostToolCall event missing 'text' field"},
      {ev(R"({"msg":"TokenCounted"})"), "/desc: TokenCounted event missing 'token_count' field"},
      {ev(R"({"msg":"TokenCounted","token_count":"1"})"),
       "/desc/token_count: Int::from_json: expected number"},
      {ev(R"({"msg":"ContextPruned","pruned_token_count":1})"),
       "/desc: ContextPruned event missing 'origin_token_count' field"},
      {ev(R"({"msg":"ContextPruned","origin_token_count":1})"),
       "/desc: ContextPruned event missing 'pruned_token_count' field"},
      {ev(R"({"msg":"AssistantMessageDelta"})"),
       "/desc: AssistantMessageDelta event missing 'content' field"},
      {ev(R"({"msg":"AssistantMessage"})"), "/desc: AssistantMessage event missing 'content' field"},
      {ev(R"({"msg":"AssistantMessage","tool_calls":null,"content":""})"),
       "/desc/tool_calls: Array::from_json: expected array"},
      {ev(R"({"msg":"UserMessage"})"), "/desc: Missing 'content' field in UserMessage event"},
      {ev(R"({"msg":"Failed"})"), "/desc: Missing 'error' field in Failed event"},
      {ev(R"({"msg":"Pruned"})"), "/desc: Pruned event missing 'id' field"},
      {ev(R"({"msg":"Pruned","id":"nope"})"), "/desc/id: Uuid::from_json: InvalidOctet(\"nope\")"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_error(text), want) << text;
}

// Copies of a list share its blocks: whatever one of them does afterwards (appending, editing an event in a
// shared block, editing the middle), the other keeps the events it had.
TEST(EventList, ACopyKeepsItsEventsWhateverTheOriginalDoes) {
  // One number gives the id, the time and the text, so events differ from one another and the
  // erase_if edit below can choose by created().
  auto user = [](std::uint64_t n) {
    return Event(trelmont::uuid::Uuid{n, n}, static_cast<std::int64_t>(n), UserMessage{std::to_string(n)});
  };
  // Takes the list as const, so walking it uses the reading operator[] and neither copies a block
  // nor changes the stamp.
  auto texts = [](const EventList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.desc().get<UserMessage>().content);
    return out;
  };
  // Sizes around the block's (512 events): inside the first block, exactly full, into the third.
  for (const std::uint64_t size : {3ULL, 512ULL, 1100ULL}) {
    EventList original;
    // 1100 events fill two blocks of 512 and leave 76 in a third; the last one, index 1099, is at
    // place 75 of block 2.
    for (std::uint64_t n = 0; n < size; ++n) original.push_back(user(n));
    const std::vector<std::string> before = texts(original);
    // Every edit has to change the texts, and the erase at begin() + 1 needs at least two events.
    // The append takes a different path by size: at 3 and 1100 the shared last block is copied
    // first, while at 512 a new block is started and nothing is copied.
    const std::vector<std::function<void(EventList&)>> edits = {
        [&](EventList& l) { l.push_back(user(9000)); },
        [&](EventList& l) { l[0] = user(9001); },
        [&](EventList& l) { l[size - 1] = user(9002); },
        [&](EventList& l) { l.erase(l.begin() + 1); },
        [&](EventList& l) { l.insert(l.begin(), user(9003)); },
        [&](EventList& l) { l.erase_if([](const Event& e) { return e.created() % 2 == 0; }); },
        [&](EventList& l) { l.clear(); },
    };
    for (std::size_t k = 0; k < edits.size(); ++k) {
      // After the next line three lists hold the same blocks, so an edit that wrote in place would
      // show in both of the others.
      EventList edited = original;
      EventList copy = edited;
      edits[k](edited);
      EXPECT_EQ(texts(copy), before) << "size " << size << ", edit " << k << " of the original";
      // Compares by the events' own equality, where texts() sees the content alone, and shows that
      // the first list is untouched too.
      EXPECT_EQ(copy, original);
      // The roles are now turned round: the list copied from is kept and its copy is edited.
      EventList other = original;
      EventList changed = other;
      edits[k](changed);
      EXPECT_EQ(texts(other), before) << "size " << size << ", edit " << k << " of the copy";
      // Guards the checks above, which an edit that did nothing would also pass.
      EXPECT_NE(texts(changed), before) << "size " << size << ", edit " << k;
    }
  }
}

TEST(EventPredicates, LookOnlyAtTheKind) {
  // Id and time are the same for all, so the answers can differ by the description alone.
  auto e = [](EventDesc d) { return Event(kId, 0, std::move(d)); };
  EXPECT_TRUE(e(PreConversation{}).is_starting());
  EXPECT_FALSE(e(PostConversation{}).is_starting());
  EXPECT_TRUE(e(PostConversation{}).is_stopping());
  EXPECT_TRUE(e(Failed{nullptr}).is_stopping());
  // A cancellation comes in from outside and does not count as stopping; PostConversation and
  // Failed do.
  EXPECT_FALSE(e(Cancelled{}).is_stopping());
  EXPECT_TRUE(e(Cancelled{}).is_cancellation());
  EXPECT_TRUE(e(Cancelled{}).is_incoming());
  EXPECT_TRUE(e(UserMessage{"x"}).is_incoming());
  EXPECT_FALSE(e(AssistantMessage{}).is_incoming());
}

TEST(ExternalEventQueue, SendsWithFreshIdsAndPollsIncomingInOrder) {
  // Starts at 1000 and moves on by 5 with a reading, which gives the times 1000 and 1005 expected
  // below.
  trelmont::clock::ManualClock clock(1000, 5);
  ExternalEventQueue inbox(std::make_shared<trelmont::uuid::CounterSource>(1), clock);
  // Polling an empty inbox returns at once with nothing. It also uses up no time or id, since the
  // first event sent afterwards still has time 1000 and the first id.
  EXPECT_TRUE(inbox.poll().empty());
  inbox.send(UserMessage{"first"});
  inbox.send(Cancelled{});
  auto got = inbox.poll();
  // Stops the test here on a wrong count, so the indexing below stays in range.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].desc(), EventDesc(UserMessage{"first"}));
  EXPECT_EQ(got[1].desc(), EventDesc(Cancelled{}));
  // An id takes two values from the counter: 1 and 2 for this one, 3 and 4 for the next. The
  // leading 4 and 8 of the third and fourth groups are the UUID version and variant bits set over
  // them.
  EXPECT_EQ(got[0].id().to_string(), "00000000-0000-4001-8000-000000000002");
  EXPECT_EQ(got[1].id().to_string(), "00000000-0000-4003-8000-000000000004");
  EXPECT_EQ(got[0].created(), 1000);
  EXPECT_EQ(got[1].created(), 1005);
  // Another kind ends the take and is dropped; what follows waits for the next poll.
  inbox.send(UserMessage{"a"});
  // The first poll takes "a", meets this event, removes it and stops. Had it been left in the
  // queue, the second poll would not reach "b".
  inbox.send(TokenCounted{1});
  inbox.send(UserMessage{"b"});
  got = inbox.poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].desc(), EventDesc(UserMessage{"a"}));
  got = inbox.poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].desc(), EventDesc(UserMessage{"b"}));
  // The default inbox seeds itself from the system's entropy.
  ExternalEventQueue seeded;
  seeded.send(UserMessage{"x"});
  seeded.send(UserMessage{"y"});
  got = seeded.poll();
  ASSERT_EQ(got.size(), 2u);
  // These ids cannot be foretold, so the test can ask no more than that they differ.
  EXPECT_NE(got[0].id(), got[1].id());
}

}  // namespace
