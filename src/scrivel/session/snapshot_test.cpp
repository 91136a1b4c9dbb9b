/*
 * Checks the snapshot functions against real files in a temporary book, plus the title choice and
 * the restore methods of a binding. Helpers name most paths through the store's own path
 * functions, write files there and run the coroutines to completion with block_on. Two tests spell
 * out whole documents as text, so a change of key order or of a fixed field shows up in them.
 */
#include "scrivel/session/snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "scrivel/journal/journal.hpp"
#include "scrivel/session/store.hpp"
#include "scrivel/testkit.hpp"
#include "support/run.hpp"

using namespace scrivel;

namespace {

class SessionSnapshot : public ::testing::Test {
 protected:
  std::string book() const { return dir_.path() + "/books/b1"; }
  std::string active(std::string_view safe) const { return session_dir_by_safe_id(book(), safe); }
  json::value load(std::string_view safe, bool archived = false) {
    return block_on(load_session_snapshot_from_store(book(), std::string(safe), archived));
  }
  // The store directories do not exist beforehand, so they are made here; a test that puts nothing
  // runs against a book with no store.
  void put(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::write_file(path, std::string(text));
  }
  // googletest builds a new fixture for each test, so no test finds the files of another.
  testsupport::TempDir dir_;
};

TEST_F(SessionSnapshot, DocumentOfABinding) {
  ScrivelSessionBinding binding{"a/b", "/s/books/x"};
  binding.model = "m";
  binding.command_count = 2;
  binding.custom_title = "T";
  // Larger than a 32-bit integer can hold, which checks that the timestamp keeps its 64 bits on
  // the way out.
  binding.last_updated = 1766800000123;
  const auto root = std::string("/s/.ostrane/products/tarnwick/scrivel/sessions/a_b");
  // Fields the test leaves alone are written as empty strings rather than left out.
  EXPECT_EQ(json::write(session_snapshot(binding, 3)),
            R"({"kind":"scrivel-session-snapshot","protocol":"scrivel.v1","owner":"tarnwick",)"
            R"("session_id":"a/b","book_root":"/s/books/x","workspace_id":"","workspace_name":"",)"
            R"("model":"m","command_count":2,"first_user_prompt":"","custom_title":"T","last_command_id":"",)"
            R"("last_updated":1766800000123,"journal_sequence":3,"storage":{"session_json":")" +
                root + R"(/session.json","journal_jsonl":")" + root + R"(/journal.jsonl"}})");
}

TEST_F(SessionSnapshot, LoadsTheStoredDocumentOrAPlaceholder) {
  // The session's directory exists here but holds only a journal, so the status depends on
  // session.json itself and not on the directory.
  put(session_journal_path_by_safe_id(book(), "only_journal"), "");
  put(session_snapshot_path_by_safe_id(book(), "truncated"), R"({"kind":"scrivel-session)");
  put(session_snapshot_path_by_safe_id(book(), "array"), "[1,2]");
  // Neither byte can occur in UTF-8, so the text is turned down before it reaches the parser.
  put(session_snapshot_path_by_safe_id(book(), "not_utf8"), "\xff\xfe");
  put(session_snapshot_path_by_safe_id(book(), "good"), R"({"custom_title":"x"})");
  struct Case {
    std::string_view safe;
    std::string_view status;  // empty: the stored document
  };
  const Case cases[] = {{"none", "missing"},
                        {"only_journal", "missing"},
                        {"truncated", "invalid-json"},
                        {"not_utf8", "invalid-json"},
                        {"array", ""},
                        {"good", ""}};
  for (const auto& c : cases) {
    auto doc = load(c.safe);
    if (c.status.empty()) {
      // The is_object test has to come first, because the "array" case gives a document with no
      // members to look up.
      EXPECT_FALSE(doc.is_object() && doc.as_object().contains("load_status")) << c.safe;
    } else {
      EXPECT_EQ(doc.at("load_status"), json::value(c.status)) << c.safe;
    }
  }
  EXPECT_EQ(json::write(load("array")), "[1,2]");
}

TEST_F(SessionSnapshot, PlaceholderNamesTheSafeIdAndTheActiveJournal) {
  // Nothing was put, so the load gives the "missing" placeholder; its session_id is the safe form,
  // unlike in a real snapshot.
  auto doc = block_on(load_session_snapshot(book(), "a/b"));
  EXPECT_EQ(
      json::write(doc),
      R"({"kind":"scrivel-session-snapshot","protocol":"scrivel.v1","owner":"tarnwick","session_id":"a_b",)"
      R"("book_root":")" +
          book() + R"(","load_status":"missing","storage":{"session_json":")" + active("a_b") +
          R"(/session.json","journal_jsonl":")" + active("a_b") + R"(/journal.jsonl"}})");
  auto archived = load("x", true);
  EXPECT_EQ(archived.at("storage").at("session_json"),
            json::value(session_snapshot_path_by_safe_id(book(), "x", true)));
  EXPECT_EQ(archived.at("storage").at("journal_jsonl"),
            json::value(session_journal_path_by_safe_id(book(), "x")));
}

// Wraps each payload as a journal record numbered from 1. The nested braces make a JSON object
// because each inner list is a string key with a value.
json::array events(std::initializer_list<std::string_view> payloads) {
  json::array records;
  std::int32_t sequence = 0;
  for (auto payload : payloads)
    records.push_back(
        json::value{{"sequence", ++sequence}, {"record_kind", "event"}, {"payload", json::parse(payload)}});
  return records;
}

TEST(SessionCustomTitle, SnapshotBindingAndRenames) {
  struct Case {
    std::string_view parts;
    json::array records;
    std::string_view title;
  };
  // The third case shows that an empty stored title still beats the binding's "B", the fourth that
  // a number does not. In the last, "R2" wins since the blank rename and the event of another kind
  // change nothing.
  const Case cases[] = {
      {R"({"snapshot":{},"binding":null})", {}, ""},
      {R"({"snapshot":{"custom_title":" A "},"binding":{"custom_title":"B"}})", {}, "A"},
      {R"({"snapshot":{"custom_title":""},"binding":{"custom_title":"B"}})", {}, ""},
      {R"({"snapshot":{"custom_title":3},"binding":{"custom_title":"\tB\n"}})", {}, "B"},
      {R"({"snapshot":{"custom_title":"A"}})",
       events({R"({"kind":"session.renamed","detail":" R1 "})", R"({"kind":"session.renamed","detail":"R2"})",
               R"({"kind":"session.renamed","detail":"   "})", R"({"kind":"other","detail":"X"})"}),
       "R2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_custom_title(json::parse(c.parts), c.records), c.title) << c.parts;
}

TEST_F(SessionSnapshot, EmptyBookRootIsMissingWithoutARead) {
  auto doc = block_on(load_session_snapshot_from_store("", "s"));
  EXPECT_EQ(doc.at("load_status"), json::value("missing"));
  EXPECT_EQ(doc.at("book_root"), json::value(""));
}

}  // namespace

namespace {

class SessionRestore : public SessionSnapshot {};

TEST_F(SessionRestore, FirstPromptFromTheJournalAndMetadataFromTheSnapshot) {
  const auto journal = session_journal_path(book(), "s1");
  // Makes one journal line: the record as JSON closed by a newline, so that calls can be joined
  // with +. The sequence also gives the ids, 2 becoming "c2" and "command:c2".
  auto command = [](std::int32_t sequence, std::string_view body) {
    return json::write(json::value{{"kind", "ostrane-conversation-journal-record"},
                                   {"contract_id", "ostrane-conversation-journal.v1"},
                                   {"session_id", "s1"},
                                   {"sequence", sequence},
                                   {"record_id", "command:c" + std::to_string(sequence)},
                                   {"record_kind", "command"},
                                   {"command_id", "c" + std::to_string(sequence)},
                                   {"client_turn_id", ""},
                                   {"recorded_at", 1},
                                   {"payload", {{"command", json::parse(body)}}}}) +
           "\n";
  };
  // The cancel is skipped although it comes first and has text, and "  first " is kept trimmed;
  // the third command is not reached.
  put(journal, command(1, R"({"command":"cancel","text":"no"})") + command(2, R"({"text":"  first "})") +
                   command(3, R"({"text":"second"})"));
  put(session_snapshot_path(book(), "s1"), R"({"custom_title":"T","model":""})");

  ScrivelSessionBinding binding{"s1", book()};
  binding.model = "held";
  block_on(binding.restore_first_user_prompt());
  block_on(binding.restore_session_metadata());
  EXPECT_EQ(binding.first_user_prompt, "first");
  EXPECT_EQ(binding.custom_title, "T");
  EXPECT_EQ(binding.model, "");  // a stored empty model clears the held one

  // Replaces the file with one that has no model key, which differs from the empty model above:
  // absent keeps, empty overwrites.
  put(session_snapshot_path(book(), "s1"), R"({"custom_title":"U"})");
  binding.model = "held";
  block_on(binding.restore_session_metadata());
  EXPECT_EQ(binding.custom_title, "T");  // a title already set stays
  EXPECT_EQ(binding.model, "held");      // no stored model leaves it

  ScrivelSessionBinding unbound{"s1", ""};
  block_on(unbound.restore_first_user_prompt());
  block_on(unbound.restore_session_metadata());
  EXPECT_EQ(unbound.first_user_prompt, "");
  EXPECT_EQ(unbound.custom_title, "");
}

}  // namespace
