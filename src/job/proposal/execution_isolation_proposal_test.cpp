/*
 * Runs the isolation policy over three steps and checks which of them gain an isolation request
 * and what becomes of the metadata they had.
 */
#include "job/proposal/execution_isolation_proposal.hpp"

#include <gtest/gtest.h>

#include "platform/json/value.hpp"

namespace {

using platform::json::parse;

job::JobProposalStep step(std::string id, std::string title, boost::json::value metadata) {
  job::JobProposalStep s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.prompt = "p";
  s.kind = "job.analysis";
  s.metadata = std::move(metadata);
  return s;
}

TEST(ExecutionIsolationPolicy, ProposalStepsThatLookLikeCodeWorkAskForAWorktree) {
  job::JobProposal proposal;
  proposal.id = "p";
  // Already asks for a shared workspace: the policy must replace that value whole, while `lane`
  // stays in front of it.
  job::JobProposalStep code =
      step("s1", "Refactor the parser module",
           parse(R"({"lane":"a","execution_isolation":{"mode":"shared_workspace"}})"));
  // Not code work, so even its array metadata must survive.
  job::JobProposalStep prose = step("s2", "Write the summary", parse("[1]"));
  // Has the title of `code` but null metadata, so the policy's member stands alone, with a task
  // key built from the new id.
  job::JobProposalStep bare = code;
  bare.id = "s3";
  bare.metadata = nullptr;
  proposal.steps = {code, prose, bare};
  job::JobProposal rewritten = job::proposal_with_isolation_policy(proposal);
  EXPECT_EQ(
      platform::json::write(rewritten.steps[0].metadata),
      R"({"lane":"a","execution_isolation":{"mode":"git_worktree","task_key":"s1 Refactor the parser module","cleanup_policy":"on_success"}})");
  EXPECT_EQ(rewritten.steps[1], proposal.steps[1]);
  EXPECT_EQ(
      platform::json::write(rewritten.steps[2].metadata),
      R"({"execution_isolation":{"mode":"git_worktree","task_key":"s3 Refactor the parser module","cleanup_policy":"on_success"}})");
}

}  // namespace
