/*
 * Exercises the event log that job::SystemStore keeps for each run in runs/<run id>/events.jsonl,
 * both through the store's append and list calls and by reading or planting the file's bytes
 * directly. The layout it pins is one compact JSON object per line, with a line feed between
 * events and none after the last. Most tests share a fixture whose store lives in a temporary
 * folder. The last part starts this same test binary twice as child processes, which meet at a
 * start file and append to shared logs that the parent then checks line by line.
 */
#include "job/engine/run_events.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job/paths.hpp"
#include "job/store/store.hpp"
#include "job/test_errors.hpp"
#include "platform/json/value.hpp"
#include "support/pace.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/atomic.hpp"

namespace {

using jobtest::error_text_of;
namespace fs = std::filesystem;
using platform::block_on;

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

// What a run closed from its steps was recovered from: the recovery a step record names as its recovered_by,
// never the words of a log line (a step's own output may start like a recovery's line).
TEST(RecoveredFrom, TheFirstStepARecoveryFilledNamesTheSource) {
  auto step = [](std::optional<std::string> by, std::vector<std::string> logs = {}) {
    job::JobStepRun s;
    s.status = job::RunStatus::Succeeded;
    s.recovered_by = std::move(by);
    s.logs = std::move(logs);
    return s;
  };
  // Starts with the delegate recovery's own log prefix, yet the step that carries it below has no
  // recovered_by, so the expected source stays "terminal step runs".
  const std::string delegate_line =
      std::string(job::kDelegateStepRecovery.log_prefix) + "c1 status \"Succeeded\"";
  struct Case {
    const char* name;
    std::vector<job::JobStepRun> steps;
    std::string_view source;
  };
  const std::vector<Case> cases = {
      {"no recovery", {step(std::nullopt), step(std::nullopt)}, "terminal step runs"},
      {"a delegate step", {step(std::nullopt), step("delegate_child_run")}, "terminal delegate child runs"},
      {"an analysis output", {step("materialized_analysis_output")}, "materialized analysis outputs"},
      {"the first one filled",
       {step("materialized_analysis_output"), step("delegate_child_run")},
       "materialized analysis outputs"},
      {"a log line alone", {step(std::nullopt, {delegate_line})}, "terminal step runs"},
      {"a name no recovery has", {step("planted words")}, "terminal step runs"},
  };
  for (const Case& c : cases) EXPECT_EQ(job::recovered_from(c.steps), c.source) << c.name;
}

class RunEventsTest : public ::testing::Test {
 protected:
  // Neither the fixture nor the store's construction makes this folder, which lets tests check
  // that a listing or a refused call left it absent.
  std::string root() const { return dir_.file("jobs"); }
  std::string log_path(const std::string& run_id = "r1") const {
    return root() + "/runs/" + run_id + "/events.jsonl";
  }
  std::string log_text() const { return testsupport::read_file(log_path()); }
  // Goes round the store and replaces the whole log of r1. The run's folder is made first because
  // no append may have made it yet.
  void write_log(const std::string& text) const {
    fs::create_directories(fs::path(log_path()).parent_path());
    testsupport::write_file(log_path(), text);
  }
  std::vector<job::JobRunEvent> list() { return block_on(store_.list_run_events("r1")); }
  void append(const job::JobRunEvent& e) { block_on(store_.append_run_event(e)); }

  // Declared before the store, whose initializer reads it: members are built in this order and
  // destroyed in reverse, so the folder outlives the store.
  testsupport::TempDir dir_;
  job::SystemStore store_{dir_.file("jobs")};
};

TEST_F(RunEventsTest, AppendsCompactLinesWithoutTrailingLineFeed) {
  auto first = event("r1", "job.started", -5);
  first.status = job::RunStatus::Running;
  append(first);
  // Compared byte for byte, which fixes the key order, the lack of spaces, the negative timestamp
  // and the absence of a step_id key.
  EXPECT_EQ(log_text(),
            R"({"run_id":"r1","job_id":"job","event_type":"job.started","timestamp":-5,"status":"Running",)"
            R"("message":"job.started -5","data":{}})");
  auto second = event("r1", "step.started", 7);
  second.step_id = "fetch";
  // Null data is a value and has to survive the round trip; only a missing data key makes a line
  // unreadable.
  second.data = nullptr;
  append(second);
  std::string text = log_text();
  // Two events give one line feed: the second append writes the separator ahead of its own line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(list(), (std::vector<job::JobRunEvent>{first, second}));
}

// Event logs are of the record class: an append joins the next durability barrier, which flushes the log.
TEST_F(RunEventsTest, AnAppendedLogJoinsTheNextDurabilityBarrier) {
  // Flushes whatever earlier tests in this process left pending, so that the counts below start
  // from zero.
  block_on(trelmont::fsx::durability_barrier());
  ASSERT_EQ(trelmont::fsx::pending_record_files(), 0u);
  append(event("r1", "job.started", 1));
  append(event("r1", "step.started", 2));
  // The count is of files, not of appends: two events in one log are one pending file.
  EXPECT_EQ(trelmont::fsx::pending_record_files(), 1u);
  block_on(trelmont::fsx::durability_barrier());
  EXPECT_EQ(trelmont::fsx::pending_record_files(), 0u);
}

TEST_F(RunEventsTest, BlankLogsAreReplacedAndTrailingLineFeedsKept) {
  // A small log of nothing but blanks is replaced, so the new event starts at the first byte
  // instead of after a separator.
  write_log(" \n\n  \n");
  append(event("r1", "job.started", 1));
  EXPECT_EQ(log_text().front(), '{');
  EXPECT_EQ(list().size(), 1u);

  write_log(log_text() + "\n");  // a hand edit leaves a final line feed: an empty line, skipped on listing
  append(event("r1", "job.completed", 2));
  // The append puts its separator after the line feed that is already there: "}\n" followed by
  // "\n{" leaves one empty line between the events.
  EXPECT_NE(log_text().find("}\n\n{"), std::string::npos);
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(RunEventsTest, ListingWithoutLogCreatesNothing) {
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(fs::exists(root()));
  // A log that exists but holds only blank lines lists as empty, just like a missing one.
  write_log("\r\n \n");
  EXPECT_TRUE(list().empty());
}

TEST_F(RunEventsTest, ListingReadsCarriageReturnsAndSurroundingSpaces) {
  std::string line = platform::json::write(event("r1", "job.started", 1).to_json());
  // Split at line feeds this is an indented event ending in a carriage return, a lone carriage
  // return, and an event between a tab and a space: two events and one blank line.
  write_log("  " + line + "\r\n\r\n\t" + line + " ");
  EXPECT_EQ(list().size(), 2u);
}

// Unlike a torn line, which is skipped, a line that parses as JSON but is no event makes the
// listing throw, even with good events on both sides of it.
TEST_F(RunEventsTest, ValidJsonThatIsNoEventFailsTheWholeListing) {
  std::string good = platform::json::write(event("r1", "job.started", 1).to_json());
  struct Case {
    std::string bad;
    std::string expected;
  };
  // The text before the inner comma is the path of the offending value: empty for the object
  // itself, /status for the null status, which is not accepted as an absent one. The third object
  // lacks both run_id and timestamp, and the error names timestamp.
  std::vector<Case> cases = {
      {"[1]", "JsonDecodeError((, Expected object to deserialize JobRunEvent))"},
      {R"({"run_id":"r1","job_id":"j","event_type":"t","timestamp":1,"message":"m"})",
       "JsonDecodeError((, Missing field data))"},
      {R"({"job_id":"j","event_type":"t","message":"m","data":{}})",
       "JsonDecodeError((, Missing field timestamp))"},
      {R"({"run_id":"r1","job_id":"j","event_type":"t","timestamp":1,"status":null,"message":"m","data":{}})",
       "JsonDecodeError((/status, "},
  };
  for (const auto& c : cases) {
    write_log(good + "\n" + c.bad + "\n" + good);
    std::string text = error_text_of([&] { list(); });
    EXPECT_NE(text.find("Failed to parse run event from " + log_path() + ": "), std::string::npos) << c.bad;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
}

TEST_F(RunEventsTest, TornLinesAreSkippedAndOnlyThoseInsideAreReported) {
  testsupport::TempDir logs;
  std::string log_file = logs.file("job.log");
  // The setter hands back the logger it replaces; that one is put back below, so later tests do
  // not log into this test's temporary folder.
  auto previous = job::set_run_events_logger(
      internal::pino::logger("Job", internal::pino::Level::Info, internal::pino::Transport::file(log_file)));
  std::string good = platform::json::write(event("r1", "job.started", 1).to_json());
  // Twenty bytes reach into the second key, {"run_id":"r1","job_ being what is left, so the piece
  // can never parse as JSON.
  std::string torn = good.substr(0, 20);

  write_log(good + "\n" + good + "\n" + torn);  // the last line: an interrupted append, not reported
  EXPECT_EQ(list().size(), 2u);
  EXPECT_FALSE(fs::exists(log_file));

  write_log(good + "\n\n" + torn + "\n" + good + "\n" + torn + "\n" + good);
  EXPECT_EQ(list().size(), 3u);
  job::set_run_events_logger(previous);
  std::vector<boost::json::value> records;
  std::istringstream lines(testsupport::read_file(log_file));
  for (std::string line; std::getline(lines, line);) records.push_back(platform::json::parse(line));
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].at("level"), "Warn");
    EXPECT_EQ(records[i].at("file").as_string(), log_path());
    EXPECT_EQ(records[i].at("line"), i == 0 ? 3 : 5);
    EXPECT_NE(records[i].at("msg").as_string().find(log_path() + " line " + (i == 0 ? "3" : "5")),
              std::string::npos)
        << records[i];
  }
}

TEST_F(RunEventsTest, TheFirstAppendCutsATornTailBackToTheLastLineFeed) {
  // The log's own lines may name any run: listing does not compare them with the log's run id.
  std::string good = platform::json::write(event("r1", "job.started", 1).to_json());
  std::string torn = good.substr(0, 20);
  struct Case {
    std::string log, kept;  // kept: what stays before the new line ("" when the new line stands alone)
  };
  // A missing final line feed alone does not mean torn: the last case ends without one and is
  // kept. In the third case the 5000 blanks and the torn piece form one last line, and all of it
  // is cut.
  const Case cases[] = {
      {good + "\n" + torn, good},  // torn after a whole line
      {torn, ""},                  // the only line is torn
      {good + "\n" + good + "\n" + std::string(5000, ' ') + torn, good + "\n" + good},  // a long tail
      {good, good},                                                                     // whole: kept
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a run id of its own, so that its append is the first one this store makes to
    // that log.
    std::string id = "cut" + std::to_string(++n);
    fs::create_directories(fs::path(log_path(id)).parent_path());
    testsupport::write_file(log_path(id), c.log);
    auto next = event(id, "job.completed", 2);
    block_on(store_.append_run_event(next));
    std::string line = platform::json::write(next.to_json());
    EXPECT_EQ(testsupport::read_file(log_path(id)), c.kept.empty() ? line : c.kept + "\n" + line) << n;
    EXPECT_EQ(block_on(store_.list_run_events(id)).back(), next) << n;
  }
}

// A log planted far past its bound (a sparse file of zeros, a last line of blanks and a torn event longer
// than any event line): an append looks only at its ends, leaves what is there and adds its line at once,
// without reading the file whole or holding it in memory; the listing passes such a log over.
TEST_F(RunEventsTest, AnAppendToALogFarPastItsBoundLooksOnlyAtItsEnds) {
  const std::string good = platform::json::write(event("r1", "job.started", 1).to_json());
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
  };
  // In the second case the whole event is followed by a line that opens a brace and never closes
  // it. In a small log such a tail, or a log of blanks, would be cut away; here both must stay.
  const Case cases[] = {
      {"a sparse 10 GiB file",
       [](const std::string& path) { fs::resize_file(path, std::uintmax_t{10} << 30); }},
      {"a torn last line of 2 MiB after a whole one",
       [&](const std::string& path) {
         testsupport::write_file(path, good + "\n{" + std::string(2 << 20, 'x'));
       }},
      {"2 MiB of blanks",
       [](const std::string& path) { testsupport::write_file(path, std::string(2 << 20, ' ')); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "far" + std::to_string(++n);
    fs::create_directories(fs::path(log_path(id)).parent_path());
    // resize_file needs a file that exists, so an empty one is made before the case grows or
    // overwrites it.
    testsupport::write_file(log_path(id), "");
    c.plant(log_path(id));
    const auto before = fs::file_size(log_path(id));
    const auto next = event(id, "job.completed", 2);
    // The counter covers the whole process, so it is read right before the append and again right
    // after, ahead of the checks that read the file themselves.
    const std::int64_t read_before = testsupport::bytes_read_by_this_process();
    block_on(store_.append_run_event(next));
    // Its ends only: the mebibyte an append looks at from each, not the 10 GiB.
    EXPECT_LE(testsupport::bytes_read_by_this_process() - read_before, (std::int64_t{2} << 20) + (64 << 10));
    // The separator is part of the expected growth: nothing is cut, so the size rises by exactly
    // this line and its line feed.
    const std::string line = "\n" + platform::json::write(next.to_json());
    ASSERT_EQ(fs::file_size(log_path(id)), before + line.size());
    std::ifstream in(log_path(id), std::ios::binary);
    // Seeks to the old end and reads only the added bytes, since reading the file whole would load
    // 10 GiB.
    in.seekg(static_cast<std::streamoff>(before));
    std::string end(line.size(), '\0');
    in.read(end.data(), static_cast<std::streamsize>(end.size()));
    EXPECT_EQ(end, line);
  }
}

// Both calls must refuse before they touch the disk, hence the final check that not even the root
// was made. An id such as ".." would otherwise lead out of the runs folder.
TEST_F(RunEventsTest, RefusesRunIdsThatAreNotOnePathComponent) {
  for (const char* id : {"", "..", "a/b"}) {
    EXPECT_THROW(block_on(store_.append_run_event(event(id, "job.started", 1))), job::InvalidStoreId);
    EXPECT_THROW(block_on(store_.list_run_events(id)), job::InvalidStoreId);
  }
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(RunEventsTest, FiftyConcurrentAppendersLoseNothingAndKeepTheirOrder) {
  constexpr int kAppenders = 50;
  block_on([&]() -> platform::Task<void> {
    platform::TaskGroup group;
    for (int i = 0; i < kAppenders; ++i) {
      // The store and the number are passed as parameters, not captured: the closure is a
      // temporary that is gone while its coroutine still runs, whereas parameters live in the
      // coroutine's frame.
      group.spawn([](job::SystemStore& store, int n) -> platform::Task<void> {
        // Awaiting the first append before starting the second fixes the order within one
        // appender; between appenders any order is allowed.
        co_await store.append_run_event(event("r1", "step.started", n));
        co_await store.append_run_event(event("r1", "step.succeeded", n));
      }(store_, i));
    }
    co_await group.wait();
  }());
  auto events = list();
  ASSERT_EQ(events.size(), 2u * kAppenders);
  // Indexed by the appender's number, which its events carry as their timestamp; holds the
  // position of its first event in the log, or -1 while that has not been seen.
  std::vector<int> started_at(kAppenders, -1);
  for (std::size_t i = 0; i < events.size(); ++i) {
    int n = events[i].timestamp;
    if (events[i].event_type == "step.started") {
      started_at[n] = static_cast<int>(i);
    } else {
      EXPECT_GE(started_at[n], 0) << "an appender's second event came before its first";
    }
  }
  for (int n = 0; n < kAppenders; ++n) EXPECT_GE(started_at[n], 0);
  std::string text = log_text();
  // 100 events are joined by 99 line feeds, so no append left out its separator or wrote an extra
  // one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kAppenders - 1);
}

}  // namespace

// ---- two processes appending to the same logs ----

namespace {

constexpr const char* kAppendRootVariable = "JOB_RUN_EVENTS_ROOT";
constexpr const char* kAppendNameVariable = "JOB_RUN_EVENTS_NAME";
// Each child appends 150 times 4 events, so every shared log must end up with 8 lines.
constexpr int kSharedRuns = 150;
constexpr int kEventsPerRun = 4;

// Only as a child of the test below: says it is ready, waits for the start file, then appends its events,
// the first event of every run first, so that both children meet on new, empty logs.
TEST(RunEventsAppenderChild, AppendsItsEvents) {
  const char* root = std::getenv(kAppendRootVariable);
  const char* name = std::getenv(kAppendNameVariable);
  if (!root || !name) GTEST_SKIP() << "runs only as a child of TwoProcessesAppendWholeLines";
  job::SystemStore store(std::string(root) + "/jobs");
  block_on(store.ensure_directories());
  testsupport::write_file(std::string(root) + "/ready-" + name, "");
  const std::string go = std::string(root) + "/go";
  // Spins without sleeping, so that both children leave the loop close together. It has no limit
  // of its own; the parent's timeout_ms bounds the child's run.
  while (!fs::exists(go)) {
  }
  for (int e = 0; e < kEventsPerRun; ++e)
    for (int r = 0; r < kSharedRuns; ++r)
      block_on(store.append_run_event(event("run-" + std::to_string(r), std::string(name) + ".event", e)));
}

TEST(RunEventsShared, TwoProcessesAppendWholeLines) {
  testsupport::TempDir dir;
  // The link names the running binary, so the children execute the same build as the parent.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::thread> appenders;
  // Sized before the threads start: each one writes only its own element and the vector never
  // reallocates, so no mutex is needed.
  std::vector<testsupport::RunResult> results(2);
  const std::vector<std::string> names{"left", "right"};
  for (int w = 0; w < 2; ++w)
    appenders.emplace_back([&, w] {
      testsupport::RunOptions options;
      options.env = {{kAppendRootVariable, dir.path()},
                     {kAppendNameVariable, names[w]},
                     {"HOME", dir.path()},
                     {"CI", std::nullopt}};
      options.timeout_ms = 120000;
      results[w] =
          testsupport::run({self, "--gtest_filter=RunEventsAppenderChild.AppendsItsEvents"}, options);
    });
  // The start file is written only after both children have reported ready; otherwise one could
  // finish its appends before the other began.
  testsupport::wait_until(
      [&] { return fs::exists(dir.file("ready-left")) && fs::exists(dir.file("ready-right")); },
      testsupport::kLoadedMachineBoundMs, 10);
  testsupport::write_file(dir.file("go"), "");
  for (auto& t : appenders) t.join();
  for (const auto& r : results) ASSERT_EQ(r.status, 0) << r.out << r.err;

  job::SystemStore store(dir.file("jobs"));
  int broken_logs = 0;
  for (int r = 0; r < kSharedRuns; ++r) {
    const std::string run_id = "run-" + std::to_string(r);
    // Every line is one whole event, and none is missing.
    const std::string text = testsupport::read_file(dir.file("jobs/runs/" + run_id + "/events.jsonl"));
    // Counted from the raw text because the listing passes over torn and empty lines; here either
    // one raises lines without raising parsed.
    std::size_t lines = 0, parsed = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      ++lines;
      try {
        (void)platform::json::parse(line);
        ++parsed;
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a torn line is counted as not parsed
      }
    }
    const auto events = block_on(store.list_run_events(run_id));
    // A log is whole when all three counts are 8. A lost event lowers them, and two events run
    // together on one line fail to parse.
    if (lines != std::size_t{2} * kEventsPerRun || parsed != lines ||
        events.size() != std::size_t{2} * kEventsPerRun)
      ++broken_logs;
  }
  EXPECT_EQ(broken_logs, 0) << "of " << kSharedRuns << " logs";
}

}  // namespace
