/*
 * Checks the record builders against session directories written to disk and the live bindings of
 * a fixture daemon. Each test lays out session.json or journal files, runs the coroutine to its
 * end with block_on and looks at fields of the result. Bindings and directories pile up within a
 * test, so later expectations depend on the steps before them.
 */
#include "scrivel/session/record.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/daemon_fixture.hpp"
#include "scrivel/session/listing.hpp"
#include "scrivel/session/store.hpp"
#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

class ScrivelSessionRecords : public testkit::DaemonFixture {
 protected:
  // Makes an active session directory. An empty snapshot argument writes no session.json at all,
  // which is how the tests get a session whose snapshot is missing.
  void dir(const std::string& name, const std::string& snapshot = "") {
    fs::create_directories(sessions_root(book_) + "/" + name);
    if (!snapshot.empty())
      testsupport::write_file(sessions_root(book_) + "/" + name + "/session.json", snapshot);
  }
  // Keeps the order of the records, so comparing the result checks their order as well as their
  // presence.
  std::vector<std::string> ids(const json::array& records) {
    std::vector<std::string> out;
    for (const auto& record : records) out.emplace_back(record.at("session_id").as_string());
    return out;
  }
};

TEST_F(ScrivelSessionRecords, LiveSessionWithoutSnapshot) {
  daemon_->binding_for_session("a/b")->bind_book_root(book_);
  auto record = block_on(scrivel_session_record(*daemon_, "a/b", ""));
  ASSERT_TRUE(record);
  // The builder sets 20 fields of its own and record_head supplies the other 3, so adding a field
  // means changing this number.
  EXPECT_EQ(record->size(), 23u);
  EXPECT_EQ(record->at("session_id"), json::value("a_b"));
  // The binding decides the state: it is live although the snapshot, as the next check shows, was
  // never stored.
  EXPECT_EQ(record->at("resume_state"), json::value("live"));
  EXPECT_EQ(record->at("snapshot").at("load_status"), json::value("missing"));
  EXPECT_EQ(record->at("journal_sequence"), json::value(0));
  // Another book of the same suite still finds the live session through its binding.
  EXPECT_TRUE(block_on(scrivel_session_record(*daemon_, "a/b", home_.path() + "/books/b2")));
  // With no binding and an empty root the lookup ends before it touches the disk.
  EXPECT_FALSE(block_on(scrivel_session_record(*daemon_, "nope", "")));
}

TEST_F(ScrivelSessionRecords, StoredSessions) {
  dir("corrupt", "{not json");
  dir("nosnap");
  EXPECT_FALSE(block_on(scrivel_session_record(*daemon_, "nosnap", book_)));
  auto corrupt = block_on(scrivel_session_record(*daemon_, "corrupt", book_));
  ASSERT_TRUE(corrupt);
  // Only a missing snapshot makes a session unresumable here; an unreadable one still leaves it
  // durable.
  EXPECT_EQ(corrupt->at("resume_state"), json::value("durable"));
  EXPECT_EQ(corrupt->at("snapshot").at("load_status"), json::value("invalid-json"));
  // The archived session has a valid snapshot, so its place in the other store is the only reason
  // it is not found.
  fs::create_directories(archived_sessions_root(book_) + "/old");
  testsupport::write_file(archived_sessions_root(book_) + "/old/session.json", R"({"session_id":"old"})");
  EXPECT_FALSE(block_on(scrivel_session_record(*daemon_, "old", book_)));
}

TEST_F(ScrivelSessionRecords, DurableScanAndMerge) {
  for (auto name : {"b", "aa", "c"}) dir(name, std::string(R"({"session_id":")") + name + R"("})");
  dir("x");
  dir("renamed", R"({"session_id":"p/q"})");
  testsupport::write_file(sessions_root(book_) + "/notes.txt", "");
  auto durable = block_on(durable_session_records(book_));
  // Shorter directory names come first, then alphabetical order, so aa follows x. The directory
  // "renamed" sorts last under its own name but is reported as p/q, and the plain file is ignored.
  EXPECT_EQ(ids(durable), (std::vector<std::string>{"b", "c", "x", "aa", "p/q"}));
  const auto& x = durable.at(2);
  // The scan lists a directory without session.json, whereas the single lookup above finds no
  // session in one.
  EXPECT_EQ(x.at("resume_state"), json::value("missing"));
  EXPECT_EQ(x.at("journal_record_count"), json::value(0));
  // The session id of a snapshot names its own directory for the journal and the storage paths.
  EXPECT_EQ(durable.at(4).at("storage").at("journal_jsonl"),
            json::value(session_journal_path_by_safe_id(book_, "p_q")));

  daemon_->binding_for_session("b")->bind_book_root(book_);
  daemon_->binding_for_session("live")->bind_book_root(book_);
  // The trailing slash makes this a different root for the merge, so the session appears only when
  // no root is asked for.
  daemon_->binding_for_session("slash")->bind_book_root(book_ + "/");
  auto merged = block_on(session_records(*daemon_, book_));
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"b", "c", "x", "aa", "p/q", "live"}));
  // Session b is both stored and live; the stored record wins and carries no binding.
  EXPECT_EQ(merged.at(0).at("binding"), json::value(nullptr));
  EXPECT_EQ(merged.at(5).at("source"), json::value("memory"));
  // Without a root the disk is not scanned, so b now comes from its binding.
  EXPECT_EQ(ids(block_on(session_records(*daemon_, ""))), (std::vector<std::string>{"b", "live", "slash"}));

  // One session whose journal does not replay is passed over; the others are listed.
  testsupport::write_file(session_journal_path_by_safe_id(book_, "c"), "{bad\n");
  EXPECT_EQ(ids(block_on(durable_session_records(book_))), (std::vector<std::string>{"b", "x", "aa", "p/q"}));
}

// The journal read for a stored session is the one of the session id its snapshot names, and for the
// listing and GET session of the book root it names too.
TEST_F(ScrivelSessionRecords, JournalOfTheSessionTheSnapshotNames) {
  std::string other = home_.path() + "/s2/books/b1";
  dir("renamed", R"({"session_id":"p/q"})");
  dir("moved", R"({"session_id":"m","book_root":")" + other + R"("})");
  // Appends the given number of events. Each journal below gets a different count, 1, 2 or 3, so
  // the count alone tells which one was read.
  auto append = [](const std::string& root, const std::string& session, int events) {
    for (int i = 0; i < events; ++i) {
      json::object payload;
      payload["id"] = "e" + std::to_string(i);
      payload["created_at"] = 1;
      block_on(append_session_journal(root, session, "event", std::move(payload)));
    }
  };
  append(book_, "p/q", 1);
  append(other, "m", 2);
  append(other, "moved", 3);
  auto count_of = [](const json::array& records, std::string_view id) -> json::value {
    for (const auto& record : records)
      if (record.at("session_id") == json::value(id)) return record.at("journal_record_count");
    // Null rather than 0, so a session absent from the list cannot pass for one with an empty
    // journal.
    return nullptr;
  };
  auto durable = block_on(durable_session_records(book_));
  EXPECT_EQ(count_of(durable, "p/q"), json::value(1));
  // The plain scan looks for m under the scanned root, where it has no journal.
  EXPECT_EQ(count_of(durable, "m"), json::value(0));
  auto listing = block_on(durable_session_listing_records(book_, true));
  EXPECT_EQ(count_of(listing, "p/q"), json::value(1));
  // The listing scan follows the book root in the snapshot and finds the two events there.
  EXPECT_EQ(count_of(listing, "m"), json::value(2));
  auto moved = block_on(scrivel_session_record(*daemon_, "moved", book_));
  ASSERT_TRUE(moved);
  // The single lookup takes the root from the snapshot but keeps the requested id, so it reads the
  // journal of "moved" with 3 events, not that of m with 2.
  EXPECT_EQ(moved->at("journal_record_count"), json::value(3));
}

}  // namespace
