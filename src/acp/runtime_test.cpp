/*
 * Tests the target settings, the session and run registry, and its state file, using temporary
 * home folders. Coroutines are driven to their end with block_on, and results are compared as
 * exact JSON or as lists of ids. The registry tests share a fixture that writes three targets and
 * builds runtimes from disk, so a second runtime shows what was really saved. One test starts this
 * binary again as several processes, each running the child test at the end.
 */
#include "acp/runtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "acp/ui.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::block_on;
using platform::json::parse;
using platform::json::write;
using testsupport::TempDir;

// Spells out the on-disk layout by hand, so the path checks below do not rest on the functions
// they test.
std::string product_dir(const std::string& root) { return root + "/.ostrane/products/tarnwick"; }

void write_config(const std::string& root, const std::string& text) {
  fs::create_directories(product_dir(root));
  testsupport::write_file(product_dir(root) + "/tarnwick.json", text);
}

// Reduces records to their ids in list order, which lets one comparison check both content and
// sorting.
std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.id);
  return out;
}

// Covers trimming, defaults and odd values in one settings text, one target for each case.
TEST(AcpTargets, DefaultsFromConfiguration) {
  auto targets = acp::load_targets_from_config(parse(R"({"acp":{"targets":{
      "a":{"backend":" codex ","args":["exec"," ",5," --json "],"extra":1},
      "b":{},
      "c":{"backend":"Codex","label":"   "},
      "d":"text",
      "e":{"label":" Mine ","cwd":"/c","workspace":"","command":"/bin/agent","model":"m"}}}})"));
  // Five, because even "d", whose settings are a plain string, becomes a target.
  ASSERT_EQ(targets.size(), 5u);
  // Backend and arguments come out trimmed, with the blank and the number dropped, while metadata
  // repeats the settings as written.
  EXPECT_EQ(write(targets.find("a")->to_json()),
            R"({"id":"a","backend":"codex","label":"Codex a","args":["exec","--json"],"status":"ready",)"
            R"("metadata":{"backend":" codex ","args":["exec"," ",5," --json "],"extra":1}})");
  // The backend is filled in, yet there is no label and the status is "configured": both depend on
  // a backend that is actually written down.
  EXPECT_EQ(write(targets.find("b")->to_json()),
            R"({"id":"b","backend":"codex","args":[],"status":"configured","metadata":{}})");
  // The match on "codex" is case-sensitive, so "Codex" earns no ready status, and the blank label
  // counts as none.
  EXPECT_EQ(
      write(targets.find("c")->to_json()),
      R"({"id":"c","backend":"Codex","args":[],"status":"configured","metadata":{"backend":"Codex","label":"   "}})");
  EXPECT_EQ(write(targets.find("d")->to_json()),
            R"({"id":"d","backend":"codex","args":[],"status":"configured","metadata":"text"})");
  // The empty workspace is left out of the target but still appears in the metadata.
  EXPECT_EQ(write(targets.find("e")->to_json()),
            R"({"id":"e","backend":"codex","label":"Mine","cwd":"/c","command":"/bin/agent","args":[],)"
            R"("model":"m","status":"configured","metadata":{"label":" Mine ","cwd":"/c","workspace":"",)"
            R"("command":"/bin/agent","model":"m"}})");
  // A list where an object belongs, or a config that is no object at all, gives no targets and no
  // exception.
  EXPECT_TRUE(acp::load_targets_from_config(parse(R"({"acp":{"targets":[]}})")).empty());
  EXPECT_TRUE(acp::load_targets_from_config(parse("3")).empty());
}

TEST(AcpTargets, ConfigurationLookupOrder) {
  TempDir home, cwd;
  EXPECT_EQ(acp::config_paths(home.path(), home.path()).size(), 1u);
  EXPECT_EQ(acp::config_paths(home.path(), cwd.path()),
            (std::vector<std::string>{product_dir(home.path()) + "/tarnwick.json",
                                      product_dir(cwd.path()) + "/tarnwick.json"}));
  // Builds a new runtime on each call, so every check reads the settings files again.
  auto targets = [&] {
    return ids_of(block_on(acp::AcpRuntime::create(home.path(), cwd.path())).list_targets());
  };
  EXPECT_TRUE(targets().empty());
  write_config(home.path(), R"({"acp":{"targets":{"home-t":{}}}})");
  EXPECT_EQ(targets(), std::vector<std::string>{"home-t"});
  write_config(cwd.path(), R"({"acp":{"targets":{"cwd-t":{}}}})");
  // Only the target of `cwd` remains; the two files are not merged.
  EXPECT_EQ(targets(), std::vector<std::string>{"cwd-t"});
  // A malformed file is skipped as if absent, which brings the home's target back.
  write_config(cwd.path(), "{not json");
  EXPECT_EQ(targets(), std::vector<std::string>{"home-t"});
}

// A working directory's settings file that a clone carries as a link, or behind a linked folder, is not
// read: the home's targets stand.
TEST(AcpTargets, ALinkedProjectFileIsNotRead) {
  // The first case links a folder on the way to the file, the second the settings file itself.
  for (const std::string link : {".ostrane", ".ostrane/products/tarnwick/tarnwick.json"}) {
    SCOPED_TRACE(link);
    TempDir home, cwd, outside;
    write_config(home.path(), R"({"acp":{"targets":{"home-t":{}}}})");
    write_config(outside.path(), R"({"acp":{"targets":{"outside-t":{}}}})");
    // Makes real folders down to the link's parent, so the link is the only unusual part of the
    // path.
    fs::create_directories(fs::path(cwd.path() + "/" + link).parent_path());
    fs::create_symlink(outside.path() + "/" + link, cwd.path() + "/" + link);
    EXPECT_EQ(ids_of(block_on(acp::AcpRuntime::create(home.path(), cwd.path())).list_targets()),
              std::vector<std::string>{"home-t"});
  }
}

// The target that `tarnwick acp add codex` writes is a ready Codex target.
TEST(AcpTargets, TargetWrittenByTheAcpAddCommand) {
  TempDir home;
  testsupport::RunOptions options;
  options.env["HOME"] = home.path();
  options.env["CI"] = std::nullopt;
  // Runs the real command instead of writing the settings by hand, so the writer and the reader of
  // the format are checked against each other.
  auto r = testsupport::run_tarnwick({"acp", "add", "codex", "--home", home.path(), "--cwd", home.path(),
                                      "--workspace", home.path() + "/ws"},
                                     options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto rt = block_on(acp::AcpRuntime::create(home.path(), home.path()));
  auto target = rt.get_target("codex-main");
  ASSERT_TRUE(target.has_value()) << r.out;
  EXPECT_EQ(target->backend, "codex");
  EXPECT_EQ(target->status, "ready");
  EXPECT_EQ(target->label, "Codex codex-main");
  EXPECT_EQ(target->workspace, home.path() + "/ws");
  EXPECT_EQ(target->command, "codex");
  EXPECT_EQ(target->model, "gpt-5");
}

// Home and `cwd` are the same folder here, so one settings file is read. GoogleTest builds a fresh
// fixture for each test, which gives each its own temporary home.
class AcpRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    write_config(home_.path(), R"({"acp":{"targets":{"b":{"backend":"codex","cwd":"/b"},"ab":{},"aa":{}}}})");
  }
  // Each call loads from disk. Two runtimes made this way share no maps and meet only through the
  // state file.
  acp::AcpRuntime runtime() { return block_on(acp::AcpRuntime::create(home_.path(), home_.path())); }
  std::string state_text() { return testsupport::read_file(acp::acp_state_path(home_.path())); }
  TempDir home_;
};

// Follows one session through open, failure and reopening, then checks the errors for unknown ids
// and a reload.
TEST_F(AcpRegistry, OpenReopenAndStateFile) {
  auto rt = runtime();
  // Length decides before the alphabet: "b" precedes "aa", and "aa" precedes "ab".
  EXPECT_EQ(ids_of(rt.list_targets()), (std::vector<std::string>{"b", "aa", "ab"}));
  auto s = block_on(rt.open_session("s1", "b", "chat:1", 10, json::object{{"chat", "1"}}));
  // The working directory was not passed in; it comes from target "b".
  EXPECT_EQ(s.cwd, "/b");
  EXPECT_EQ(
      state_text(),
      R"({"sessions":[{"id":"s1","target_id":"b","session_key":"chat:1","status":"attached","cwd":"/b",)"
      R"("created_at":10,"updated_at":10,"metadata":{"chat":"1"}}],"runs":[]})");
  block_on(rt.set_session_status("s1", "failed", 11, std::string("boom")));
  // Same target and key as s1, so the new id is ignored. The stored error "boom" survives, and the
  // empty object leaves the metadata alone.
  auto again = block_on(rt.open_session("other-id", "b", "chat:1", 12, json::object{}));
  EXPECT_EQ(again.id, "s1");
  EXPECT_EQ(again.status, "attached");
  EXPECT_EQ(again.last_error, "boom");
  EXPECT_EQ(write(again.metadata), R"({"chat":"1"})");
  // Null is not an empty object, so it does replace the metadata.
  EXPECT_EQ(block_on(rt.open_session("x", "b", "chat:1", 13, nullptr)).metadata, json::value(nullptr));
  // Leaving out the error argument clears "boom", which reopening had kept.
  EXPECT_EQ(block_on(rt.set_session_status("s1", "attached", 14)).last_error, std::nullopt);

  // Catches only AcpError; any other exception escapes and fails the test.
  auto error = [&](auto fn) {
    try {
      block_on(fn());
    } catch (const acp::AcpError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(error([&] { return rt.open_session("s9", "missing", "chat:1", 1, nullptr); }),
            "Unknown ACP target: missing");
  EXPECT_EQ(error([&] { return rt.set_session_status("nope", "x", 1); }), "Unknown ACP session: nope");
  EXPECT_EQ(error([&] { return rt.finish_run("nope", "x", 1); }), "Unknown ACP run: nope");

  // Identity keys join with "::": (a::b, c) and (a, b::c) are the same session.
  EXPECT_EQ(acp::session_identity_key("a::b", "c"), acp::session_identity_key("a", "b::c"));

  // Deleting an unknown id must leave the file byte for byte as it was.
  std::string before = state_text();
  EXPECT_EQ(block_on(rt.delete_session("nope")), std::nullopt);
  EXPECT_EQ(state_text(), before);
  // A reload sees exactly what was saved.
  auto reloaded = runtime();
  EXPECT_EQ(reloaded.list_sessions().size(), 1u);
  EXPECT_EQ(*reloaded.get_session("s1"), *rt.get_session("s1"));
}

// Uses small hand-picked stamps to check the sorting, then follows two runs through completion,
// cancellation and replacement.
TEST_F(AcpRegistry, RunsAndSortedLists) {
  auto rt = runtime();
  auto s1 = block_on(rt.open_session("s1", "b", "k1", 5, nullptr));
  auto s2 = block_on(rt.open_session("s2", "aa", "k1", -100, nullptr));  // 105 ms before 5, across the wrap
  block_on(rt.open_session("s3", "ab", "k2", 7, nullptr));
  // The low 32 bits of this moment are 1000. Seen from there, stamps 7, 5 and -100 lie 993, 995
  // and 1100 ms back, which gives the order s3, s1, s2.
  const std::int64_t now = (std::int64_t{9} << 32) + 1000;
  EXPECT_EQ(ids_of(rt.list_sessions(now)), (std::vector<std::string>{"s3", "s1", "s2"}));
  EXPECT_EQ(ids_of(rt.list_sessions_for_key("k1", now)), (std::vector<std::string>{"s1", "s2"}));

  auto target = *rt.get_target("b");
  block_on(rt.start_run("r1", s1, target, json::object{{"message", "m"}}, json::object{}, 20));
  block_on(rt.start_run("r2", s1, target, json::object{}, json::object{}, 30));
  block_on(rt.finish_run("r1", "completed", 40, json::value(json::object{{"content", "ok"}}), std::nullopt));
  // r1 started first but was updated at 40, after r2's 30, so it leads.
  EXPECT_EQ(ids_of(rt.list_runs_for_session("s1")), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(rt.latest_run_for_session("s1")->id, "r1");
  EXPECT_EQ(rt.latest_run_for_session("s2"), std::nullopt);

  block_on(rt.finish_run("r2", "cancelling", 41));
  auto r2 = block_on(rt.finish_run("r2", "cancelled", 42, std::nullopt, std::string("stopped")));
  // No result was ever passed for r2, so it stays empty while the error is set.
  EXPECT_EQ(r2.result, std::nullopt);
  EXPECT_EQ(r2.error, "stopped");
  // A later call without a result keeps the earlier {"content":"ok"}, even though the status turns
  // to "failed".
  auto r1 = block_on(rt.finish_run("r1", "failed", 43, std::nullopt, std::string("later")));
  EXPECT_EQ(write(*r1.result), R"({"content":"ok"})");

  // Replacing a run keeps its place; deleting a session keeps its runs.
  block_on(rt.start_run("r1", s2, target, json::object{}, json::object{}, 50));
  auto stored_s1 = *rt.get_session("s1");
  EXPECT_EQ(block_on(rt.delete_session("s1")), stored_s1);
  EXPECT_EQ(rt.get_session("s1"), std::nullopt);
  auto state = parse(state_text()).as_object();
  EXPECT_EQ(state["sessions"].as_array().size(), 2u);
  // Still two: r2 belongs to the deleted s1 and remains.
  ASSERT_EQ(state["runs"].as_array().size(), 2u);
  EXPECT_EQ(state["runs"].as_array()[0].as_object()["id"], "r1");
  EXPECT_EQ(state["runs"].as_array()[0].as_object()["session_id"], "s2");
}

TEST_F(AcpRegistry, ListsOrderAcrossTheSignChangeOfTheJobTime) {
  // Stamps either side of the instant the 32-bit time turns negative: the later one is stored negative.
  constexpr std::int64_t kTurn = (std::int64_t{1} << 40) + (std::int64_t{1} << 31);
  // The stored stamp for offset -3000 is 2147480648 and for offset 2000 it is -2147481648. A plain
  // numeric sort would put the later one last.
  auto at = [](std::int64_t offset_ms) { return job::job_time_from_epoch_ms(kTurn + offset_ms); };
  auto rt = runtime();
  auto before = block_on(rt.open_session("before", "b", "k", at(-3000), nullptr));
  auto after = block_on(rt.open_session("after", "aa", "k", at(-2000), nullptr));
  auto target = *rt.get_target("b");
  block_on(rt.start_run("old", after, target, json::object{}, json::object{}, at(-1000)));
  block_on(rt.start_run("new", after, target, json::object{}, json::object{}, at(2000)));
  // Moves "after" past the turn, so the two sessions now lie on opposite sides of it.
  block_on(rt.set_session_status("after", "attached", at(3000)));
  const std::int64_t now = kTurn + 5000;
  EXPECT_EQ(ids_of(rt.list_sessions(now)), (std::vector<std::string>{"after", "before"}));
  EXPECT_EQ(ids_of(rt.list_sessions_for_key("k", now)), (std::vector<std::string>{"after", "before"}));
  EXPECT_EQ(ids_of(rt.list_runs(now)), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(rt.latest_run_for_session("after", now)->id, "new");
  auto snapshot = acp::build_acp_ui_snapshot(rt, now);
  // Two sessions and two runs make four entries. The newest is the session "after" at 3000, the
  // oldest the session "before" at -3000.
  ASSERT_EQ(snapshot.timeline.size(), 4u);
  EXPECT_EQ(snapshot.timeline.front().timestamp, at(3000));
  EXPECT_EQ(snapshot.timeline.back().timestamp, at(-3000));
}

// Three states of the file in turn: a repeated session without a runs list, a file with one
// incomplete record, and the save that follows it.
TEST_F(AcpRegistry, StateFileEdgeCases) {
  std::string path = acp::acp_state_path(home_.path());
  const char* session = R"({"id":"s","target_id":"b","session_key":"k","status":"attached","created_at":1,)"
                        R"("updated_at":1,"metadata":null})";
  // The same session twice and no "runs" key: this decodes, and keying by id leaves one session.
  testsupport::write_file(path, std::string(R"({"sessions":[)") + session + "," + session + "]}");
  auto rt = runtime();
  EXPECT_EQ(rt.list_sessions().size(), 1u);
  EXPECT_TRUE(rt.list_runs().empty());

  // An undecodable file is moved aside, not replaced unseen.
  testsupport::write_file(path, std::string(R"({"sessions":[)") + session + R"(,{"id":"x"}]})");
  auto broken = runtime();
  EXPECT_TRUE(broken.list_sessions().empty());
  EXPECT_FALSE(fs::exists(path));
  // Counted by prefix, because the rest of the name is the time of the move.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(product_dir(home_.path())))
    if (e.path().filename().string().starts_with("acp_sessions.json.corrupt-")) ++aside;
  EXPECT_EQ(aside, 1);
  block_on(broken.open_session("s2", "b", "k2", 3, nullptr));
  // A result of 0 from rfind with start 0 means the text begins with this. The new file starts
  // with s2, so nothing from the set-aside file was carried over.
  EXPECT_EQ(testsupport::read_file(path).rfind(R"({"sessions":[{"id":"s2")", 0), 0u);
}

TEST_F(AcpRegistry, SaveFailureIsNotReported) {
  TempDir parent;
  testsupport::write_file(parent.file("file"), "x");
  write_config(home_.path(), R"({"acp":{"targets":{"b":{}}}})");
  // The home lies beneath a regular file, so its folders cannot be made and saving must fail.
  // Targets still load, since `cwd` is the fixture's folder.
  acp::AcpRuntime rt(parent.file("file") + "/home", home_.path());
  block_on(rt.load());
  auto s = block_on(rt.open_session("s1", "b", "k", 1, nullptr));
  // The session lives on in memory although it was never written.
  EXPECT_EQ(rt.get_session("s1"), s);
}

TEST_F(AcpRegistry, TwoRuntimesOfOneHomeKeepEachOthersRecords) {
  auto a = runtime();
  // Both runtimes load before either saves, so each starts without the other's records.
  auto b = runtime();
  block_on(a.open_session("a1", "b", "ka", 1, nullptr));
  block_on(b.open_session("b1", "aa", "kb", 2, nullptr));
  block_on(a.set_session_status("a1", "running", 3));
  block_on(b.delete_session("a1"));  // b learned of a1 through its own save's merge
  // a1 is still in a's map but not marked as changed, and b has removed it from the file, so this
  // merge drops it. What remains is b1 at 2 and a2 at 4.
  block_on(a.open_session("a2", "ab", "ka2", 4, nullptr));
  auto fresh = runtime();
  EXPECT_EQ(ids_of(fresh.list_sessions()), (std::vector<std::string>{"a2", "b1"}));
}

TEST_F(AcpRegistry, SharedRuntimeIsOnePerHomeInTheProcess) {
  auto a = block_on(acp::AcpRuntime::shared(home_.path(), home_.path()));
  auto b = block_on(acp::AcpRuntime::shared(home_.path(), home_.path()));
  // Both pointers are held at once; the table itself does not keep a runtime alive.
  EXPECT_EQ(a.get(), b.get());
  block_on(a->open_session("s1", "b", "k", 1, nullptr));
  // Visible without a reload, because both names refer to the same maps.
  EXPECT_TRUE(b->get_session("s1").has_value());
  TempDir other;
  EXPECT_NE(block_on(acp::AcpRuntime::shared(other.path(), other.path())).get(), a.get());
}

// Several processes record sessions into one home at once: none is lost.
TEST_F(AcpRegistry, ProcessesRecordingAtOnceLoseNothing) {
  constexpr int kProcesses = 4, kEach = 15;
  std::vector<std::thread> children;
  // Sized up front so that each thread writes its own element without the vector moving. A child
  // that never reports leaves -1 and fails the check.
  std::vector<int> statuses(kProcesses, -1);
  for (int p = 0; p < kProcesses; ++p) {
    testsupport::RunOptions options;
    options.env["ACP_TEST_CHILD_HOME"] = home_.path();
    options.env["HOME"] = home_.path();
    options.env["ACP_TEST_CHILD_PREFIX"] = "p" + std::to_string(p);
    options.env["ACP_TEST_CHILD_COUNT"] = std::to_string(kEach);
    // Linux exposes the running binary here; starting it again gives real separate processes,
    // which threads in one process would not.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The per-child values are captured by copy because the loop body ends before the thread does.
    // `statuses` can be a reference since all threads are joined before it goes away.
    children.emplace_back([&statuses, p, options, self] {
      statuses[p] =
          testsupport::run({self, "--gtest_filter=AcpRegistryChild.RecordSessions"}, options).status;
    });
  }
  for (auto& child : children) child.join();
  for (int status : statuses) EXPECT_EQ(status, 0);
  auto rt = runtime();
  EXPECT_EQ(rt.list_sessions().size(), static_cast<std::size_t>(kProcesses * kEach));
  EXPECT_EQ(rt.list_runs().size(), static_cast<std::size_t>(kProcesses * kEach));
}

// Does its work only in the processes started by the test above. In an ordinary run the variable
// is unset and the test skips itself.
TEST(AcpRegistryChild, RecordSessions) {
  const char* home = ::getenv("ACP_TEST_CHILD_HOME");
  if (!home) GTEST_SKIP() << "run by ProcessesRecordingAtOnceLoseNothing";
  std::string prefix = ::getenv("ACP_TEST_CHILD_PREFIX");
  int count = std::stoi(::getenv("ACP_TEST_CHILD_COUNT"));
  auto rt = block_on(acp::AcpRuntime::create(home, home));
  auto target = *rt.get_target("b");
  for (int i = 0; i < count; ++i) {
    // The prefix differs for each process and also goes into the session key. With a shared key,
    // open_session would return an existing session and the totals would fall short.
    std::string id = prefix + "-" + std::to_string(i);
    auto s = block_on(rt.open_session(id, "b", "key-" + id, i, nullptr));
    block_on(rt.start_run("run-" + id, s, target, json::object{}, json::object{}, i));
  }
}

}  // namespace
