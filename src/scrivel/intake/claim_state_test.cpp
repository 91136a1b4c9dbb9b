/*
 * Checks how commands are sorted into claim classes, first over hand-built arrays and then over
 * journals written to a temporary directory. A helper flattens the five lists of a state into one
 * string in journal order, so a case gives its whole expected result as one text. The array tests
 * decide by a callback, or by default, whether a claim holds, so they need no real claimant. The
 * journal test takes the array function as its reference for the record functions, the shortened
 * state and the claim predicate.
 */
#include "scrivel/intake/claim_state.hpp"

#include <gtest/gtest.h>

#include "scrivel/journal/claimant.hpp"
#include "scrivel/journal/journal.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// An empty id makes a command that is classed as invalid. Sequences start at 1 while the index of
// a claim item starts at 0, so the first entry has journal_sequence 1 and index 0.
json::array command_entries(std::initializer_list<std::string_view> ids) {
  json::array out;
  std::int32_t sequence = 0;
  for (auto id : ids)
    out.push_back(json::value{{"command_id", id},
                              {"session_id", "s1"},
                              {"command", {{"command", "prompt"}, {"text", "t"}}},
                              {"journal_sequence", ++sequence}});
  return out;
}

// These receipts carry no journal_sequence, so their place in the array is their only order. It
// matters: completed after claimed leaves a command delivered, claimed after completed leaves it
// claimed.
json::array receipt_entries(std::initializer_list<std::pair<std::string_view, std::string_view>> receipts) {
  json::array out;
  for (auto [id, status] : receipts) out.push_back(json::value{{"command_id", id}, {"status", status}});
  return out;
}

// "class:blocked_by" of every command, in journal order.
std::string classes(const json::object& state) {
  // The state spreads the commands over five lists, so each text is paired with its index to
  // restore journal order: (0, "claimed:") and (1, "order-blocked:A") become "claimed:
  // order-blocked:A".
  std::vector<std::pair<std::int64_t, std::string>> items;
  for (auto list : {"claimable_commands", "claimed_commands", "delivered_commands", "invalid_commands",
                    "order_blocked_commands"})
    for (const auto& item : state.at(list).as_array())
      items.emplace_back(item.at("index").as_int64(),
                         std::string(item.at("claim_status").as_string()) + ":" +
                             std::string(item.at("order_blocked_by").as_string()));
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& [index, text] : items) out += (out.empty() ? "" : " ") + text;
  return out;
}

TEST(ClaimState, Classes) {
  struct Case {
    json::array commands;
    json::array receipts;
    std::string_view classes;
    bool ready;
  };
  // A blocked command names the first one that blocks it, so C names A and not B; a blocker
  // without an id is named by its index, as in invalid-command:0. With B claimed ahead of A, A is
  // still claimable and claim_ready is true, so that flag does not mean that no claim is active.
  // An unknown status, an unknown command or an empty id in a receipt changes no class.
  const Case cases[] = {
      {command_entries({"A", "B", "C"}), {}, "claimable: order-blocked:A order-blocked:A", true},
      {command_entries({"A", "B"}), receipt_entries({{"A", "runtime-claimed"}}), "claimed: order-blocked:A",
       false},
      {command_entries({"A", "B"}), receipt_entries({{"A", "runtime-failed"}}),
       "delivered: claimable:", true},
      {command_entries({"", "B"}), {}, "invalid: order-blocked:invalid-command:0", false},
      {command_entries({"A", "B"}), receipt_entries({{"B", "runtime-claimed"}}), "claimable: claimed:A",
       true},
      {command_entries({"A"}), receipt_entries({{"A", "runtime-claimed"}, {"A", "runtime-completed"}}),
       "delivered:", false},
      {command_entries({"A"}), receipt_entries({{"A", "runtime-completed"}, {"A", "runtime-claimed"}}),
       "claimed:", false},
      {command_entries({"A"}),
       receipt_entries({{"A", "odd"}, {"Z", "runtime-completed"}, {"", "runtime-claimed"}}),
       "claimable:", true},
  };
  for (const auto& c : cases) {
    auto state = runtime_claim_state_from_logs("s1", "/b", c.commands, c.receipts, "/j");
    SCOPED_TRACE(c.classes);
    EXPECT_EQ(classes(state), c.classes);
    EXPECT_EQ(state.at("claim_ready").as_bool(), c.ready);
    // Receipts that change no class are counted too: the last case expects 3.
    EXPECT_EQ(state.at("receipt_count").as_int64(), static_cast<std::int64_t>(c.receipts.size()));
  }
}

TEST(ClaimState, EmptyJournalAndDocumentShape) {
  auto empty = runtime_claim_state_from_logs("s/1", "", {}, {}, "/j.jsonl");
  EXPECT_EQ(empty.at("journal_path"), json::value("/j.jsonl"));
  EXPECT_EQ(empty.at("claim_endpoint"), json::value("/v1/code/sessions/s/1/runtime-claim?book_root=<path>"));
  EXPECT_EQ(empty.at("command_count"), json::value(0));
  EXPECT_FALSE(empty.at("claim_ready").as_bool());

  auto state = runtime_claim_state_from_logs("s1", "/b", command_entries({"A"}), {}, "/j");
  // Comparing the written text pins the order of the members as well as their values, and that a
  // missing receipt is written as null.
  EXPECT_EQ(
      json::write(state.at("claimable_commands").at(0)),
      R"({"kind":"scrivel-runtime-claim-item","protocol":"scrivel.v1","index":0,"command_id":"A",)"
      R"("action":"prompt","session_id":"s1","claim_status":"claimable","order_blocked_by":"",)"
      R"("command":{"command":"prompt","text":"t"},"command_entry":{"command_id":"A","session_id":"s1",)"
      R"("command":{"command":"prompt","text":"t"},"journal_sequence":1},"receipt":null})");
}

}  // namespace

namespace {

// A claim of a process that is gone no longer holds its command: the command is claimable again (and
// blocks the later ones as the claimable one); a live claimant's claim still holds.
TEST(ClaimState, ClaimsOfGoneClaimantsHoldNothing) {
  auto commands = command_entries({"A", "B"});
  json::array receipts{json::value{{"command_id", "A"}, {"status", "runtime-claimed"}, {"who", "gone"}}};
  // The callback is given the receipt itself, so a made-up field is enough to decide whether its
  // claim holds.
  ClaimHeld held = [](const json::object& receipt) { return receipt.at("who") != json::value("gone"); };
  auto state = runtime_claim_state_from_logs("s1", "/b", commands, receipts, "/j", held);
  EXPECT_EQ(classes(state), "claimable: order-blocked:A");
  EXPECT_TRUE(state.at("claim_ready").as_bool());
  receipts[0].as_object()["who"] = "alive";
  state = runtime_claim_state_from_logs("s1", "/b", commands, receipts, "/j", held);
  EXPECT_EQ(classes(state), "claimed: order-blocked:A");
  EXPECT_FALSE(state.at("claim_ready").as_bool());
}

}  // namespace

namespace {

// Journals written by the journal itself: the claim state read off their records is the one their command
// and receipt entries give, byte for byte (claims held while their claimant runs); a turn's view of it keeps
// every count and the first item of each class; and the claim predicate allows exactly the claim of the
// first claimable command while no claim holds.
TEST(ClaimState, RecordViewsAgreeWithTheEntries) {
  struct Receipt {
    std::string_view id;
    std::string_view status;
    bool live;
  };
  struct Case {
    std::vector<std::string_view> commands;
    std::vector<Receipt> receipts;
  };
  const Case cases[] = {
      {{"A", "B", "C"}, {}},
      {{"A", "B", "C"}, {{"A", "runtime-completed", false}, {"B", "runtime-claimed", true}}},
      {{"A", "B", "C"}, {{"A", "runtime-claimed", false}}},
      {{"", "A", "B"}, {{"B", "runtime-failed", false}}},
      {{"A", "B", "C"}, {{"A", "runtime-completed", false}, {"C", "runtime-claimed", true}}},
      {{"A", "B"}, {{"A", "runtime-claimed", true}, {"A", "runtime-completed", false}, {"Z", "odd", false}}},
  };
  auto live = this_process_claimant();
  // The pid is that of this running process and only the start time differs, so this stands for a
  // claimant that has ended without a process having to be started and stopped.
  json::object gone{{"pid", live.at("pid")}, {"start_time", live.at("start_time").as_int64() + 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    testsupport::TempDir dir;
    auto book = dir.path() + "/books/b" + std::to_string(n++);
    for (auto id : c.commands)
      block_on(append_session_journal(
          book, "s1", "command",
          json::object{
              {"kind", "scrivel-command"},
              {"created_at", 1},
              {"command", {{"command", "prompt"}, {"text", "t"}, {"packet", {{"command_id", id}}}}}}));
    int at = 0;
    for (const auto& r : c.receipts)
      block_on(append_session_journal(book, "s1", "runtime-receipt",
                                      json::object{{"command_id", r.id},
                                                   {"status", r.status},
                                                   {"claim_id", "k" + std::to_string(++at)},
                                                   {"claimed_at", at},
                                                   {"claimant", r.live ? live : gone}}));
    auto records = block_on(read_session_journal(book, "s1"));
    auto path = session_journal_path(book, "s1");
    auto state = runtime_claim_state_of_records("s1", book, records, path);
    // The array function treats every claim as active unless told otherwise, so the reference has
    // to be given the claimant check explicitly.
    EXPECT_EQ(json::write(state), json::write(runtime_claim_state_from_logs(
                                      "s1", book, journal_entries(records, "command"),
                                      journal_entries(records, "runtime-receipt"), path,
                                      [&](const json::object& r) { return claimant_alive(r, path); })));

    EXPECT_EQ(runtime_claim_state_text_of_records("s1", book, records, path), json::write_pretty(state));
    EXPECT_EQ(runtime_claim_state_text_of_records("s1", book, {}, path),
              json::write_pretty(runtime_claim_state_of_records("s1", book, {}, path)));

    auto fronts = runtime_claim_state_of_records("s1", book, records, path, ClaimItems::FirstOfEach);
    for (const auto& [key, value] : state) {
      SCOPED_TRACE(key);
      // Members that are not lists must be equal in both forms, so the shortened state still
      // counts all commands: with A, B and C unclaimed it lists only B as blocked, but its counts
      // include C.
      if (!value.is_array()) {
        EXPECT_EQ(fronts.at(key), value);
        continue;
      }
      json::array first;
      if (!value.as_array().empty()) first.push_back(value.as_array().front());
      EXPECT_EQ(json::write(fronts.at(key)), json::write(first));
    }

    const auto& claimable = state.at("claimable_commands").as_array();
    bool held = !state.at("claimed_commands").as_array().empty();
    // One active claim anywhere makes the predicate refuse every id: with A completed and C
    // claimed by a live process, B heads the claimable list and is still refused. The empty id is
    // tried as well, since a command without an id is never claimable.
    for (auto id : {"A", "B", "C", ""}) {
      bool first = !held && !claimable.empty() && claimable.front().at("command_id") == json::value(id);
      EXPECT_EQ(claim_still_first(id, session_journal_path(book, "s1"))(records), first) << id;
    }
  }
}

}  // namespace
