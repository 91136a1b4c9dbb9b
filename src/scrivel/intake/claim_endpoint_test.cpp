/*
 * Writes two commands and then a claim receipt to a session journal, and checks after each stage
 * that the daemon's claim state follows from the journal's contents.
 */
#include <gtest/gtest.h>

#include "scrivel/http/daemon.hpp"
#include "scrivel/journal/journal.hpp"
#include "scrivel/proofs/receipts.hpp"
#include "support/run.hpp"

namespace json = platform::json;
using namespace scrivel;
using platform::block_on;

namespace {

// Commands and a claim receipt written through the journal, read back as the claim state.
TEST(ClaimStatePayload, FollowsTheJournal) {
  testsupport::TempDir home;
  auto daemon = block_on(Daemon::create("/proc/self/exe", 0, home.path(), home.path(), home.path()));
  ASSERT_TRUE(daemon);
  const std::string book = home.path() + "/books/b1";
  ScrivelSessionBinding binding{"s1", book};
  // The order of the appends matters: c1 comes first and becomes claimable, while c2 waits behind
  // it and is counted as order-blocked.
  for (auto id : {"c1", "c2"}) {
    json::object command{{"command", "prompt"}, {"packet", {{"command_id", id}}}};
    block_on(append_session_journal(book, "s1", "command", command_record(command, binding, 5)));
  }
  auto before = block_on(daemon->runtime_claim_state_payload("s1", book));
  EXPECT_EQ(before.at("journal_path"), json::value(session_journal_path(book, "s1")));
  EXPECT_EQ(before.at("claimable_commands").at(0).at("command_id"), json::value("c1"));
  EXPECT_EQ(before.at("order_blocked_command_count"), json::value(1));

  // One receipt comes back for two commands, because c2 may not be claimed before c1 is resolved.
  auto receipts = runtime_claim_receipts("s1", book, before, json::object{}, 7);
  ASSERT_EQ(receipts.size(), 1u);
  block_on(append_session_journal(book, "s1", "runtime-receipt", receipts[0].as_object()));
  auto after = block_on(daemon->runtime_claim_state_payload("s1", book));
  EXPECT_EQ(after.at("claimed_commands").at(0).at("command_id"), json::value("c1"));
  // Claiming c1 does not free c2: a held claim blocks later commands too, so nothing is claimable
  // now.
  EXPECT_EQ(after.at("claimable_command_count"), json::value(0));
  EXPECT_EQ(after.at("receipt_count"), json::value(1));
  EXPECT_FALSE(after.at("claim_ready").as_bool());

  // Another session in the same book has its own journal; without one, the state is made with zero
  // counts instead of failing.
  auto none = block_on(daemon->runtime_claim_state_payload("other", book));
  EXPECT_EQ(none.at("command_count"), json::value(0));
}

}  // namespace
