/*
 * Runs the lifecycle actions through manage_session_response against a real book folder, then
 * looks at the answer, the files and the live bindings. The fixture's helpers split the two
 * outcomes: act returns the result document of an action expected to succeed, while refused turns
 * an HttpError into a status and body. Sessions are first written by store, because an action
 * needs a snapshot that names the id.
 */
#include "scrivel/session/lifecycle.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/http/daemon.hpp"
#include "scrivel/http/daemon_fixture.hpp"
#include "scrivel/http/router.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/session/store.hpp"
#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

class SessionLifecycle : public testkit::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    // A fatal assertion leaves only the function it occurs in, so a failed base setup would
    // otherwise run on to the use of daemon_ below.
    if (HasFatalFailure()) return;
    daemon_->uuid_source = std::make_shared<trelmont::uuid::CounterSource>(0);
  }
  // A stored session: one command in its journal and its snapshot.
  void store(const std::string& id) {
    // This binding is a local used to build the records; tests that need a live one ask for it
    // through binding_for_session.
    ScrivelSessionBinding binding{id, book_};
    json::object command{{"packet", {{"command_id", "c1"}}}};
    block_on(append_session_journal(book_, id, "command", command_record(command, binding, 5)));
    block_on(daemon_->persist_session(binding));
  }
  json::object act(const std::string& id, json::object body) {
    // A test may supply its own book_root; otherwise the fixture's book is filled in. The refused
    // helper adds nothing, so its callers spell the root out.
    if (!body.contains("book_root")) body["book_root"] = book_;
    return block_on(manage_session_response(*daemon_, id, std::move(body)));
  }
  // The status and compact body of a refused action.
  std::pair<int, std::string> refused(const std::string& id, json::value body) {
    try {
      block_on(manage_session_response(*daemon_, id, std::move(body)));
    } catch (const HttpError& e) {
      return {e.status(), e.body()};
    }
    // Status 0 means that the action went through, so a missing refusal fails the caller's
    // comparison with a real status.
    return {0, ""};
  }
  std::string dir(const std::string& safe_id, bool archived = false) const {
    return session_dir_by_safe_id(book_, safe_id, archived);
  }
};

TEST_F(SessionLifecycle, RenameJournalsAndRewritesTheSnapshot) {
  store("s1");
  daemon_->binding_for_session("s1");
  // 158 letters and one character outside the BMP (two UTF-16 units): exactly 160.
  std::string title = std::string(157, 'x') + "\xF0\x9F\x98\x80" + "y";
  // The spaces and the newline around the title would push it over the limit if it were measured
  // before trimming.
  auto out = act("s1", {{"action", "rename"}, {"title", "  " + title + "\n"}});
  EXPECT_EQ(json::write(out), R"({"kind":"scrivel-session-lifecycle-result","protocol":"scrivel.v1",)"
                              R"("owner":"tarnwick","action":"rename","session_id":"s1","title":")" +
                                  title + R"(","archived":false,"deleted":false})");
  EXPECT_EQ(daemon_->scrivel_bindings.find("s1")->custom_title, title);
  auto records = block_on(read_session_journal(book_, "s1"));
  ASSERT_EQ(records.size(), 2u);
  const auto& event = records[1].at("payload");
  EXPECT_EQ(event.at("kind"), json::value("session.renamed"));
  EXPECT_EQ(event.at("detail"), json::value(title));
  auto id = std::string(event.at("id").as_string());
  // The prefix is 23 characters long and a UUID text 36. Within the UUID, index 14 opens the third
  // group and index 19 the fourth, where the version and variant nibbles sit.
  ASSERT_EQ(id.size(), std::string("scrivel-session-rename-").size() + 36);
  EXPECT_EQ(id[23 + 14], '4');
  EXPECT_EQ(id[23 + 19], '8');
  auto snapshot = json::parse(testsupport::read_file(dir("s1") + "/session.json"));
  EXPECT_EQ(snapshot.at("custom_title"), json::value(title));
  // Sequence 1 is the stored command and 2 the rename, so the snapshot was brought up to date
  // after the append.
  EXPECT_EQ(snapshot.at("journal_sequence"), json::value(2));

  auto [status, body] =
      refused("s1", json::object{{"action", "rename"}, {"book_root", book_}, {"title", title + "z"}});
  // One more letter makes 161 units, the smallest length that is refused.
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body, R"({"error":{"code":-1,"message":"Session titles may not exceed 160 characters",)"
                  R"("metadata":{"session_id":"s1"}}})");
}

TEST_F(SessionLifecycle, RefusedRequests) {
  // The id is kept apart from the body because the expected metadata must echo it exactly, even
  // when it is a single space.
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string message;
  };
  store("s1");
  // "@" stands for the book root.
  std::vector<Case> cases = {
      {"s1", "[]", 400, "session_id and book_root are required"},
      {" ", R"({"action":"archive","book_root":"@"})", 400, "session_id and book_root are required"},
      {"s1", R"({"action":"nope"})", 400, "session_id and book_root are required"},
      {"s1", R"({"action":"Rename","title":"t","book_root":"@"})", 400,
       "Unsupported Scrivel session lifecycle action"},
      {"s1", R"({"action":"rename","title":7,"book_root":"@"})", 400,
       "A non-empty session title is required"},
      {"s1", R"({"action":"archive","book_root":"books/b1"})", 400,
       "Scrivel book_root must be an absolute path"},
      {"s1", R"({"action":"restore","book_root":"@"})", 404, "Scrivel session not found"},
      {"other", R"({"action":"delete","book_root":"@"})", 404, "Scrivel session not found"},
  };
  for (const auto& c : cases) {
    auto text = c.body;
    // Replaces the first "@" alone, which is enough as no body holds more than one. Bodies without
    // it test a missing or relative root.
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, book_);
    auto [status, answer] = refused(c.id, json::parse(text));
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(answer, R"({"error":{"code":-1,"message":")" + c.message + R"(","metadata":{"session_id":")" +
                          c.id + R"("}}})");
  }
  // The refusals above include a delete and an archive, and none of them may have touched the
  // stored session.
  EXPECT_TRUE(fs::exists(dir("s1") + "/journal.jsonl"));
}

TEST_F(SessionLifecycle, ArchiveRestoreDelete) {
  store("s1");
  daemon_->binding_for_session("s1");
  EXPECT_TRUE(act("s1", {{"action", "archive"}}).at("archived").as_bool());
  EXPECT_FALSE(fs::exists(dir("s1")));
  EXPECT_TRUE(fs::exists(dir("s1", true) + "/journal.jsonl"));
  EXPECT_FALSE(daemon_->scrivel_bindings.find("s1"));
  // Rename looks in the active store alone, so the archived session is not found.
  EXPECT_EQ(refused("s1", json::object{{"action", "rename"}, {"title", "t"}, {"book_root", book_}}).first,
            404);

  // A new active copy blocks the restore; the conflict names the safe id.
  store("s1");
  auto [status, body] = refused("s1", json::object{{"action", "restore"}, {"book_root", book_}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, R"({"error":{"code":-1,"message":"A Scrivel session record already exists at the )"
                  R"(destination","metadata":{"session_id":"s1"}}})");
  // Delete takes the active copy first, then the archived one.
  EXPECT_FALSE(act("s1", {{"action", "delete"}}).at("archived").as_bool());
  // Its archived flag tells where the removed copy lay, which shows that the second delete reached
  // the other store.
  EXPECT_TRUE(act("s1", {{"action", "delete"}}).at("archived").as_bool());
  EXPECT_EQ(refused("s1", json::object{{"action", "delete"}, {"book_root", book_}}).first, 404);
}

TEST_F(SessionLifecycle, BusySessionsKeepTheirStorage) {
  store("s1");
  // An active command alone makes the session busy; no runtime service is started here.
  daemon_->binding_for_session("s1")->active_command_id = "c1";
  for (const char* action : {"archive", "delete"}) {
    auto [status, body] = refused("s1", json::object{{"action", action}, {"book_root", book_}});
    EXPECT_EQ(status, 409) << action;
    EXPECT_EQ(body, R"({"error":{"code":-1,"message":"This Scrivel session is still running; stop it before )"
                    R"(changing its storage","metadata":{"session_id":"s1"}}})");
  }
  // Rename moves no directory and has no idle check, so it succeeds where the two actions above
  // were refused.
  EXPECT_EQ(act("s1", {{"action", "rename"}, {"title", "t"}}).at("title"), json::value("t"));
  EXPECT_TRUE(fs::exists(dir("s1")));
}

// The id "." has its own directory "_"; ids that share a directory act only on their own record; a session
// directory that is a link is not a record.
TEST_F(SessionLifecycle, ActsOnlyOnTheSessionsOwnDirectory) {
  store("keep");
  store(".");
  store("a/b");
  EXPECT_TRUE(fs::exists(dir("_") + "/session.json"));
  // "a:b" leads to the same folder "a_b" as the stored "a/b", but the snapshot there names "a/b",
  // so the delete finds no record.
  EXPECT_EQ(refused("a:b", json::object{{"action", "delete"}, {"book_root", book_}}).first, 404);
  EXPECT_TRUE(act(".", {{"action", "delete"}}).at("deleted").as_bool());
  EXPECT_FALSE(fs::exists(dir("_")));
  EXPECT_TRUE(fs::exists(dir("keep") + "/journal.jsonl"));
  EXPECT_TRUE(fs::exists(dir("a_b") + "/journal.jsonl"));

  fs::create_symlink(dir("keep"), dir("link"));
  // The snapshot behind the link now names "link", so the id comparison would succeed. What
  // refuses the two actions is that the entry itself is a link and not a directory.
  testsupport::write_file(dir("keep") + "/session.json", R"({"session_id":"link"})");
  EXPECT_EQ(refused("link", json::object{{"action", "delete"}, {"book_root", book_}}).first, 404);
  EXPECT_EQ(refused("link", json::object{{"action", "archive"}, {"book_root", book_}}).first, 404);
  // The link's target must survive with its journal.
  EXPECT_TRUE(fs::exists(dir("keep") + "/journal.jsonl"));
}

}  // namespace
