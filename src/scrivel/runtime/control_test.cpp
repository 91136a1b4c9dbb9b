#include "scrivel/runtime/control.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/journal.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

json::value command(const std::string& id, const std::string& word, const std::string& text = "") {
  json::object body{{"packet", {{"command_id", id}}}, {"text", text}};
  if (!word.empty()) body["command"] = word;
  return json::object{{"kind", "scrivel-command"}, {"command_id", id}, {"created_at", 5}, {"command", body}};
}
json::value receipt(const std::string& id, const std::string& status) {
  return json::object{{"command_id", id}, {"status", status}};
}
json::object state_of(const json::array& commands, const json::array& receipts) {
  return runtime_control_state_from_logs("s1", "/b", commands, receipts, "/j");
}
// "effect target target_state" of each decision.
std::vector<std::string> decided(const json::object& state) {
  std::vector<std::string> out;
  for (const auto& d : state.at("decisions").as_array())
    out.push_back(std::string(d.at("effect").as_string()) + " " +
                  std::string(d.at("target_command_id").as_string()) + " " +
                  std::string(d.at("target_state").as_string()));
  return out;
}

TEST(RuntimeControl, EmptyJournal) {
  auto state = state_of({}, {});
  std::vector<std::string> keys;
  for (const auto& m : state) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "protocol", "owner", "runtime_owner", "session_id",
                                            "book_root", "journal_path", "command_count", "receipt_count",
                                            "lifecycle_command_count", "active_turn_id", "pending_turn_ids",
                                            "pending_turn_count", "decision_count", "decisions",
                                            "lifecycle_commands", "contract", "ordering_rule"}));
  EXPECT_EQ(state.at("pending_turn_count"), json::value(0));
  EXPECT_EQ(state.at("contract").at("command_effects").as_array().size(), 12u);
}

TEST(RuntimeControl, Decisions) {
  struct Case {
    const char* name;
    json::array commands;
    json::array receipts;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"two pending prompts",
       {command("p1", ""), command("p2", "prompt")},
       {},
       {"start-turn p1 pending", "queue-turn p1 pending"}},
      {"active prompt",
       {command("p1", ""), command("p2", "")},
       {receipt("p1", "runtime-claimed")},
       {"active-turn p1 active", "queue-turn p1 active"}},
      {"steer and cancel while active",
       {command("p1", ""), command("s", "steer"), command("c", "cancel")},
       {receipt("p1", "runtime-claimed")},
       {"active-turn p1 active", "deliver-steer p1 active", "cancel-active p1 active"}},
      {"steer and cancel while pending",
       {command("p1", ""), command("s", "steer"), command("c", "cancel")},
       {},
       {"start-turn p1 pending", "queue-steer p1 pending", "withdraw-pending p1 pending"}},
      {"steer and cancel idle",
       {command("s", "steer"), command("c", "cancel")},
       {receipt("s", "runtime-delivered")},
       {"defer-steer  idle", "drop-cancel  idle"}},
      {"claimed then completed, failed, unknown status",
       {command("p1", ""), command("p2", ""), command("p3", "")},
       {receipt("p1", "runtime-claimed"), receipt("p1", "runtime-completed"),
        receipt("p2", "runtime-rejected"), receipt("p3", "runtime-odd")},
       {"already-completed p1 terminal", "failed p2 terminal", "start-turn p3 pending"}},
      {"invalid, note, capital Steer",
       {json::object{{"command", json::object()}}, command("n", "note"), command("S", "Steer")},
       {},
       {"blocked  blocked", "record-note  recorded", "start-turn S pending"}},
      {"two claimed: the first is active",
       {command("p1", ""), command("p2", "")},
       {receipt("p1", "runtime-claimed"), receipt("p2", "runtime-claimed")},
       {"active-turn p1 active", "queue-turn p1 active"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decided(state_of(c.commands, c.receipts)), c.expected) << c.name;

  auto state =
      state_of({command("p1", ""), command("s", "steer", "go")}, {receipt("s", "runtime-delivered")});
  const auto& steer = state.at("decisions").at(1);
  EXPECT_EQ(steer.at("status"), json::value("completed"));
  EXPECT_EQ(steer.at("detail"), json::value("steer targets the next pending Scrivel turn."));
  EXPECT_EQ(json::write(steer.at("command_projection")), R"({"command":"steer","text":"go"})");
  EXPECT_EQ(steer.at("created_at"), json::value(""));
  EXPECT_EQ(state.at("pending_turn_ids"), json::value(json::array{"p1"}));
  EXPECT_EQ(state.at("receipt_count"), json::value(1));
}

TEST(RuntimeControl, CommandTextAndProjection) {
  EXPECT_EQ(runtime_control_command_text(json::parse(R"({"message":"","text":"t"})")), "t");
  EXPECT_EQ(runtime_control_command_text(json::parse(R"({"packet":{"message":"","text":"t"}})")), "");
  EXPECT_EQ(runtime_control_command_text(json::parse(R"({"packet":{"text":"t"}})")), "t");
  EXPECT_EQ(
      json::write(runtime_control_command_projection(json::parse(R"({"command":"cancel","text":"x"})"))),
      R"({"command":"cancel"})");
  EXPECT_EQ(json::write(runtime_control_command_projection(json::parse(R"({"command":"run_tests"})"))),
            R"({"command":"prompt","text":""})");
  EXPECT_EQ(runtime_control_command_action(json::parse(R"({"command":{"command":"cancel"}})")), "cancel");
}

// The payload reads the session's active journal; a missing one projects as empty.
TEST(RuntimeControl, PayloadReadsTheJournal) {
  testsupport::TempDir dir;
  auto book = dir.path() + "/books/b1";
  EXPECT_EQ(block_on(runtime_control_payload("s1", book)).at("command_count"), json::value(0));
  block_on(append_session_journal(book, "s1", "command", command("p1", "").as_object()));
  auto state = block_on(runtime_control_payload("s1", book));
  EXPECT_EQ(state.at("journal_path"), json::value(session_journal_path(book, "s1")));
  EXPECT_EQ(state.at("decisions").at(0).at("effect"), json::value("start-turn"));
  EXPECT_EQ(
      json::write(runtime_control_decision_compact(state.at("decisions").at(0))).find("command_projection"),
      std::string::npos);
  EXPECT_EQ(runtime_control_state_compact(state).at("command_count"), json::value(1));
}

// One journal of every kind of command: a completed prompt, a running one, a failed one, a pending prompt
// after them, a steer, a cancel, a note, a command without id and a second command record of an id.
json::array varied_journal(const std::string& book) {
  auto add = [&](const std::string& kind, json::value payload) {
    block_on(append_session_journal(book, "s1", kind, std::move(payload.as_object())));
  };
  auto done = [&](const std::string& id, const std::string& status) {
    auto r = receipt(id, status);
    r.as_object()["completed_at"] = 7;
    add("runtime-receipt", r);
  };
  add("command", command("p1", ""));
  done("p1", "runtime-completed");
  add("command", command("p2", "prompt", "second"));
  done("p2", "runtime-claimed");
  add("command", command("p3", "review"));
  done("p3", "runtime-failed");
  add("command", command("s1", "steer", "look here"));
  add("command", command("", "prompt"));
  add("command", command("c1", "cancel"));
  add("command", command("n1", "note"));
  add("command", command("p4", "prompt"));
  auto again = command("p2", "prompt", "again");
  again.as_object()["id"] = "p2-again";
  add("command", again);
  done("p1", "runtime-delivered");
  return block_on(read_session_journal(book, "s1"));
}

// The view read off the journal's records is the one the command and receipt entries give, byte for byte,
// and a turn's own view keeps every count and its command's decision while listing nothing else.
TEST(RuntimeControl, RecordViewsAgreeWithTheEntries) {
  testsupport::TempDir dir;
  auto book = dir.path() + "/books/b1";
  auto records = varied_journal(book);
  auto path = session_journal_path(book, "s1");
  auto state = block_on(runtime_control_payload("s1", book));
  EXPECT_EQ(json::write(state),
            json::write(runtime_control_state_from_logs("s1", book, journal_entries(records, "command"),
                                                        journal_entries(records, "runtime-receipt"), path)));
  EXPECT_EQ(decided(state),
            (std::vector<std::string>{"already-completed p1 terminal", "active-turn p2 active",
                                      "failed p3 terminal", "deliver-steer p2 active", "blocked  blocked",
                                      "cancel-active p2 active", "record-note  recorded",
                                      "queue-turn p2 active", "active-turn p2 active"}));
  EXPECT_EQ(state.at("decisions").at(8).at("status"), json::value("running"));
  // The answer's text, written item by item, is the document's.
  EXPECT_EQ(block_on(control_text("s1", book)), json::write_pretty(state));
  EXPECT_EQ(block_on(control_text("none", book)),
            json::write_pretty(block_on(runtime_control_payload("none", book))));

  for (const auto* id : {"p1", "p2", "p3", "s1", "", "c1", "n1", "p4", "unknown"}) {
    SCOPED_TRACE(id);
    auto turn = block_on(control_turn_payload("s1", book, id));
    EXPECT_EQ(json::write(runtime_control_state_compact(turn)),
              json::write(runtime_control_state_compact(state)));
    EXPECT_EQ(turn.at("lifecycle_command_count"), state.at("lifecycle_command_count"));
    EXPECT_EQ(turn.at("pending_turn_ids"), state.at("pending_turn_ids"));
    EXPECT_TRUE(turn.at("lifecycle_commands").as_array().empty());
    json::array first;
    for (const auto& decision : state.at("decisions").as_array())
      if (decision.at("command_id") == json::value(id)) {
        first.push_back(decision);
        break;
      }
    EXPECT_EQ(json::write(turn.at("decisions")), json::write(first));
  }
}

}  // namespace
