/*
 * Checks the refusal of non-drafts, the promotion of a candidate and the contents of a plan
 * preview. Each test starts from a freshly drafted proposal and then changes the fields under test
 * directly, so no store or planner is involved. The metadata cases also cover values that are not
 * objects, which must read as an absent intake rather than fail.
 */
#include "job/proposal/review.hpp"

#include <gtest/gtest.h>

#include "job/proposal/plan.hpp"
#include "platform/json/value.hpp"

namespace {

using platform::json::parse;
using platform::json::write;

TEST(ProposalReview, RefusalOfNonDrafts) {
  auto p = job::draft_job_proposal("p1", "r", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(job::ensure_draft_proposal(p, "p1"), std::nullopt);
  p.status = job::JobProposalStatus::Confirmed;
  EXPECT_EQ(job::ensure_draft_proposal(p, "p1"), "Proposal p1 is already \"Confirmed\"");
  p.status = job::JobProposalStatus::Rejected;
  // The id argument deliberately differs from the proposal's own p1, to show that the message uses
  // the argument.
  EXPECT_EQ(job::ensure_draft_proposal(p, "x"), "Proposal x is already \"Rejected\"");
}

TEST(ProposalReview, PromotionAndInitialInput) {
  auto candidate = job::draft_job_proposal("old", "candidate title", 1, "c", "a", "r", "t");
  // Status, card and job are set on the candidate so that the checks below can prove they are not
  // carried into the promoted draft.
  candidate.status = job::JobProposalStatus::Rejected;
  candidate.presented_message_id = "m";
  candidate.job_id = "j";
  candidate.profile_metadata = parse(R"({"job_intake":{"k":1}})");
  candidate.summary = "planned";
  // The padded request must give a trimmed title. The candidate has chat target values, yet the
  // target comes from these arguments alone: channel_id ends up empty although the candidate had
  // "c".
  auto p = job::promote_plan_candidate(candidate, "new", "  the request  ", 50, std::nullopt, "acct",
                                       std::nullopt, std::nullopt);
  EXPECT_EQ(p.id, "new");
  EXPECT_EQ(p.title, "the request");
  EXPECT_EQ(p.summary, "planned");
  EXPECT_EQ(p.status, job::JobProposalStatus::Draft);
  EXPECT_EQ(p.steps, candidate.steps);
  EXPECT_EQ(p.channel_id, std::nullopt);
  EXPECT_EQ(p.account_id, "acct");
  EXPECT_EQ(p.presented_message_id, std::nullopt);
  EXPECT_EQ(p.job_id, std::nullopt);
  EXPECT_EQ(p.created_at, 50);
  EXPECT_EQ(p.updated_at, 50);
  EXPECT_EQ(write(*job::proposal_initial_input(p)), R"({"k":1})");
  // An array has no members and an empty object lacks job_intake; both give no initial input.
  p.profile_metadata = parse("[1]");
  EXPECT_EQ(job::proposal_initial_input(p), std::nullopt);
  p.profile_metadata = parse("{}");
  EXPECT_EQ(job::proposal_initial_input(p), std::nullopt);
}

}  // namespace

namespace {

TEST(ProposalReview, PlanPreviewCarriesStepsAndIntake) {
  auto p =
      job::draft_job_proposal("p1", "make slides", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // Copies the first step and renames the copy, so that the order and the id-title pairing of two
  // steps can be checked.
  p.steps.push_back(p.steps.front());
  p.steps.back().id = "second";
  p.steps.back().title = "Second";
  // The first attachment has a padded filename and the second has none. Their labels become
  // "notes.txt", trimmed, and "f2", the id standing in for the name.
  p.profile_metadata =
      platform::json::parse(R"({"job_intake":{"requested_output_format":"slides","starter_attachments":[)"
                            R"({"id":"f1","mime_type":"text/plain","url":"u","filename":" notes.txt "},)"
                            R"({"id":"f2","mime_type":"text/plain","url":"u"}]}})");
  auto preview = job::proposal_to_plan_preview(p, "plan_mode");
  EXPECT_EQ(preview.title, p.title);
  EXPECT_EQ(preview.request_text, "make slides");
  EXPECT_EQ(preview.summary, p.summary);
  ASSERT_EQ(preview.steps.size(), 2u);
  EXPECT_EQ(preview.steps[0], (job::JobPlanPreviewStep{p.steps[0].id, p.steps[0].title}));
  EXPECT_EQ(preview.steps[1], (job::JobPlanPreviewStep{"second", "Second"}));
  EXPECT_EQ(preview.requested_output_format, "slides");
  EXPECT_EQ(preview.starter_file_labels, (std::vector<std::string>{"notes.txt", "f2"}));
  EXPECT_EQ(preview.source, "plan_mode");
  EXPECT_EQ(job::plan_preview_from_proposal(p, "plan_mode"), preview);

  // Without an object there is no intake, so format and labels come out empty while the preview is
  // still built.
  p.profile_metadata = boost::json::array();
  preview = job::proposal_to_plan_preview(p, "s");
  EXPECT_EQ(preview.requested_output_format, std::nullopt);
  EXPECT_TRUE(preview.starter_file_labels.empty());
}

}  // namespace
