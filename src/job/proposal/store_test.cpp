/*
 * Runs the proposal saves and the target lookup against a real store in a temporary directory. The
 * first test takes one proposal through confirm, reject and present, and after each step compares
 * the whole record as a second store reads it from disk, so a change kept only in memory would
 * fail. The second test checks a table of ids and reply targets against three saved proposals.
 */
#include "job/proposal/store.hpp"

#include <gtest/gtest.h>

#include "job/store/test_records.hpp"
#include "platform/json/value.hpp"
#include "support/run.hpp"

namespace {

using platform::block_on;
using storetest::proposal;

class ProposalStore : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("jobs"); }
  // The proposal as read back from job_proposals.json by a fresh store.
  job::JobProposal reloaded(const std::string& id) const {
    job::SystemStore fresh(root());
    block_on(fresh.load());
    auto p = fresh.get_job_proposal(id);
    // This does not stop the test, so a blank proposal is returned for a missing one and the
    // caller's comparison fails instead of an empty optional being read.
    EXPECT_TRUE(p) << id;
    return p.value_or(job::JobProposal{});
  }

  // Must stay above store_: members are built in declaration order, and store_'s initialiser calls
  // root(), which reads dir_.
  testsupport::TempDir dir_;
  job::SystemStore store_{root()};
};

TEST_F(ProposalStore, StatusSavesChangeOnlyTheirFieldsAndReachTheFile) {
  auto p = proposal("p1", "m1");
  p.created_at = 10;
  p.updated_at = 11;
  p.last_run_id = "old-run";

  block_on(job::save_confirmed_job_proposal(store_, p, {"generic", "job.proposal.p1", "workflow.proposal.p1"},
                                            std::nullopt, 20));
  auto confirmed = reloaded("p1");
  // Starting from p makes the comparison cover the fields the save must leave alone, such as
  // created_at.
  auto expected = p;
  expected.status = job::JobProposalStatus::Confirmed;
  expected.suggested_family = "generic";
  expected.job_id = "job.proposal.p1";
  expected.workflow_id = "workflow.proposal.p1";
  expected.last_run_id = std::nullopt;  // no run given clears the old one
  expected.updated_at = 20;
  EXPECT_EQ(confirmed, expected);
  EXPECT_EQ(p.status, job::JobProposalStatus::Draft);  // the caller's value is a copy

  block_on(job::save_rejected_job_proposal(store_, confirmed, 30));
  expected.status = job::JobProposalStatus::Rejected;
  expected.updated_at = 30;
  EXPECT_EQ(reloaded("p1"), expected);

  block_on(job::save_presented_job_proposal(store_, expected, std::nullopt));
  expected.presented_message_id = std::nullopt;  // status and times untouched
  EXPECT_EQ(reloaded("p1"), expected);
  // Three saves under one id leave one record.
  EXPECT_EQ(store_.list_job_proposals().size(), 1u);
}

TEST_F(ProposalStore, TargetResolution) {
  block_on(store_.save_job_proposal(proposal("a", "card")));
  block_on(store_.save_job_proposal(proposal("b", "card")));  // same card: the first in store order wins
  block_on(store_.save_job_proposal(proposal("c")));

  struct Case {
    std::string explicit_id;
    std::optional<std::string> reply_to;
    std::optional<std::string> found;
  };
  // "C" finds nothing because ids match by case, and " card" finds nothing because only the
  // explicit id is trimmed.
  const Case cases[] = {
      {" \tc\n", std::nullopt, "c"},     {"c", "card", "c"},
      {"missing", "card", std::nullopt},  // a named id never falls back to the reply
      {"C", std::nullopt, std::nullopt}, {"  ", "card", "a"},
      {"", " card", std::nullopt},       {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = job::resolve_target_proposal(store_, c.explicit_id, c.reply_to);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.found) << "[" << c.explicit_id << "]";
  }
  EXPECT_EQ(job::proposal_for_reply(store_, "card")->id, "a");
  EXPECT_EQ(job::proposal_for_reply(store_, std::nullopt), std::nullopt);
}

}  // namespace
