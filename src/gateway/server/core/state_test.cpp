// The gateway's stores: chat-session entries and their file, the idempotency cache's expiry and the bounded
// agent-event log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gateway/protocol/test_harness.hpp"
#include "gateway/server/core/events.hpp"
#include "gateway/server/core/sessions.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
// Lambda coroutines here capture only while the lambda outlives its coroutine: awaited in the statement
// that calls it (see docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)

namespace {

using namespace gateway::server;
namespace json = platform::json;
namespace fs = std::filesystem;

using testsupport::TempDir;

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

using gateway::protocol::harness::read_back;

TEST(SessionEntry, LenientReader) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {R"({"session_id":"s1"})", R"({"session_id":"s1","updated_at":0,"messages":[]})"},
      {R"({"session_id":"s1","title":5,"messages":{},"plan_mode":null,"updated_at":1.9})",
       R"({"session_id":"s1","updated_at":1,"messages":[]})"},
      {R"({"session_id":"s1","updated_at":-1.9})", R"({"session_id":"s1","updated_at":-1,"messages":[]})"},
      {R"({"session_id":"s1","updated_at":1e12})",
       R"({"session_id":"s1","updated_at":2147483647,"messages":[]})"},
      {R"({"session_id":"s1","updated_at":"5"})", R"({"session_id":"s1","updated_at":0,"messages":[]})"},
      {R"({"session_id":7})", "JsonDecodeError((, SessionEntry: missing session_id))"},
      {"[]", "JsonDecodeError((, SessionEntry: expected object))"},
      {R"({"session_id":"s1","plan_mode":{}})",
       "JsonDecodeError((, SessionEntry.plan_mode: JsonDecodeError((, Missing field request_text))))"},
      {R"({"session_id":"s1","messages":[{"id":"m","role":"user","kind":"text","content":"c","timestamp":3000000000,"metadata":null}]})",
       "JsonDecodeError((, SessionEntry.messages: JsonDecodeError((/timestamp, Int::from_json: overflow))))"},
      {R"({"session_id":"s1","cwd":"/w","messages":[{"id":"m","role":"user","kind":"text","content":"c","timestamp":3,"metadata":{"a":1}}],"linked_run_id":"r"})",
       R"({"session_id":"s1","updated_at":0,"cwd":"/w","messages":[{"id":"m","role":"user","kind":"text","content":"c","timestamp":3,"metadata":{"a":1}}],"linked_run_id":"r"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back<SessionEntry>(c.input), c.expected) << c.input;
}

TEST(SessionManager, LoadSaveAndReset) {
  TempDir dir;
  const auto store = dir.path() + "/sessions";
  platform::block_on([&]() -> platform::Task<void> {
    trelmont::clock::ManualClock clock(0x1'0000'0007);
    SessionManager sessions(store, clock);
    co_await sessions.load();  // no file: nothing changes
    EXPECT_EQ(sessions.count(), 0u);

    sessions.get_or_create("a", std::nullopt);
    EXPECT_EQ(sessions.get("a")->updated_at, 7);
    EXPECT_FALSE(fs::exists(sessions.store_file()));  // created, not saved
    SessionEntry b;
    b.session_id = "b";
    b.channel = "weixin";
    co_await sessions.save_entry("b", b);
    SessionEntry a2;
    a2.session_id = "a2";
    co_await sessions.save_entry("a", a2);  // keeps its place
    EXPECT_EQ(
        read(sessions.store_file()),
        R"([{"session_key":"a","entry":{"session_id":"a2","updated_at":0,"messages":[]}},)"
        R"({"session_key":"b","entry":{"session_id":"b","updated_at":0,"channel":"weixin","messages":[]}}])");
    struct stat st{};
    ::stat(sessions.store_file().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto before = read(sessions.store_file());
    EXPECT_FALSE(co_await sessions.reset_and_save("zzz"));
    EXPECT_TRUE(co_await sessions.reset_and_save("a"));
    EXPECT_EQ(sessions.count(), 1u);

    trelmont::clock::ManualClock zero;
    SessionManager again(store, zero);
    co_await again.load();
    EXPECT_EQ(again.count(), 1u);
    if (again.count() != 1u) co_return;
    EXPECT_EQ(again.list()[0].first, "b");
    EXPECT_EQ(json::write(again.list()[0].second.to_json()), json::write(sessions.get("b")->to_json()));
    EXPECT_NE(before, read(sessions.store_file()));
  }());
}

TEST(SessionManager, BadFileLeavesEntries) {
  TempDir dir;
  const auto store = dir.path() + "/sessions";
  struct Case {
    std::string file, message_part;
  };
  const Case cases[] = {
      {"{}", "Array::from_json: expected array"},
      {"not json", "Invalid character"},
      {R"([{"session_key":"a","entry":{"session_id":"a"}},{"session_key":"b"}])",
       "JsonDecodeError((/1, Missing field entry))"},
  };
  for (const auto& c : cases) {
    write(store + "/sessions.json", c.file);
    std::string error;
    platform::block_on([&]() -> platform::Task<void> {
      trelmont::clock::ManualClock clock;
      SessionManager sessions(store, clock);
      sessions.get_or_create("kept", std::nullopt);
      try {
        co_await sessions.load();
      } catch (const platform::Error& e) {
        error = e.text();
      }
      EXPECT_EQ(sessions.count(), 1u);
    }());
    EXPECT_NE(error.find("Failed to load gateway sessions from " + store + "/sessions.json: "),
              std::string::npos);
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
  }
  // Duplicate keys: the later entry in the earlier place; an empty array empties the store.
  write(store + "/sessions.json",
        R"([{"session_key":"a","entry":{"session_id":"1"}},{"session_key":"b","entry":{"session_id":"2"}},)"
        R"({"session_key":"a","entry":{"session_id":"3"}}])");
  platform::block_on([&]() -> platform::Task<void> {
    trelmont::clock::ManualClock clock;
    SessionManager sessions(store, clock);
    co_await sessions.load();
    EXPECT_EQ(sessions.count(), 2u);
    if (sessions.count() != 2u) co_return;
    EXPECT_EQ(sessions.list()[0].second.session_id, "3");
    write(store + "/sessions.json", "[]");
    co_await sessions.load();
    EXPECT_EQ(sessions.count(), 0u);
  }());
}

TEST(DedupeCache, ExpiresStrictlyAfterTtlWithWrap) {
  DedupeCache cache;
  cache.clear_expired(0);
  EXPECT_EQ(cache.size(), 0u);
  cache.insert("exact", DedupeEntry{1000, true, json::value(1), std::nullopt});
  cache.insert("older", DedupeEntry{999, false, std::nullopt, "boom"});
  // Written just before the low 32 bits wrap.
  cache.insert("wrapped", DedupeEntry{2147483000, true, std::nullopt, std::nullopt});
  cache.clear_expired(61000);
  EXPECT_NE(cache.get("exact"), nullptr);
  EXPECT_EQ(cache.get("older"), nullptr);
  EXPECT_NE(cache.get("wrapped"), nullptr);  // its age is negative here
  cache.clear_expired(static_cast<std::int32_t>(2147483000LL + 60001 - 4294967296LL));
  EXPECT_EQ(cache.get("wrapped"), nullptr);
  // A replaced entry ages from its later completion.
  cache.insert("exact", DedupeEntry{100000, true, std::nullopt, std::nullopt});
  cache.clear_expired(150000);
  EXPECT_NE(cache.get("exact"), nullptr);
}

TEST(AgentEventLog, FollowersSeeLaterEntriesAndFallOut) {
  platform::block_on([]() -> platform::Task<void> {
    AgentEventLog log(3);
    log.put({"before", "k", std::nullopt, std::nullopt, std::nullopt});
    std::vector<std::string> fast, slow;
    platform::Event release;
    platform::TaskGroup group;
    group.spawn(log.follow([&](const gateway::protocol::AgentEventPayload& e) -> platform::Task<void> {
      fast.push_back(e.run_id);
      co_return;
    }));
    bool slow_ended = false;
    group.spawn([](AgentEventLog l, std::vector<std::string>& seen, platform::Event& gate,
                   bool& ended) -> platform::Task<void> {
      co_await l.follow([&](const gateway::protocol::AgentEventPayload& e) -> platform::Task<void> {
        seen.push_back(e.run_id);
        co_await gate.wait();
      });
      ended = true;
    }(log, slow, release, slow_ended));
    co_await platform::yield_now();
    for (int i = 1; i <= 5; ++i) {
      log.put({"r" + std::to_string(i), "k", std::nullopt, std::nullopt, std::nullopt});
      co_await platform::yield_now();
    }
    EXPECT_EQ(fast, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
    EXPECT_EQ(log.first(), 3u);
    // The slow follower holds r1 while r2 has left the ring: it ends after r1 instead of skipping.
    release.notify_all();
    for (int i = 0; i < 5 && !slow_ended; ++i) co_await platform::yield_now();
    EXPECT_TRUE(slow_ended);
    EXPECT_EQ(slow, (std::vector<std::string>{"r1"}));
    group.cancel();
    co_await group.wait();
  }());
}

TEST(AgentEventLog, BytesAreBoundedOldestFirst) {
  struct Row {
    std::vector<std::size_t> sizes;  // content bytes of each entry put, in order
    std::size_t max_bytes;
    std::uint64_t first;  // the oldest entry kept afterwards
  };
  const Row rows[] = {
      {{40, 40, 40}, 100, 1},      // the third takes it past 100: the first leaves
      {{10, 10, 10, 10}, 100, 0},  // within the bound: all stay
      {{30, 30, 200}, 100, 2},     // one entry larger than the bound stays alone
      {{60, 10, 10, 60}, 100, 1},
  };
  for (const auto& row : rows) {
    AgentEventLog log(1000, row.max_bytes);
    for (std::size_t size : row.sizes) log.put({"", "", std::nullopt, std::string(size, 'x'), std::nullopt});
    EXPECT_EQ(log.first(), row.first) << row.max_bytes;
    EXPECT_EQ(log.end(), row.sizes.size());
    std::size_t kept = 0;
    for (std::size_t i = row.first; i < row.sizes.size(); ++i) kept += row.sizes[i];
    EXPECT_EQ(log.bytes(), kept);
  }
}

// An id names the log's start and a position: a client resuming with an id of this start goes on after it;
// an id of another start (the log of the gateway before a restart), of another form or past the end replays
// what the log holds from its oldest entry; without an id the stream starts at the end.
TEST(AgentEventLog, AResumedStreamGoesOnAfterAnIdOfThisStartAndReplaysOtherwise) {
  AgentEventLog log(3, kDefaultAgentEventLogBytes, "s1");
  for (int i = 0; i < 5; ++i)
    log.put({"r" + std::to_string(i), "k", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_EQ(log.first(), 2u);
  ASSERT_EQ(log.end(), 5u);
  EXPECT_EQ(log.id_of(3), "s1-3");
  struct Row {
    std::optional<std::string> id;
    std::uint64_t from;
  };
  const Row rows[] = {
      {std::nullopt, 5},
      {"", 5},
      {"s1-3", 4},
      {"s1-4", 5},
      {"s1-0", 1},
      {"s1-5", 2},
      {"s1-99", 2},
      {"s0-3", 2},
      {"3", 2},
      {"s1-", 2},
      {"s1-x", 2},
      {"s1-3x", 2},
      {"s1", 2},
      {"s13-3", 2},
      {"s1--3", 2},
      {"s1-+3", 2},
      {"s1-18446744073709551616", 2},
  };
  for (const auto& row : rows) EXPECT_EQ(log.resume_position(row.id), row.from) << row.id.value_or("<none>");
  // Two logs started one after the other have different starts.
  AgentEventLog a(3), b(3);
  EXPECT_NE(a.start(), b.start());
  EXPECT_FALSE(a.start().empty());
  EXPECT_EQ(b.resume_position(a.id_of(0)), 0u);
}

}  // namespace

// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
