#include "scrivel/journal/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/utf.hpp"
#include "scrivel/journal/json.hpp"
#include "support/child.hpp"
#include "support/run.hpp"
#include "trelmont/fsx/lock.hpp"

namespace json = platform::json;
namespace fs = std::filesystem;
using namespace scrivel;
using platform::block_on;

namespace {

json::object obj(std::string_view text) { return json::parse(text).as_object(); }

std::string record_line(std::int32_t sequence, std::string_view id) {
  return json::write(json::value{{"kind", "ostrane-conversation-journal-record"},
                                 {"contract_id", "ostrane-conversation-journal.v1"},
                                 {"session_id", "s1"},
                                 {"sequence", sequence},
                                 {"record_id", "event:" + std::string(id)},
                                 {"record_kind", "event"},
                                 {"command_id", ""},
                                 {"client_turn_id", ""},
                                 {"recorded_at", 1},
                                 {"payload", {{"id", id}, {"created_at", 1}}}});
}

class Journal : public ::testing::Test {
 protected:
  std::string book() const { return dir_.path() + "/book"; }
  std::string path() const { return session_journal_path(book(), "s1"); }
  void write_raw(const std::string& content) {
    fs::create_directories(fs::path(path()).parent_path());
    testsupport::write_file(path(), content);
  }
  void append(std::string_view kind, std::string_view payload) {
    block_on(append_session_journal(book(), "s1", std::string(kind), obj(payload)));
  }
  json::array read() { return block_on(read_session_journal(book(), "s1")); }
  std::string error_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const JournalError& e) {
      return e.message();
    }
    return "";
  }
  testsupport::TempDir dir_;
};

TEST_F(Journal, PathsAndSafeIds) {
  EXPECT_EQ(safe_session_id("a/b\\c:d..e"), "a_b_c_d_e");
  EXPECT_EQ(safe_session_id(" \t "), "session");
  EXPECT_EQ(safe_session_id("../x"), "__x");
  EXPECT_EQ(session_journal_path("/s/books/b1", "id"),
            "/s/.ostrane/products/tarnwick/scrivel/sessions/id/journal.jsonl");
  EXPECT_EQ(session_snapshot_path("/h", "id"),
            "/h/.ostrane/products/tarnwick/scrivel/sessions/id/session.json");
}

TEST_F(Journal, AppendNumbersRecordsAndDropsDuplicates) {
  append("command", R"({"command":{"packet":{"command_id":"c1","client_turn_id":"t1"}},"created_at":10})");
  append("event", R"({"id":"e1","command_id":"c1","created_at":11})");
  std::string before = testsupport::read_file(path());
  append("command", R"({"command":{"packet":{"command_id":"c1"}},"created_at":99})");
  EXPECT_EQ(testsupport::read_file(path()), before);
  append("runtime-receipt", R"({"command_id":"c1","completed_at":12,"claimed_at":3})");
  auto records = read();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(
      json::write(records[0]),
      R"({"kind":"ostrane-conversation-journal-record","contract_id":"ostrane-conversation-journal.v1",)"
      R"("session_id":"s1","sequence":1,"record_id":"command:c1","record_kind":"command","command_id":"c1",)"
      R"("client_turn_id":"t1","recorded_at":10,)"
      R"("payload":{"command":{"packet":{"command_id":"c1","client_turn_id":"t1"}},"created_at":10}})");
  EXPECT_EQ(json::write(records[1].at("client_turn_id")), R"("t1")");  // inherited from the command
  EXPECT_EQ(records[2].at("record_id"), "runtime-receipt:c1:unknown:unclaimed");
  EXPECT_EQ(records[2].at("recorded_at"), 12);
  EXPECT_EQ(records[2].at("sequence"), 3);
  EXPECT_EQ(journal_last_sequence(records), 3);
  EXPECT_EQ(journal_record_count(records, "event"), 1);
}

TEST_F(Journal, RecordIdentities) {
  struct Case {
    const char* kind;
    const char* payload;
    const char* id;
  };
  const Case cases[] = {
      {"event", R"({"id":"e1"})", "event:e1"},
      {"command", R"({"command":{"packet":{"command_id":"c1"}}})", "command:c1"},
      {"command", R"({})", "command:"},
      {"runtime-receipt", R"({"command_id":"c1","status":"done","claim_id":"k"})",
       "runtime-receipt:c1:done:k"},
      {"book-result", R"({"result_id":"r1"})", "book-result:r1"},
      {"package-result", R"({"command_id":"c1","kind":"k","created_at":5})", "package-result:c1:k:5"},
      {"event", R"({"command_entry":{"command":{"packet":{"command_id":"c2"}}}})", "event:c2:record:null"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_record_id(c.kind, json::parse(c.payload)), c.id) << c.payload;
}

TEST_F(Journal, RefusedAppendsWriteNothing) {
  EXPECT_EQ(error_of([&] { append("event", R"({"id":"e1","created_at":null})"); }),
            "Scrivel journal record `event:e1` has no durable timestamp");
  EXPECT_FALSE(fs::exists(path()) && fs::file_size(path()) > 0);
  EXPECT_EQ(error_of([&] {
              block_on(append_session_journal(book(), "", "event", obj(R"({"id":"e1","created_at":1})")));
            }),
            "Scrivel journal rejected `event:e1`: session_id must be non-empty");
  EXPECT_EQ(error_of([&] { append("Event", R"({"id":"e1","created_at":1})"); }),
            "Scrivel journal rejected `Event:e1`: record_kind is unsupported");
  // A duplicate is dropped before the time is looked at.
  append("event", R"({"id":"e2","created_at":1})");
  append("event", R"({"id":"e2"})");
  EXPECT_EQ(read().size(), 1u);
}

TEST_F(Journal, CraftedJournals) {
  const std::string l1 = record_line(1, "a"), l2 = record_line(2, "b"), l3 = record_line(3, "c");
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: replays
    std::size_t records;
  };
  const Case cases[] = {
      {"blank and padded lines", "\n" + l1 + "\n  \n  " + l2 + "\t\n", "", 2},
      {"CRLF", l1 + "\r\n" + l2 + "\r\n", "", 2},
      {"gap", l1 + "\n" + l3 + "\n", "Scrivel journal sequence gap at line 2: expected 2, found 3", 0},
      {"gap after blank", "\n" + l2 + "\n", "Scrivel journal sequence gap at line 2: expected 1, found 2", 0},
      {"not JSON", l1 + "\n{oops\n", "Scrivel journal contains invalid JSON at line 2: " + path(), 0},
      {"contract", l1 + "\n{\"sequence\":2}\n",
       "Scrivel journal record at line 2 is invalid: missing required field: kind; missing required field: "
       "contract_id; missing required field: session_id; missing required field: record_id; missing required "
       "field: record_kind; missing required field: command_id; missing required field: client_turn_id; "
       "missing "
       "required field: recorded_at; missing required field: payload; kind must be "
       "ostrane-conversation-journal-record; contract_id must be ostrane-conversation-journal.v1; session_id "
       "must be non-empty; record_id must be non-empty; record_kind is unsupported; payload must be an "
       "object",
       0},
      {"torn tail", l1 + "\n" + l2, "", 1},
      {"torn complete JSON", l1 + "\n" + l2.substr(0, 10), "", 1},
      {"not UTF-8 in the torn tail", l1 + "\n\xff", "", 1},
  };
  for (const auto& c : cases) {
    write_raw(c.content);
    std::string error = error_of([&] { EXPECT_EQ(read().size(), c.records) << c.name; });
    EXPECT_EQ(error, c.error) << c.name;
    if (!c.error.empty()) {
      // Appending to a journal that does not replay fails alike and writes nothing.
      EXPECT_EQ(error_of([&] { append("event", R"({"id":"z","created_at":1})"); }), c.error) << c.name;
      EXPECT_EQ(testsupport::read_file(path()), c.content) << c.name;
    }
  }
}

// The kept bytes are read as text allows, after a torn tail was cut: a byte that is not UTF-8 in a record's
// text stands as U+FFFD and the journal replays; the file keeps its bytes.
TEST_F(Journal, BytesThatAreNotUtfEightAreReadAsTextAllows) {
  // Written as bytes: each "@@" of a record's id stands for the bytes given.
  auto with_bytes = [](std::string line, std::string_view bytes) {
    for (auto at = line.find("@@"); at != std::string::npos; at = line.find("@@")) line.replace(at, 2, bytes);
    return line;
  };
  const std::string kept = with_bytes(record_line(1, "caf@@"), "\xe9") + "\n" +
                           with_bytes(record_line(2, "@@"), "\xf0\x9f\x98") + "\n";
  write_raw(kept + record_line(3, "b").substr(0, 10));
  json::array records = read();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("record_id"), json::value("event:caf\uFFFD"));
  EXPECT_EQ(records[1].at("record_id"), json::value("event:\uFFFD"));
  EXPECT_EQ(testsupport::read_file(path()), kept);
}

// A journal of many read pieces, one line longer than a piece and multi-byte text everywhere, replays whole.
TEST_F(Journal, LargeJournalsReplayAcrossReadPieces) {
  std::string content;
  std::string long_id;
  for (int i = 0; i < 300000; ++i) long_id += "\xc3\xa9";  // "é": a line of 1.2 MB (the id twice)
  std::int32_t sequence = 0;
  content += record_line(++sequence, long_id) + "\n";
  while (content.size() < (3U << 20)) {
    ++sequence;
    content += record_line(sequence, "\xe2\x80\xa6" + std::to_string(sequence)) + "\n";
  }
  write_raw(content);
  auto records = read();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(sequence));
  EXPECT_TRUE(records[0].at("payload").at("id") == json::value(long_id));
  EXPECT_EQ(records.back().at("payload").at("id"), json::value("\xe2\x80\xa6" + std::to_string(sequence)));
}

// A replay is remembered within a bound of bytes, which another session's large journal passes: the replay
// of a journal a turn is working on (pinned) is kept through that, any other is parsed again when next read.
TEST_F(Journal, APinnedReplayIsRememberedPastTheBound) {
  write_raw(record_line(1, "a") + "\n");
  for (bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    const auto other = session_journal_path(book(), pinned ? "s2" : "s3");
    fs::create_directories(fs::path(other).parent_path());
    testsupport::write_file(other, record_line(1, std::string(33U << 20, 'x')) + "\n");
    std::optional<JournalReplayPin> pin;
    if (pinned) pin.emplace(path());
    auto first = block_on(read_session_journal_records(path()));
    block_on(read_session_journal_records(other));  // past the bound: the unpinned replays are forgotten
    auto again = block_on(read_session_journal_records(path()));
    EXPECT_EQ(first == again, pinned);
    EXPECT_EQ(again->size(), 1u);
  }
}

TEST_F(Journal, TornTailIsCutBeforeTheNextRecord) {
  write_raw(record_line(1, "a") + "\n" + record_line(2, "b").substr(0, 40));
  append("event", R"({"id":"n","created_at":1})");
  auto records = read();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].at("record_id"), "event:n");
  EXPECT_EQ(records[1].at("sequence"), 2);
  // Without any line feed the whole file goes; with only the 100th byte one, 100 bytes stay.
  write_raw(std::string(5000, 'x'));
  append("event", R"({"id":"n","created_at":1})");
  EXPECT_EQ(read().at(0).at("sequence"), 1);
  std::string hundred(99, ' ');
  write_raw(hundred + "\n" + std::string(9900, 'y'));
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(fs::file_size(path()), 100u);
}

TEST_F(Journal, SessionDirectoryRemovedBetweenAppends) {
  append("event", R"({"id":"a","created_at":1})");
  fs::remove_all(fs::path(path()).parent_path());
  append("event", R"({"id":"b","created_at":1})");
  auto records = read();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("record_id"), "event:b");
}

TEST_F(Journal, ReadingMissingJournalCreatesNothing) {
  EXPECT_TRUE(read().empty());
  EXPECT_FALSE(fs::exists(fs::path(path()).parent_path()));
  EXPECT_TRUE(block_on(read_session_journal_path("")).empty());
}

TEST_F(Journal, EntriesCarryTheirSequence) {
  append("command", R"({"command_id":"a","created_at":1})");
  append("event", R"({"id":"e","created_at":1})");
  append("command", R"({"command_id":"b","created_at":1,"journal_sequence":77})");
  auto entries = journal_entries(read(), "command");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("journal_sequence"), 1);
  EXPECT_EQ(entries[1].at("journal_sequence"), 3);
  EXPECT_EQ(entries[1].at("command_id"), "b");
}

TEST_F(Journal, AppendIfDecidesOnTheReplayedRecords) {
  auto once = [&](const std::string& id) {
    return block_on(append_session_journal_if(book(), "s1", "event",
                                              obj(R"({"created_at":1,"id":")" + id + "\"}"),
                                              [](const json::array& records) { return records.empty(); }));
  };
  EXPECT_TRUE(once("first"));
  EXPECT_FALSE(once("second"));
  EXPECT_EQ(read().size(), 1u);
}

// A journal written by another process is replayed afresh, not from what this process remembers.
TEST_F(Journal, ChangesFromOutsideAreSeen) {
  append("event", R"({"id":"a","created_at":1})");
  EXPECT_EQ(read().size(), 1u);
  std::string text = testsupport::read_file(path());
  testsupport::write_file(path(), text + record_line(2, "b") + "\n");
  EXPECT_EQ(read().size(), 2u);
  append("event", R"({"id":"c","created_at":1})");
  EXPECT_EQ(read().at(2).at("sequence"), 3);
}

// The read coroutine captures only what outlives it: with_timeout owns the lambda while it runs (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-capturing-lambda-coroutines)
// The journal's records, read while this process holds the journal's lock; TimeoutError when the read waits
// for the lock longer than `wait_ms`.
platform::Task<json::array> read_while_held(std::string path, std::int64_t wait_ms) {
  auto held = co_await trelmont::fsx::LockedFile::acquire(path, {.wait_ms = -1});
  co_return co_await platform::with_timeout<json::array>(wait_ms, [path]() -> platform::Task<json::array> {
    co_return co_await read_session_journal_path(path);
  });
}
// NOLINTEND(cppcoreguidelines-avoid-capturing-lambda-coroutines)

// A journal left as this process replayed it is read again without waiting for its lock (held here by an
// appender of this process or another), and a change to it is not taken from memory.
TEST_F(Journal, RememberedReplayIsReadWithoutTheLock) {
  append("event", R"({"id":"a","created_at":1})");
  ASSERT_EQ(read().size(), 1u);
  EXPECT_EQ(block_on(read_while_held(path(), 5000)).size(), 1u);
  EXPECT_EQ(block_on(read_session_journal_last_sequence(path())), 1);
  testsupport::write_file(path(), testsupport::read_file(path()) + record_line(2, "b") + "\n");
  // Changed: the read waits for the lock.
  EXPECT_THROW(block_on(read_while_held(path(), 200)), platform::TimeoutError);
  EXPECT_EQ(read().size(), 2u);
}

// Whole-journal views read the remembered replay itself, with no copy: two reads of an unchanged journal
// share one array. What a reader holds stays as it was read while this process appends (the append extends
// a copy), and a read after the append, or after a change from outside, sees the new record.
TEST_F(Journal, SharedReadsKeepWhatTheyHold) {
  append("event", R"({"id":"a","created_at":1})");
  auto first = block_on(read_session_journal_records(path()));
  auto again = block_on(read_session_journal_records(path()));
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first.get(), again.get());
  again.reset();

  append("event", R"({"id":"b","created_at":2})");
  EXPECT_EQ(first->size(), 1u);
  auto after = block_on(read_session_journal_records(path()));
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ(after->at(1).at("record_id"), json::value("event:b"));
  EXPECT_EQ(json::write(first->at(0)), json::write(after->at(0)));

  // Nobody else holds the replay now: the next append extends it in place, and a holder sees it whole.
  first.reset();
  auto* shared = after.get();
  after.reset();
  append("event", R"({"id":"c","created_at":3})");
  auto extended = block_on(read_session_journal_records(path()));
  EXPECT_EQ(extended.get(), shared);
  EXPECT_EQ(extended->size(), 3u);

  testsupport::write_file(path(), testsupport::read_file(path()) + record_line(4, "d") + "\n");
  auto outside = block_on(read_session_journal_records(path()));
  EXPECT_EQ(extended->size(), 3u);
  EXPECT_EQ(outside->size(), 4u);
  EXPECT_TRUE(block_on(read_session_journal_records(""))->empty());
  EXPECT_TRUE(block_on(read_session_journal_records(dir_.path() + "/none/journal.jsonl"))->empty());
}

// Every journal of a store of a few hundred sessions is still remembered when a scan comes back to it.
TEST_F(Journal, ReplaysOfAStoreAreRemembered) {
  auto path_of = [&](int i) { return session_journal_path(book(), "s" + std::to_string(i)); };
  for (int i = 0; i < 600; ++i) {
    fs::create_directories(fs::path(path_of(i)).parent_path());
    testsupport::write_file(path_of(i), record_line(1, "a") + "\n");
    ASSERT_EQ(block_on(read_session_journal_path(path_of(i))).size(), 1u);
  }
  EXPECT_EQ(block_on(read_while_held(path_of(0), 5000)).size(), 1u);
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// Two processes appending 1,000 records each to one journal leave 2,000 whole lines numbered 1..2000.
TEST_F(Journal, TwoProcessesAppendingAtOnce) {
  constexpr int kEach = 1000;
  std::vector<int> statuses(2, -1);
  std::vector<std::thread> children;
  for (int p = 0; p < 2; ++p) {
    testsupport::RunOptions options;
    options.env["JOURNAL_TEST_BOOK"] = book();
    options.env["JOURNAL_TEST_PREFIX"] = "p" + std::to_string(p);
    options.env["JOURNAL_TEST_COUNT"] = std::to_string(kEach);
    options.env["CI"] = std::nullopt;
    options.timeout_ms = 240000;
    children.emplace_back([&statuses, p, options] {
      statuses[p] = testsupport::run({self(), "--gtest_filter=JournalChild.Append"}, options).status;
    });
  }
  for (auto& child : children) child.join();
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  auto records = read();
  ASSERT_EQ(records.size(), 2u * kEach);
  for (std::size_t i = 0; i < records.size(); ++i)
    ASSERT_EQ(records[i].at("sequence"), static_cast<int>(i + 1));
}

// An appender killed at any moment never leaves a journal that a later read refuses.
TEST_F(Journal, KilledAppenderNeverBreaksTheJournal) {
  // The child's temporary folders (its test environment's home) go inside this test's folder: a killed
  // child cannot remove its own.
  const std::string tmp = dir_.path() + "/tmp";
  fs::create_directories(tmp);
  const std::string me = self();
  for (int round = 0; round < 8; ++round) {
    // The environment is made before the fork: the child of a process with threads only execs.
    auto entries = testsupport::environment_with({{"CI", std::nullopt},
                                                  {"TMPDIR", tmp},
                                                  {"JOURNAL_TEST_BOOK", book()},
                                                  {"JOURNAL_TEST_COUNT", "100000"},
                                                  {"JOURNAL_TEST_PREFIX", "k" + std::to_string(round)}});
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execle(me.c_str(), me.c_str(), "--gtest_filter=JournalChild.Append", static_cast<char*>(nullptr),
               envp.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // Let it append for a while, then kill it mid-flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto records = read();
    for (std::size_t i = 0; i < records.size(); ++i)
      ASSERT_EQ(records[i].at("sequence"), static_cast<int>(i + 1));
  }
  EXPECT_GT(read().size(), 0u);
}

TEST(JournalChild, Append) {
  const char* book = ::getenv("JOURNAL_TEST_BOOK");
  if (!book) GTEST_SKIP() << "run by the multi-process journal tests";
  std::string prefix = ::getenv("JOURNAL_TEST_PREFIX");
  int count = std::stoi(::getenv("JOURNAL_TEST_COUNT"));
  for (int i = 0; i < count; ++i) {
    json::object payload{
        {"id", prefix + "-" + std::to_string(i)}, {"created_at", i}, {"pad", std::string(200, 'p')}};
    block_on(append_session_journal(book, "s1", "event", std::move(payload)));
  }
}

}  // namespace
