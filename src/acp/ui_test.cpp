/*
 * Checks the snapshot against a real runtime that works in a temporary home. The fixture writes a
 * configuration with two targets, the tests add sessions and runs through the runtime, and the
 * results are mostly compared as whole JSON strings, which also pins key order, left-out keys and
 * the wrapping of optional values. Times are small numbers passed by hand, so the expected order
 * can be worked out from the calls.
 */
#include "acp/ui.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "acp/runtime.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::block_on;
using platform::json::write;

class AcpUi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to be in place before runtime() is called. "t1" sets a backend and a workspace;
    // "gone" is an empty entry, so its node shows what a target gets by default.
    fs::create_directories(home_.path() + "/.ostrane/products/tarnwick");
    testsupport::write_file(home_.path() + "/.ostrane/products/tarnwick/tarnwick.json",
                            R"({"acp":{"targets":{"t1":{"backend":"codex","workspace":"/ws"},"gone":{}}}})");
  }
  acp::AcpRuntime runtime() { return block_on(acp::AcpRuntime::create(home_.path(), home_.path())); }
  testsupport::TempDir home_;
};

TEST_F(AcpUi, EmptyRegistryGivesFiveEmptyArrays) {
  // A directory of its own is needed, since SetUp has already put two targets into home_.
  testsupport::TempDir empty;
  auto rt = block_on(acp::AcpRuntime::create(empty.path(), empty.path()));
  EXPECT_EQ(write(acp::build_acp_ui_snapshot(rt).to_json()),
            R"({"targets":[],"sessions":[],"runs":[],"nodes":[],"timeline":[]})");
}

TEST_F(AcpUi, NodesAndTimeline) {
  auto rt = runtime();
  // The metadata given here comes back as the "linkage" of the session's node and timeline entry.
  auto s1 = block_on(rt.open_session("s1", "t1", "chat:1", 10, json::object{{"chat", "1"}}));
  auto s2 = block_on(rt.open_session("s2", "gone", "chat:2", 20, nullptr));
  auto t1 = *rt.get_target("t1");
  block_on(rt.start_run("r1", s1, t1,
                        json::object{{"message", "fix it"}, {"metadata", json::object{{"job_id", "j"}}}},
                        json::object{}, 30));
  // A first call with "running" does not close the run: the one at 40 still takes effect, and the
  // node shows "completed", created at 30 and updated at 40.
  block_on(rt.finish_run("r1", "running", 31));
  // The spaces around "out" tell two paths apart: the summary is expected trimmed, the stdout copy
  // unchanged.
  block_on(rt.finish_run("r1", "completed", 40,
                         json::value(json::object{{"stdout", " out "}, {"stderr", ""}, {"exit_status", 0}})));
  // The request is a string, so there is no message or linkage to find. The time 5 is earlier than
  // r1's, so r1 stays the latest run of s1 although r2 is started after it.
  block_on(rt.start_run("r2", s1, t1, json::value("not an object"), json::object{}, 5));
  // A run whose session is gone keeps its node.
  block_on(rt.start_run("r3", s2, *rt.get_target("gone"), json::object{}, json::object{}, 1));
  // This has to follow the start of r3, which needs the session. Afterwards "session:s2" is in
  // neither list, while r3 is in both.
  block_on(rt.delete_session("s2"));

  auto snap = acp::build_acp_ui_snapshot(rt);
  std::vector<std::string> node_ids, timeline_ids;
  for (const auto& n : snap.nodes) node_ids.push_back(n.id);
  for (const auto& e : snap.timeline) timeline_ids.push_back(e.id);
  EXPECT_EQ(node_ids, (std::vector<std::string>{"target:t1", "target:gone", "session:s1", "run:r1", "run:r2",
                                                "run:r3"}));
  // Newest first by update time: r1 at 40, s1 at 10, r2 at 5, r3 at 1. Starting runs in s1 has not
  // moved its own time.
  EXPECT_EQ(timeline_ids, (std::vector<std::string>{"run:r1", "session:s1", "run:r2", "run:r3"}));

  EXPECT_EQ(write(snap.nodes[0].to_json()),
            R"({"id":"target:t1","kind":"Target","title":"Codex t1","status":"ready","summary":"codex",)"
            R"("detail":"/ws","target_id":"t1","metadata":{"backend":"codex","workspace":"/ws"}})");
  // With no label the title is the id, and with neither workspace nor cwd the detail is ".".
  EXPECT_EQ(write(snap.nodes[1].to_json()),
            R"({"id":"target:gone","kind":"Target","title":"gone","status":"configured","summary":"codex",)"
            R"("detail":".","target_id":"gone","metadata":{}})");
  EXPECT_EQ(
      write(snap.nodes[2].to_json()),
      R"({"id":"session:s1","parent_id":"target:t1","kind":"Session","title":"s1","status":"attached",)"
      R"("summary":"out","detail":"/ws","target_id":"t1","session_id":"s1","run_id":"r1","created_at":10,)"
      R"("updated_at":10,"metadata":{"session_key":"chat:1","target_label":["Codex t1"],"last_error":null,)"
      R"("linkage":{"chat":"1"}}})");
  EXPECT_EQ(write(snap.nodes[3].to_json()),
            R"({"id":"run:r1","parent_id":"session:s1","kind":"Run","title":"r1","status":"completed",)"
            R"("summary":"out","detail":"fix it","target_id":"t1","session_id":"s1","run_id":"r1",)"
            R"("created_at":30,"updated_at":40,"metadata":{"backend":"codex","session_key":"chat:1",)"
            R"("stdout_stderr":{"stdout":" out ","stderr":"","exit_status":0},"linkage":[{"job_id":"j"}]}})");
  // Summary and detail have no value and so no key, while inside the metadata the missing output
  // is {} and the missing linkage null.
  EXPECT_EQ(write(snap.nodes[4].to_json()),
            R"({"id":"run:r2","parent_id":"session:s1","kind":"Run","title":"r2","status":"running",)"
            R"("target_id":"t1","session_id":"s1","run_id":"r2","created_at":5,"updated_at":5,)"
            R"("metadata":{"backend":"codex","session_key":"chat:1","stdout_stderr":{},"linkage":null}})");
  EXPECT_EQ(snap.nodes[5].parent_id, "session:s2");

  EXPECT_EQ(
      write(snap.timeline[1].to_json()),
      R"({"id":"session:s1","event_type":"session.status","title":"Session attached",)"
      R"("detail":"s1 -> Codex t1","timestamp":10,"target_id":"t1","session_id":"s1","status":"attached",)"
      R"("data":{"session_key":"chat:1","workspace":["/ws"],"cwd":null,"last_error":null,)"
      R"("linkage":{"chat":"1"}}})");
  EXPECT_EQ(snap.timeline[0].event_type, "run.completed");
  EXPECT_EQ(snap.timeline[0].detail, "out");
  // With neither a result nor a message, the run's id is the last resort.
  EXPECT_EQ(snap.timeline[2].detail, "r2");
}

TEST_F(AcpUi, SessionOfAnUnconfiguredTarget) {
  auto rt = runtime();
  block_on(rt.open_session("s1", "gone", "k", 1, nullptr));
  // Emptying the configuration removes the target but not the stored session; load() must come
  // after the write for the runtime to see it.
  testsupport::write_file(home_.path() + "/.ostrane/products/tarnwick/tarnwick.json", "{}");
  block_on(rt.load());
  auto snap = acp::build_acp_ui_snapshot(rt);
  // An ASSERT, because the lines below index the first node. The one node left is the session's,
  // as no target is listed before it.
  ASSERT_EQ(snap.nodes.size(), 1u);
  EXPECT_EQ(snap.nodes[0].parent_id, "target:gone");
  EXPECT_EQ(write(snap.nodes[0].metadata.as_object().at("target_label")), "null");
  EXPECT_EQ(snap.timeline[0].detail, "s1 -> gone");
}

}  // namespace
