/*
 * Covers the watcher report in two ways: states written inline are compared with the exact text
 * and event members, and a state file on disk is read back through the process tools. The disk
 * test uses a temporary suite with two books, because the state path is shared by the books of a
 * suite.
 */
#include "scrivel/packages/roza_watch.hpp"

#include <gtest/gtest.h>

#include "scrivel/tools/process_tools.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/fsx.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// Each row compares the whole text, so the order of the lines and the missing final line break are
// part of the contract.
TEST(ScrivelRozaWatch, UpdateTextLines) {
  struct Row {
    std::string state;
    std::string text;
  };
  const std::string head =
      "[roza_check update]\nevents=1\nid=roza-check\ncwd=.\n"
      "command=roza check --watch --diagnostic-limit 10\n";
  // The rows cover the defaults and the optional lines. The fourth gives seq as the string "3",
  // which is no number and so reads as 0; the last has a restart count of 0, which prints no
  // restart lines, and an exit status of 0, which is still printed.
  for (const auto& row : std::vector<Row>{
           {R"({"status":"running","seq":7})", head + "status=running\nseq=7\n(no output yet)"},
           {R"({"status":"stopped","seq":7,"exit_status":1,"output":"e1\ne2"})",
            head + "status=stopped\nseq=7\nexit=1\ne1\ne2"},
           {R"({})", head + "status=stopped\nseq=0\nexit=-1\n(no output yet)"},
           {R"({"status":"running","truncated":true,"restart_count":2,"seq":"3"})",
            head + "status=running\nseq=0\ntruncated=true\nmax_output_chars=12000\nrestart_count=2\n"
                   "restart_limit=3\n(no output yet)"},
           {R"({"id":"w","command":"c","status":"stopped","exit_status":0,"truncated":true,)"
            R"("max_output_chars":50,"restart_count":0,"output":"ok"})",
            "[roza_check update]\nevents=1\nid=w\ncwd=.\ncommand=c\nstatus=stopped\nseq=0\nexit=0\n"
            "truncated=true\nmax_output_chars=50\nok"},
       })
    EXPECT_EQ(roza_check_update_text(json::parse(row.state)), row.text) << row.state;
}

TEST(ScrivelRozaWatch, EventOnlyForWatcherState) {
  auto running = json::parse(R"({"kind":"scrivel-roza-check-watcher","status":"running","seq":7})");
  auto event = roza_check_runtime_update_event("s/1", "/b", running, 99);
  ASSERT_TRUE(event);
  // Members are collected in iteration order, so the test fixes the order in which the event is
  // built as well as the set of keys.
  std::vector<std::string> keys;
  for (const auto& member : *event) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "protocol", "session_id", "book_root", "command_id", "lane",
                                            "kind", "event", "title", "status", "detail", "content",
                                            "created_at", "source", "roza_check_watcher"}));
  EXPECT_EQ(event->at("id"), json::value("tarnwick-s_1-roza-check-update-7-99"));
  EXPECT_EQ(event->at("status"), json::value("running"));
  EXPECT_EQ(event->at("detail"), event->at("content"));
  EXPECT_EQ(event->at("roza_check_watcher"), running);
  // With no status the state counts as stopped, which the event maps to "done".
  auto stopped = json::parse(R"({"kind":"scrivel-roza-check-watcher","exit_status":1})");
  EXPECT_EQ(roza_check_runtime_update_event("s", "/b", stopped, 1)->at("status"), json::value("done"));
  // A missing kind, another kind and a state that is not an object each give no event.
  for (const auto* text : {R"({"status":"running","seq":7})", R"({"kind":"other"})", R"([])"})
    EXPECT_FALSE(roza_check_runtime_update_event("s", "/b", json::parse(text), 1)) << text;
}

// A state file written for one book of a suite is read for another book of the same suite.
TEST(ScrivelRozaWatch, CraftedStateFileOfTheSuite) {
  testsupport::TempDir suite;
  const std::string book = suite.path() + "/books/b1";
  const std::string other = suite.path() + "/books/b2";
  // Before a state file exists, reading gives an empty object.
  EXPECT_TRUE(block_on(roza_check_read_state(book)).as_object().empty());
  // The path is derived from b2 while the reads below use b1; the test passes only if both books
  // lead to the same file.
  auto path = roza_check_state_path(other);
  block_on(trelmont::fsx::make_directory(path.substr(0, path.rfind('/')), true, true));
  // Broken JSON must end in no event rather than an exception out of the read.
  block_on(trelmont::fsx::write_to_file(path, "{not json", 0644));
  EXPECT_FALSE(roza_check_runtime_update_event("s", book, block_on(roza_check_read_state(book)), 1));
  block_on(trelmont::fsx::write_to_file(
      path,
      R"({"kind":"scrivel-roza-check-watcher","id":"roza-check","status":"stopped","seq":4,)"
      R"("exit_status":2,"output":"error: x"})",
      0644));
  auto event = roza_check_runtime_update_event("s", book, block_on(roza_check_read_state(book)), 5);
  ASSERT_TRUE(event);
  // The event names the book that asked, not the one whose path was used to write the file.
  EXPECT_EQ(event->at("book_root"), json::value(book));
  EXPECT_TRUE(event->at("detail").as_string().ends_with("seq=4\nexit=2\nerror: x")) << event->at("detail");
}

}  // namespace
