/*
 * Checks the stream's record builders, its two payload framings and the long poll. The record and
 * payload tests call plain functions on a fixed event list and compare whole texts, so the order
 * of members counts as well as their values. The wait tests drive the coroutines through
 * `block_on` against a journal in a temporary directory, first without a journal, then after an
 * append, and last with an append that arrives during the wait.
 */
#include "scrivel/read_model/event_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/json/value.hpp"
#include "scrivel/journal/journal.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// Keeps the order in which the object holds its members, so comparing the result checks order as
// well as presence.
std::vector<std::string> keys_of(const json::value& record) {
  std::vector<std::string> keys;
  for (const auto& member : record.as_object()) keys.emplace_back(member.key());
  return keys;
}

// The sequences 2, 5 and 9 leave gaps, so a sequence cannot be mistaken for a position 1, 2 or 3.
// The second event has no lane and the third has no id and a numeric kind, to reach the defaults.
json::array three_events() {
  return json::parse(R"([{"id":"e1","kind":"a","lane":"tool","journal_sequence":2},
                         {"id":"e2","kind":"b","journal_sequence":5},
                         {"kind":7,"journal_sequence":9}])")
      .as_array();
}

TEST(StreamRecords, MetaEventsAndDoneAfterSince) {
  auto records = stream_records("s1", "/b", three_events(), 2, 100, 25, 50, 2);
  // The event with sequence 2 is not newer than `since` 2, so 5 and 9 remain: meta, two events,
  // done. A fatal check, because the lines below index up to record 3.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(
      keys_of(records[0]),
      (std::vector<std::string>{"type", "kind", "protocol", "owner", "session_id", "book_root", "event_count",
                                "since", "emitted_count", "latest_sequence", "next_since", "wait_ms",
                                "poll_ms", "wait_elapsed_ms", "wait_attempt_count", "source"}));
  // `event_count` is 3 for the whole journal, while `emitted_count` is 2 for the events after
  // `since`.
  EXPECT_EQ(json::write(records[0]),
            R"({"type":"meta","kind":"scrivel-stream-meta","protocol":"scrivel.v1","owner":"tarnwick",)"
            R"("session_id":"s1","book_root":"/b","event_count":3,"since":2,"emitted_count":2,)"
            R"("latest_sequence":9,"next_since":9,"wait_ms":100,"poll_ms":25,"wait_elapsed_ms":50,)"
            R"("wait_attempt_count":2,"source":"tarnwick-durable-scrivel-events"})");
  EXPECT_EQ(
      keys_of(records[1]),
      (std::vector<std::string>{"type", "kind", "protocol", "owner", "session_id", "book_root", "sequence",
                                "since", "event", "event_id", "event_kind", "event_lane", "source"}));
  EXPECT_EQ(records[1].at("sequence"), json::value(5));
  EXPECT_EQ(records[1].at("event_lane"), json::value("runtime"));
  // The kind 7 is no string and reads as empty, as does the absent id.
  EXPECT_EQ(records[2].at("event_kind"), json::value(""));
  EXPECT_EQ(records[2].at("event_id"), json::value(""));
  EXPECT_EQ(json::write(records[3]),
            R"({"type":"done","kind":"scrivel-stream-done","protocol":"scrivel.v1","owner":"tarnwick",)"
            R"("session_id":"s1","book_root":"/b","sequence":9,"since":2,"emitted_count":2,"next_since":9,)"
            R"("wait_ms":100,"poll_ms":25,"wait_elapsed_ms":50,"wait_attempt_count":2,)"
            R"("source":"tarnwick-durable-scrivel-events"})");
}

TEST(StreamRecords, SequencesDefaultToPositionsAndNegativeSinceIsZero) {
  auto events =
      json::parse(R"([{"kind":"a"},{"kind":"b","journal_sequence":"x"},{"journal_sequence":-4}])").as_array();
  // The first event has no sequence and the second has a string, so they take their positions 1
  // and 2. The -4 is a number and is kept; were it replaced by its position, the latest would be
  // 3.
  EXPECT_EQ(stream_latest_sequence(events), 2);
  EXPECT_EQ(stream_event_count_after(events, 1), 1);
  EXPECT_EQ(stream_latest_sequence(json::array{}), 0);
  auto records = stream_records("s", "/b", events, -3, 0, 25, 0, 0);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].at("since"), json::value(0));
  EXPECT_EQ(records[2].at("sequence"), json::value(2));
}

TEST(StreamPayloads, LinesAndBlocks) {
  auto jsonl = stream_jsonl_payload("s1", "/b", three_events(), 0, 0, 100, 0, 0);
  EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 5);
  EXPECT_TRUE(jsonl.starts_with(R"({"type":"meta",)"));
  EXPECT_TRUE(jsonl.ends_with("\"source\":\"tarnwick-durable-scrivel-events\"}\n"));
  auto sse = stream_sse_payload("s1", "/b", three_events(), 0, 0, 100, 0, 0);
  std::vector<std::string> names;
  // Later blocks are found by the empty line before "event: ", so the same text inside a data line
  // would not count. The 7 skips the length of "event: ".
  for (std::size_t at = sse.find("event: "); at != std::string::npos; at = sse.find("\n\nevent: ", at + 1)) {
    auto from = sse.find("event: ", at) + 7;
    names.push_back(sse.substr(from, sse.find('\n', from) - from));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "event", "event", "event", "done"}));
  EXPECT_TRUE(sse.starts_with("event: meta\ndata: {\"type\":\"meta\","));
  // Each block's id is the sequence to resume from: `since` for the meta record, the event's sequence,
  // the latest sequence for the done record.
  std::vector<std::string> ids;
  for (std::size_t at = sse.find("\nid: "); at != std::string::npos; at = sse.find("\nid: ", at + 1))
    ids.push_back(sse.substr(at + 5, sse.find('\n', at + 1) - at - 5));
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "2", "5", "9", "9"}));
  EXPECT_TRUE(sse.ends_with("}\nid: 9\n\n"));
  // Three line feeds in a row would mean a second empty line between blocks.
  EXPECT_EQ(sse.find("\n\n\n"), std::string::npos);
}

TEST(StreamWait, SleepsTheBudgetInPollSteps) {
  testsupport::TempDir dir;
  const std::string book = dir.path() + "/b";
  EXPECT_EQ(block_on(stream_journal_size(book, "s1")), -1);
  auto empty = block_on(stream_wait_for_events("s1", book, 0, 250, 100));
  // The sleeps are 100, 100 and 50 ms: the last is cut to what is left of the 250 ms budget.
  EXPECT_EQ(empty.at("wait_attempt_count"), json::value(3));
  EXPECT_EQ(empty.at("wait_elapsed_ms"), json::value(250));
  EXPECT_EQ(empty.at("ready"), json::value(false));
  EXPECT_EQ(empty.at("event_count"), json::value(0));

  json::object event{{"id", "e1"}, {"kind", "k"}, {"created_at", 1}};
  block_on(append_session_journal(book, "s1", "event", event));
  EXPECT_GT(block_on(stream_journal_size(book, "s1")), 0);
  auto ready = block_on(stream_wait_for_events("s1", book, 0, 5000, 100));
  // The first snapshot already has the event, so no sleep is taken from the 5000 ms budget.
  EXPECT_EQ(ready.at("wait_attempt_count"), json::value(0));
  EXPECT_EQ(ready.at("ready"), json::value(true));
  EXPECT_EQ(ready.at("events").at(0).at("journal_sequence"), json::value(1));
  // Nothing newer than the event: the budget runs out and the event is still listed.
  auto after = block_on(stream_wait_for_events("s1", book, 1, 60, 25));
  // 25 + 25 + 10 ms use up the budget of 60 in three sleeps.
  EXPECT_EQ(after.at("wait_attempt_count"), json::value(3));
  EXPECT_EQ(after.at("wait_elapsed_ms"), json::value(60));
  EXPECT_EQ(after.at("ready"), json::value(false));
  EXPECT_EQ(after.at("event_count"), json::value(1));
}

// An append of this process ends a wait at once, not at the end of its poll period.
TEST(StreamWait, WakesOnAnAppendOfThisProcess) {
  testsupport::TempDir dir;
  const std::string book = dir.path() + "/b";
  auto started = std::chrono::steady_clock::now();
  auto waited = block_on([](std::string root) -> platform::Task<json::object> {
    platform::TaskGroup group;
    // The path goes in as a parameter, which the coroutine frame keeps. A capture would live in
    // the lambda object, a temporary that is gone at the end of this statement while the task
    // still runs.
    group.spawn([](std::string at) -> platform::Task<void> {
      // Gives the wait time to take its first, empty snapshot and go to sleep. An event found by
      // that snapshot would leave the attempt count at 0.
      co_await platform::sleep_ms(100);
      co_await append_session_journal(at, "s1", "event", json::object{{"id", "e1"}, {"created_at", 1}});
    }(root));
    // A poll period only a hung run reaches: the wait ends before it only when the append wakes it.
    auto out = co_await stream_wait_for_events("s1", root, 0, 2 * testsupport::kLoadedMachineBoundMs,
                                               testsupport::kLoadedMachineBoundMs);
    // Joins the appending task before the group goes out of scope.
    co_await group.wait();
    co_return out;
  }(book));
  // Before the end of the poll period.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(testsupport::kLoadedMachineBoundMs));
  EXPECT_EQ(waited.at("ready"), json::value(true));
  // One sleep, ended by the append, and the snapshot after it has the event.
  EXPECT_EQ(waited.at("wait_attempt_count"), json::value(1));
  EXPECT_LT(waited.at("wait_elapsed_ms").as_int64(), testsupport::kLoadedMachineBoundMs);
}

}  // namespace
