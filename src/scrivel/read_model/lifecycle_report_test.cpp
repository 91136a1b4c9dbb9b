/*
 * Builds lifecycle reports from small hand-written journals and checks their steps, counts and
 * evidence texts. Each test parses JSON into a Logs object, hands its entries() to the report
 * functions along with a session record, and compares the answer. The first test has a mostly
 * blocked session, the second runs single steps from a table, and the third goes from missing
 * record fields to a complete report.
 */
#include "scrivel/read_model/lifecycle_report.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace scrivel;

namespace {

// Returns by value because the parsed document is a temporary: a reference to its array would
// dangle after this line.
json::array parse_array(std::string_view text) { return json::parse(text).as_array(); }

// Owns the arrays that LifecycleEntries only refers to, so a Logs object must outlive the entries
// taken from it.
struct Logs {
  json::array commands, receipts, events, packages, book_results;
  // The order must follow the fields of LifecycleEntries: the five lists have one type, so a swap
  // would still compile.
  LifecycleEntries entries() const { return {commands, receipts, events, packages, book_results}; }
};

// One prompt and no receipt: 3 completed and 6 blocked steps make up the nine. The first blocker
// is the step at index 1, start_session, although the step after it has its command.
TEST(ScrivelLifecycleReport, LiveSessionWithOnePrompt) {
  Logs logs;
  logs.commands = parse_array(R"([{"command":"prompt"}])");
  auto record = json::parse(R"({"session_id":"s","book_root":"/b","resume_state":"live"})");
  auto report = executable_book_lifecycle_report(record, logs.entries());
  EXPECT_EQ(report.size(), 16u);
  EXPECT_EQ(report.at("completed_step_count"), json::value(3));
  EXPECT_EQ(report.at("blocked_step_count"), json::value(6));
  EXPECT_EQ(report.at("first_blocker_id"), json::value("start_session"));
  EXPECT_EQ(report.at("first_blocker_label"), json::value("Start durable runtime session"));
  EXPECT_EQ(report.at("first_blocker_evidence"), json::value("commands 1, receipts 0, resume live"));
  EXPECT_EQ(report.at("status"), json::value("blocked"));
  const auto& steps = report.at("steps").as_array();
  // Comparing the written text also fixes the order of the members and rules out extra ones.
  EXPECT_EQ(
      json::write(steps.at(0)),
      R"({"id":"select_book","label":"Select Pagrel","owner":"host","ok":true,"evidence":"book_root selected"})");
  EXPECT_EQ(steps.at(2).at("evidence"), json::value("commands 1"));
  EXPECT_EQ(steps.at(8).at("evidence"), json::value("resume_state live"));
  EXPECT_EQ(steps.at(3).at("evidence"), json::value("diff/edit event present false"));
}

// Checks one step at a time, so a case does not depend on how the other steps come out.
TEST(ScrivelLifecycleReport, StepsFromEvents) {
  struct Case {
    const char* events;
    const char* book_results;
    const char* step;
    bool ok;
  };
  // The rows come in near pairs that mark the limits of a rule. A rejection counts as a review but
  // not as an acceptance, the lane "Test" is not "test", and requires_review must be the JSON
  // value false, not the string "false".
  const Case cases[] = {
      {R"([{"kind":"receipt.reject"}])", "[]", "review_diff", true},
      {R"([{"kind":"receipt.reject"}])", "[]", "accept_result", false},
      {R"([{"kind":"receipt.accept"}])", "[]", "accept_result", true},
      {R"([{"lane":"diff"}])", "[]", "edit_code", true},
      {R"([{"kind":"runtime.patch_applied"}])", "[]", "edit_code", true},
      {R"([{"kind":"tool.write.done"}])", "[]", "edit_code", true},
      {R"([{"event":"test_result"}])", "[]", "verify_code", true},
      {R"([{"kind":"x.eval_report.manifest"}])", "[]", "verify_code", true},
      {R"([{"lane":"Test"}])", "[]", "verify_code", false},
      {R"([{"kind":"package_verified"}])", "[]", "package_output", true},
      {"[]", R"([{"event_type":"accepted"}])", "accept_result", false},
      {"[]", R"([{"requires_review":"false"}])", "accept_result", false},
      {"[]", R"([{"requires_review":false}])", "accept_result", true},
      {"[]", R"([{"executable_book_event":{"event_type":"knowledge_accepted"}}])", "accept_result", true},
      {"[]", "[]", "no_such_step", false},
  };
  auto record = json::parse(R"({"session_id":"s","book_root":"/b","resume_state":"durable"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.events) + c.book_results + c.step);
    Logs logs;
    logs.events = parse_array(c.events);
    logs.book_results = parse_array(c.book_results);
    EXPECT_EQ(lifecycle_step_ok(c.step, record, logs.entries()), c.ok);
  }
  Logs none;
  // An unknown step is reported, not thrown: its id doubles as the label and ok is false.
  auto unknown = lifecycle_step_report("no_such_step", record, none.entries());
  EXPECT_EQ(
      json::write(unknown),
      R"({"id":"no_such_step","label":"no_such_step","owner":"scrivel","ok":false,"evidence":"unknown lifecycle step"})");
}

// Starts with a record that lacks book_root and resume_state, then adds what is needed for all
// nine steps to pass.
TEST(ScrivelLifecycleReport, DefaultsAndCompletion) {
  Logs logs;
  logs.commands = parse_array(R"([{"command":"prompt"}])");
  logs.receipts = parse_array(R"([{"status":"runtime-completed"}])");
  logs.packages = parse_array(R"([{"kind":"p"}])");
  auto bare = executable_book_lifecycle_report(json::parse(R"({"session_id":"s"})"), logs.entries());
  const auto& steps = bare.at("steps").as_array();
  EXPECT_TRUE(steps.at(1).at("ok").as_bool());
  EXPECT_EQ(steps.at(1).at("evidence"), json::value("commands 1, receipts 1, resume unknown"));
  EXPECT_FALSE(steps.at(8).at("ok").as_bool());
  EXPECT_EQ(steps.at(8).at("evidence"), json::value("resume_state unknown"));
  // One package result is enough for this step, even with no package event.
  EXPECT_EQ(steps.at(7).at("evidence"), json::value("package results 1, package events 0"));
  EXPECT_TRUE(steps.at(7).at("ok").as_bool());

  // The last event names a package in both "event" and "kind" but counts once, hence "package
  // events 1" below.
  logs.events = parse_array(
      R"([{"lane":"diff"},{"lane":"test"},{"kind":"receipt.accept"},{"event":"package_built","kind":"package_verified"}])");
  auto full = executable_book_lifecycle_report(
      json::parse(R"({"session_id":"s","book_root":"/b","resume_state":"durable"})"), logs.entries());
  EXPECT_TRUE(full.at("ready").as_bool());
  EXPECT_EQ(full.at("status"), json::value("complete"));
  EXPECT_EQ(full.at("blocked_step_count"), json::value(0));
  EXPECT_EQ(full.at("first_blocker_id"), json::value(""));
  EXPECT_EQ(full.at("first_blocker_evidence"), json::value(""));
  EXPECT_EQ(full.at("steps").as_array().at(7).at("evidence"),
            json::value("package results 1, package events 1"));
}

}  // namespace
