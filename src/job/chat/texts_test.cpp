/*
 * Pins the exact text of the chat replies, including blank lines, quotes and spaces, by comparing
 * whole strings. A shared helper builds a small proposal that the card tests then vary, while the
 * preview and confirmation tests set up their own input. Any change of wording or row order in the
 * renderers therefore has to be made here too.
 */
#include "job/chat/texts.hpp"

#include <gtest/gtest.h>

namespace {

// Family and metadata are left unset, so the plain card has no optional rows. The second step's id
// is a letter, which shows that ids are printed as they are and steps are not counted.
job::JobProposal proposal(job::JobProposalStatus status = job::JobProposalStatus::Draft) {
  job::JobProposal p;
  p.id = "p-1";
  p.title = "Sales report";
  p.summary = "Sum the sales";
  p.status = status;
  // The literals decay to pointers, so both pairs have the same type despite their different
  // lengths; the braced list in the loop needs that.
  for (const auto& [id, title] : {std::pair{"1", "Collect"}, std::pair{"b", "Write"}}) {
    job::JobProposalStep step;
    step.id = id;
    step.title = title;
    p.steps.push_back(step);
  }
  return p;
}

// Rows without a value leave no empty line behind: the status is followed by the single blank line
// before the summary.
TEST(ProposalCard, DraftWithoutOptionalRows) {
  EXPECT_EQ(
      job::render_job_proposal_for_chat(proposal()),
      "Job proposal `p-1`\n\nTitle: Sales report\nStatus: \"Draft\"\n\nSummary: Sum the sales\n\n"
      "Planned steps:\n1. Collect\nb. Write\n\n"
      "Confirm with `/confirm p-1`\nRevise with `/revise p-1 <extra guidance>`\nReject with `/reject p-1`");
}

// Covers the optional rows together with an empty step list, where the "Planned steps:" heading
// stays. The confirm, revise and reject hints also appear on a proposal that is already rejected.
TEST(ProposalCard, FamilyOutputStarterFilesAndStatuses) {
  auto p = proposal(job::JobProposalStatus::Rejected);
  p.suggested_family = " analysis ";
  p.steps.clear();
  // The requested output and the file labels are read from "job_intake" inside the profile
  // metadata. An attachment is labelled by its filename, or by its id when it has no filename, as
  // with "b.csv".
  p.profile_metadata = boost::json::object{
      {"job_intake", boost::json::object{{"requested_output_format", "pdf"},
                                         {"starter_attachments",
                                          boost::json::array{boost::json::object{{"filename", "a.csv"}},
                                                             boost::json::object{{"id", "b.csv"}}}}}}};
  EXPECT_EQ(
      job::render_job_proposal_for_chat(p),
      "Job proposal `p-1`\n\nTitle: Sales report\nStatus: \"Rejected\"\nFamily:  analysis \n"
      "Requested output: pdf\n\nSummary: Sum the sales\n\nIncluded starter files:\n- a.csv\n- b.csv\n\n"
      "Planned steps:\n\n"
      "Confirm with `/confirm p-1`\nRevise with `/revise p-1 <extra guidance>`\nReject with `/reject p-1`");
  // A family made only of a space, a tab and a line feed counts as blank and gets no row.
  auto blank = proposal(job::JobProposalStatus::Confirmed);
  blank.suggested_family = " \t\n";
  EXPECT_EQ(job::render_job_proposal_for_chat(blank).find("Family:"), std::string::npos);
  EXPECT_NE(job::render_job_proposal_for_chat(blank).find("Status: \"Confirmed\""), std::string::npos);
}

// The request text holds backticks and a line feed, and both reach the last two hints unchanged.
TEST(PlanPreview, LineByLine) {
  job::JobPlanPreview preview;
  preview.title = "T";
  preview.request_text = "make `x`\nnow";
  preview.summary = "S";
  preview.steps = {{"1", "One"}};
  preview.requested_output_format = "md";
  preview.starter_file_labels = {"a.csv"};
  EXPECT_EQ(
      job::render_job_plan_preview_for_chat(preview),
      "Plan preview\n\nTitle: T\nRequested output: md\n\nSummary: S\n\nIncluded starter files:\n- a.csv\n\n"
      "Planned steps:\n1. One\n\n"
      "This is an in-session plan preview. It is not saved and will not execute by itself.\n"
      "Reply in the same thread with plain text to refine this plan.\n"
      "Use `/preview` to inspect the current plan-mode state again without promoting it.\n"
      "Use `/promote` to turn this plan into a durable proposal.\n"
      "Use `/plan-job make `x`\nnow` to create a separate durable proposal directly.\n"
      "Use `/e2e make `x`\nnow` for preprocess + planned execution.");
}

// The first two calls differ only in the family: "generic" gives five lines without status hints,
// while " \t" counts as blank and gives six.
TEST(ConfirmationReplies, Texts) {
  EXPECT_EQ(job::render_confirmed_job_reply("p", "T", "C", "j", "r", "generic"),
            "Confirmed proposal `p`.\nTitle: T\nCompiled as `generic`.\nCreated: C\n"
            "Created job `j` and started run `r`.");
  EXPECT_EQ(job::render_confirmed_job_reply("p", "T", "C", "j", "r", " \t"),
            "Confirmed proposal `p`.\nTitle: T\nCreated: C\nCreated job `j` and started run `r`.\n"
            "Check status with `/job-status j` or `/job-status r`.\n"
            "You will receive start, progress, and completion notifications here.");
  EXPECT_EQ(job::render_rejected_job_reply("p"), "Rejected proposal `p`.");
  EXPECT_EQ(job::render_confirm_proposal_failure("p", "boom"), "Failed to confirm proposal p: boom");
}

}  // namespace
