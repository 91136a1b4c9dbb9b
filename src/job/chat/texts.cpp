/*
 * Builds the chat replies about proposals and plans as plain text. The two cards collect their
 * rows in a vector and join them at the end, so an empty entry becomes a blank line and is how
 * sections are set apart. Both cards share the helpers for starter files and steps, which keeps
 * their layout alike, and differ in their heading rows and closing command hints. Values are
 * inserted as given, with no escaping of backticks or line feeds.
 */
#include "job/chat/texts.hpp"

#include <vector>

#include "job/analysis/text.hpp"
#include "job/metadata.hpp"
#include "job/proposal/intake.hpp"
#include "platform/json/value.hpp"

namespace job {

namespace {

// Returning before the blank line is added means that an empty list leaves neither a heading nor a
// gap. Otherwise the helper brings its own separator, so callers must not add one.
void add_starter_files(std::vector<std::string>& lines, const std::vector<std::string>& labels) {
  if (labels.empty()) return;
  lines.emplace_back();
  lines.emplace_back("Included starter files:");
  for (const auto& label : labels) lines.push_back("- " + label);
}

// Works for any step type with string members id and title. The heading is written even when there
// are no steps, and the closing blank line separates the section from the hints that callers
// append next.
template <class Step>
void add_steps(std::vector<std::string>& lines, const std::vector<Step>& steps) {
  lines.emplace_back();
  lines.emplace_back("Planned steps:");
  // The step's own id is printed, not its position: id "b" gives "b. Write".
  for (const auto& step : steps) lines.push_back(step.id + ". " + step.title);
  lines.emplace_back();
}

}  // namespace

std::string render_job_proposal_for_chat(const JobProposal& proposal) {
  std::vector<std::string> lines;
  lines.push_back("Job proposal `" + proposal.id + "`");
  lines.emplace_back();
  lines.push_back("Title: " + proposal.title);
  // The status passes through the JSON writer and so keeps its quotes, as in Status: "Draft".
  lines.push_back("Status: " + platform::json::write(job_proposal_status_to_json(proposal.status)));
  // Trimming only decides whether the row appears. The printed value keeps its spaces, so "
  // analysis " shows two spaces after the colon.
  const std::string family = proposal.suggested_family.value_or("");
  if (!trim_job_text(family).empty()) lines.push_back("Family: " + family);
  if (auto format = proposal_requested_output_format(proposal))
    lines.push_back("Requested output: " + *format);
  lines.emplace_back();
  lines.push_back("Summary: " + proposal.summary);
  add_starter_files(lines, proposal_starter_file_labels(proposal));
  add_steps(lines, proposal.steps);
  lines.push_back("Confirm with `/confirm " + proposal.id + "`");
  lines.push_back("Revise with `/revise " + proposal.id + " <extra guidance>`");
  lines.push_back("Reject with `/reject " + proposal.id + "`");
  return join_texts(lines, "\n");
}

std::string render_job_plan_preview_for_chat(const JobPlanPreview& preview) {
  std::vector<std::string> lines;
  lines.emplace_back("Plan preview");
  lines.emplace_back();
  lines.push_back("Title: " + preview.title);
  if (preview.requested_output_format)
    lines.push_back("Requested output: " + *preview.requested_output_format);
  lines.emplace_back();
  lines.push_back("Summary: " + preview.summary);
  add_starter_files(lines, preview.starter_file_labels);
  add_steps(lines, preview.steps);
  lines.emplace_back("This is an in-session plan preview. It is not saved and will not execute by itself.");
  lines.emplace_back("Reply in the same thread with plain text to refine this plan.");
  lines.emplace_back("Use `/preview` to inspect the current plan-mode state again without promoting it.");
  lines.emplace_back("Use `/promote` to turn this plan into a durable proposal.");
  // The request text is placed whole between backticks here and in the next hint. A line feed in
  // it splits the hint over two lines, and backticks in it end the quoting early.
  lines.push_back("Use `/plan-job " + preview.request_text +
                  "` to create a separate durable proposal directly.");
  lines.push_back("Use `/e2e " + preview.request_text + "` for preprocess + planned execution.");
  return join_texts(lines, "\n");
}

// All six parameters have the same type, so the compiler will not notice two swapped arguments;
// check the order at each call.
std::string render_confirmed_job_reply(std::string_view proposal_id, std::string_view title,
                                       std::string_view created, std::string_view job_id,
                                       std::string_view run_id, std::string_view family) {
  const std::string confirmed = "Confirmed proposal `" + std::string(proposal_id) + "`.";
  const std::string title_line = "Title: " + std::string(title);
  const std::string created_line = "Created: " + std::string(created);
  const std::string started =
      "Created job `" + std::string(job_id) + "` and started run `" + std::string(run_id) + "`.";
  // A blank family selects the longer reply with the status hints, which offer the job id and the
  // run id as alternatives for the same command.
  if (trim_job_text(family).empty()) {
    return join_texts({confirmed, title_line, created_line, started,
                       "Check status with `/job-status " + std::string(job_id) + "` or `/job-status " +
                           std::string(run_id) + "`.",
                       "You will receive start, progress, and completion notifications here."},
                      "\n");
  }
  // The family row stands between title and creation time, and the family is shown untrimmed.
  return join_texts(
      {confirmed, title_line, "Compiled as `" + std::string(family) + "`.", created_line, started}, "\n");
}

std::string render_rejected_job_reply(std::string_view proposal_id) {
  return "Rejected proposal `" + std::string(proposal_id) + "`.";
}

// Unlike in the other replies, the id stands without backticks.
std::string render_confirm_proposal_failure(std::string_view proposal_id, std::string_view error) {
  return "Failed to confirm proposal " + std::string(proposal_id) + ": " + std::string(error);
}

}  // namespace job
