/*
 * Tests the per-run event log through the store and through the raw bytes on disk. Events are
 * appended with the store and compared as text, or hand-written logs are listed, so both the
 * format and the tolerance for damaged files are fixed. The cases share a fixture whose store
 * directory does not exist at first, which lets them prove that listing or a refused id creates
 * nothing. A last case runs many appenders at once and checks for loss and order.
 */
#include "job/run_events.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "job/paths.hpp"
#include "job/store.hpp"
#include "platform/json.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using platform::block_on;

// The data is an empty object because a missing "data" key is a decoding error; the message
// repeats type and time.
job::JobRunEvent event(const std::string& run_id, const std::string& type, job::JobTime at) {
  job::JobRunEvent e;
  e.run_id = run_id;
  e.job_id = "job";
  e.event_type = type;
  e.timestamp = at;
  e.message = type + " " + std::to_string(at);
  e.data = boost::json::object();
  return e;
}

// Returns an empty text when nothing is thrown, so the callers' searches for an error message then
// fail.
std::string error_text_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return platform::error_text(e);
  }
  return "";
}

class RunEventsTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("jobs"); }
  std::string log_path(const std::string& run_id = "r1") const {
    return root() + "/runs/" + run_id + "/events.jsonl";
  }
  std::string log_text() const { return testsupport::read_file(log_path()); }
  void write_log(const std::string& text) const {
    fs::create_directories(fs::path(log_path()).parent_path());
    testsupport::write_file(log_path(), text);
  }
  std::vector<job::JobRunEvent> list() { return block_on(store_.list_run_events("r1")); }
  void append(const job::JobRunEvent& e) { block_on(store_.append_run_event(e)); }

  // Must stay declared before the store: members are built in this order, and the store takes its
  // path from it.
  testsupport::TempDir dir_;
  job::SystemStore store_{dir_.file("jobs")};
};

TEST_F(RunEventsTest, AppendsCompactLinesWithoutTrailingLineFeed) {
  auto first = event("r1", "job.started", -5);
  first.status = job::RunStatus::Running;
  append(first);
  // Compares exact bytes: key order is fixed, and the unset step_id is left out rather than
  // written as null.
  EXPECT_EQ(log_text(),
            R"({"run_id":"r1","job_id":"job","event_type":"job.started","timestamp":-5,"status":"Running",)"
            R"("message":"job.started -5","data":{}})");
  auto second = event("r1", "step.started", 7);
  second.step_id = "fetch";
  // Null data must come back as null, not as an empty object.
  second.data = nullptr;
  append(second);
  std::string text = log_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(list(), (std::vector<job::JobRunEvent>{first, second}));
}

TEST_F(RunEventsTest, BlankLogsAreReplacedAndTrailingLineFeedsKept) {
  write_log(" \n\n  \n");
  append(event("r1", "job.started", 1));
  EXPECT_EQ(log_text().front(), '{');
  EXPECT_EQ(list().size(), 1u);

  write_log(log_text() + "\n");  // a hand edit leaves a final line feed: an empty line, skipped on listing
  append(event("r1", "job.completed", 2));
  // One line feed is from the hand edit, the other is the separator the append writes before its
  // line.
  EXPECT_NE(log_text().find("}\n\n{"), std::string::npos);
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(RunEventsTest, ListingWithoutLogCreatesNothing) {
  EXPECT_TRUE(list().empty());
  // Reading a run that has no log must not create the store's directories.
  EXPECT_FALSE(fs::exists(root()));
  write_log("\r\n \n");
  EXPECT_TRUE(list().empty());
}

TEST_F(RunEventsTest, ListingReadsCarriageReturnsAndSurroundingSpaces) {
  std::string line = platform::json::write(event("r1", "job.started", 1).to_json());
  write_log("  " + line + "\r\n\r\n\t" + line + " ");
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(RunEventsTest, BadLinesFailTheWholeListing) {
  std::string good = platform::json::write(event("r1", "job.started", 1).to_json());
  struct Case {
    std::string bad;
    std::string expected;
  };
  // The third case lacks both run_id and timestamp and must name timestamp, the first in the
  // checking order. A null status is an error, unlike an absent one.
  std::vector<Case> cases = {
      {"[1]", "JsonDecodeError((, Expected object to deserialize JobRunEvent))"},
      {R"({"run_id":"r1","job_id":"j","event_type":"t","timestamp":1,"message":"m"})",
       "JsonDecodeError((, Missing field data))"},
      {R"({"job_id":"j","event_type":"t","message":"m","data":{}})",
       "JsonDecodeError((, Missing field timestamp))"},
      {R"({"run_id":"r1","job_id":"j","event_type":"t","timestamp":1,"status":null,"message":"m","data":{}})",
       "JsonDecodeError((/status, "},
      {"{\"run_id\":", "Failed to parse run event from "},  // cut off, but not the last line
  };
  for (const auto& c : cases) {
    // The bad line stands between two good ones because an unparsable last line would be forgiven
    // as torn.
    write_log(good + "\n" + c.bad + "\n" + good);
    std::string text = error_text_of([&] { list(); });
    EXPECT_NE(text.find("Failed to parse run event from " + log_path() + ": "), std::string::npos) << c.bad;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST_F(RunEventsTest, TornLastLineIsSkipped) {
  std::string good = platform::json::write(event("r1", "job.started", 1).to_json());
  // Twenty bytes cut the event in the middle of its JSON, as an interrupted write would.
  write_log(good + "\n" + good + "\n" + good.substr(0, 20));
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(RunEventsTest, RefusesRunIdsThatAreNotOnePathComponent) {
  for (const char* id : {"", "..", "a/b"}) {
    EXPECT_THROW(block_on(store_.append_run_event(event(id, "job.started", 1))), job::InvalidStoreId);
    EXPECT_THROW(block_on(store_.list_run_events(id)), job::InvalidStoreId);
  }
  // The id is refused before any directory is made.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RunEventsTest, FiftyConcurrentAppendersLoseNothingAndKeepTheirOrder) {
  constexpr int kAppenders = 50;
  block_on([&]() -> platform::Task<void> {
    platform::TaskGroup group;
    for (int i = 0; i < kAppenders; ++i) {
      // Captures nothing: store and number are parameters, which the coroutine keeps, whereas
      // captures would die with the temporary lambda while the task still runs.
      group.spawn([](job::SystemStore& store, int n) -> platform::Task<void> {
        co_await store.append_run_event(event("r1", "step.started", n));
        co_await store.append_run_event(event("r1", "step.succeeded", n));
      }(store_, i));
    }
    co_await group.wait();
  }());
  auto events = list();
  ASSERT_EQ(events.size(), 2u * kAppenders);
  std::vector<int> started_at(kAppenders, -1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    int n = events[i].timestamp;
    if (events[i].event_type == "step.started") {
      // The timestamp carries the appender's number, so it serves as the index here.
      started_at[n] = static_cast<int>(i);
    } else {
      EXPECT_GE(started_at[n], 0) << "an appender's second event came before its first";
    }
  }
  for (int n = 0; n < kAppenders; ++n) EXPECT_GE(started_at[n], 0);
  std::string text = log_text();
  // 100 events need 99 separators, as no line feed follows the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kAppenders - 1);
}

}  // namespace
