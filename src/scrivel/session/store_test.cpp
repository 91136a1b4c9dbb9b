#include "scrivel/session/store.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/journal.hpp"

using namespace scrivel;

namespace {

TEST(SessionStore, SafeIds) {
  struct Case {
    std::string_view id;
    std::string_view safe;
  };
  const Case cases[] = {
      {"chat/1", "chat_1"},
      {"chat:1", "chat_1"},
      {"a..b", "a_b"},
      {"a...b", "a_.b"},
      {"a....b", "a__b"},
      {"C:\\work", "C__work"},
      {"", "session"},
      {" \t\r\n", "session"},
      {"session", "session"},
      {"  x  ", "x"},
      {" ../x ", "__x"},
      {"\u00a0x", "\u00a0x"},
      {"Chat.One", "Chat.One"},
      // A lone "." would be the store root itself.
      {".", "_"},
      {" . ", "_"},
      {"..", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_session_id(c.id), c.safe) << c.id;
}

TEST(SessionStore, RootsAndPaths) {
  const std::string books = "/s/.ostrane/products/tarnwick/scrivel/sessions";
  EXPECT_EQ(sessions_root("/s/books/a"), books);
  EXPECT_EQ(sessions_root("/s/books/b"), books);
  EXPECT_EQ(sessions_root("/s/books/a/"), books);
  EXPECT_EQ(sessions_root("/s/work/a"), "/s/work/a/.ostrane/products/tarnwick/scrivel/sessions");
  EXPECT_EQ(archived_sessions_root("/s/books/a"), "/s/.ostrane/products/tarnwick/scrivel/archived/sessions");
  EXPECT_EQ(session_store_root("/s/books/a", true), archived_sessions_root("/s/books/a"));

  EXPECT_EQ(session_dir("/s/books/a", "chat/1"), books + "/chat_1");
  EXPECT_EQ(session_journal_path("/s/books/a", "chat/1"), books + "/chat_1/journal.jsonl");
  EXPECT_EQ(session_snapshot_path("/s/books/a", "chat/1"), books + "/chat_1/session.json");
  EXPECT_EQ(session_journal_path_by_safe_id("/s/books/a", "x", true),
            "/s/.ostrane/products/tarnwick/scrivel/archived/sessions/x/journal.jsonl");
  EXPECT_EQ(session_snapshot_path_by_safe_id("/s/books/a", "x"), books + "/x/session.json");
  // The raw-id helpers never reach the archived root.
  EXPECT_EQ(session_dir("/s/books/a", "x"), session_dir_by_safe_id("/s/books/a", "x"));
}

TEST(SessionStore, DirectoryMustBeADirectChildOfItsRoot) {
  const std::string book = "/s/books/a";
  const auto root = sessions_root(book);
  struct Case {
    std::string dir;
    bool archived;
    bool in_store;
  };
  const Case cases[] = {
      {root + "/x", false, true},
      {session_dir(book, "."), false, true},
      {session_dir_by_safe_id(book, "x", true), true, true},
      {root, false, false},
      {root + "/", false, false},
      {root + "/.", false, false},
      {root + "/..", false, false},
      {root + "/x/y", false, false},
      {root + "x", false, false},
      {root + "/x", true, false},
      {"/elsewhere/x", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_dir_is_in_store(book, c.dir, c.archived), c.in_store) << c.dir;
}

TEST(SessionStore, RootMatching) {
  struct Case {
    std::string_view requested;
    std::string_view candidate;
    bool matches;
  };
  const Case cases[] = {
      {"", "/anything", true},
      {"/s/books/a", "/s/books/a", true},
      {"/s/books/a", "/s/books/b", true},
      {"/s/books/a/", "/s/books/a", true},
      {"/s/work/a", "/s/work/a/", true},
      {"/s/work/a", "/s/work/b", false},
      {"/s/work/a", "/s/books/a", false},
      {"/s/books/a", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listing_root_matches(c.requested, c.candidate), c.matches) << c.requested << " " << c.candidate;
}

TEST(SessionStore, BookRootOfABody) {
  EXPECT_EQ(scrivel_book_root(platform::json::parse(R"({"book_root":"/s/books/a/"})")), "/s/books/a/");
  EXPECT_EQ(scrivel_book_root(platform::json::parse(R"({"book_root":3})")), "");
  EXPECT_EQ(scrivel_book_root(platform::json::parse(R"([])")), "");
}

}  // namespace
