#include "trelmont/conversation/journal.hpp"

#include <gtest/gtest.h>

namespace json = platform::json;
using namespace trelmont::conversation;

namespace {

json::value valid() {
  return journal_record("s1", 1, "event:e1", "event", "", "", json::value(5), json::object{{"id", "e1"}});
}

json::value with(std::string_view key, json::value v) {
  auto r = valid();
  r.as_object()[key] = std::move(v);
  return r;
}

json::value without(std::string_view key) {
  auto r = valid();
  r.as_object().erase(key);
  return r;
}

using Issues = std::vector<std::string>;

TEST(JournalRecord, BuilderOrderAndValidRecords) {
  EXPECT_EQ(
      json::write(valid()),
      R"({"kind":"ostrane-conversation-journal-record","contract_id":"ostrane-conversation-journal.v1",)"
      R"("session_id":"s1","sequence":1,"record_id":"event:e1","record_kind":"event","command_id":"",)"
      R"("client_turn_id":"","recorded_at":5,"payload":{"id":"e1"}})");
  for (const auto& kind : journal_record_kinds())
    EXPECT_TRUE(journal_record_issues(with("record_kind", json::value(kind))).empty()) << kind;
  EXPECT_EQ(journal_required_fields().size(), 10u);
}

TEST(JournalRecord, IssuesInFixedOrder) {
  const Issues all_missing = {"missing required field: kind",
                              "missing required field: contract_id",
                              "missing required field: session_id",
                              "missing required field: sequence",
                              "missing required field: record_id",
                              "missing required field: record_kind",
                              "missing required field: command_id",
                              "missing required field: client_turn_id",
                              "missing required field: recorded_at",
                              "missing required field: payload",
                              "kind must be ostrane-conversation-journal-record",
                              "contract_id must be ostrane-conversation-journal.v1",
                              "session_id must be non-empty",
                              "sequence must be positive",
                              "record_id must be non-empty",
                              "record_kind is unsupported",
                              "payload must be an object"};
  struct Case {
    const char* name;
    json::value record;
    Issues issues;
  };
  const Case cases[] = {
      {"array", json::array{}, all_missing},
      {"null", nullptr, all_missing},
      {"string", json::value("x"), all_missing},
      {"no payload", without("payload"), {"missing required field: payload", "payload must be an object"}},
      {"no session",
       without("session_id"),
       {"missing required field: session_id", "session_id must be non-empty"}},
      {"null payload", with("payload", nullptr), {"payload must be an object"}},
      {"array payload", with("payload", json::array{}), {"payload must be an object"}},
      {"null time", with("recorded_at", nullptr), {"recorded_at must be non-null"}},
      {"string time", with("recorded_at", json::value("t")), {}},
      {"zero time", with("recorded_at", json::value(0)), {}},
      {"string sequence", with("sequence", json::value("1")), {"sequence must be positive"}},
      {"sequence 1.9", with("sequence", json::value(1.9)), {}},
      {"sequence 0.5", with("sequence", json::value(0.5)), {"sequence must be positive"}},
      {"numeric session", with("session_id", json::value(3)), {"session_id must be non-empty"}},
      {"numeric command id", with("command_id", json::value(3)), {}},
      {"capital kind", with("record_kind", json::value("Event")), {"record_kind is unsupported"}},
      {"other kind", with("kind", json::value("x")), {"kind must be ostrane-conversation-journal-record"}},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_record_issues(c.record), c.issues) << c.name;
}

TEST(JournalRecord, LenientReaders) {
  auto v = json::parse(R"({"s":"x","n":3.9,"m":-3.9,"big":1e12,"low":-1e12,"nan":null,"i":"7"})");
  EXPECT_EQ(journal_string(v, "s"), "x");
  EXPECT_EQ(journal_string(v, "n"), "");
  EXPECT_EQ(journal_int(v, "n"), 3);
  EXPECT_EQ(journal_int(v, "m"), -3);
  EXPECT_EQ(journal_int(v, "big"), 2147483647);
  EXPECT_EQ(journal_int(v, "low"), -2147483648);
  EXPECT_EQ(journal_int(v, "i"), 0);
  EXPECT_EQ(journal_int(json::value(5), "n"), 0);
  EXPECT_TRUE(journal_object_field(v, "nan").has_value());
  EXPECT_FALSE(journal_object_field(v, "none").has_value());
}

}  // namespace
