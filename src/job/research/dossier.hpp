#pragma once
// The research dossier of a bootstrap-gathering provider task: seven Markdown files under raw/bootstrap/ of
// the book workspace. The model writes them in its research substeps; when its turn fails, the deterministic
// writer fills in those of the first six that are missing from the provider's research packet
// (RESEARCH_REQUEST.md, SOURCE_HINTS.md), web notes and local notes. It never touches a file that exists and
// never writes the deep report, so a dossier made only of this content stays incomplete. The same workspace
// and notes always give the same bytes; each file is written by atomic replace, so a crash never leaves half
// a file that a later step would take as done.
//
// Also here: which dossier files exist or are missing, and the two results built from that state (the
// completion result with all seven present, the missing-dossier blocker otherwise).

#include <string>
#include <string_view>
#include <vector>

#include "job/provider_task/records.hpp"
#include "job/research/dossier_notes.hpp"
#include "platform/loop/async.hpp"

namespace job {

// Fills in the missing deterministic files for a triggering task (kind bootstrap_gather and the research
// contract requested); returns the dossier files that exist afterwards. Raises a failed file write.
platform::Task<std::vector<std::string>> provider_task_write_research_dossier_if_needed(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context, WebResearchTools web);

// Kind, trimmed and lower-cased, is "bootstrap_gather" (both tests are the same rule).
bool provider_task_research_dossier_needed(const ProviderTaskSpec& spec);
bool provider_task_can_complete_from_research_artifacts(const ProviderTaskSpec& spec);
// The title, prompt, kind, context prompt, output contract lines or skill paths name a dossier marker
// (case-insensitive).
bool provider_task_research_contract_requested(const ProviderTaskSpec& spec,
                                               const ProviderTaskWorkerContext& context);

// The seven workspace-relative paths, deep report last.
const std::vector<std::string>& provider_task_required_research_artifacts();
// Those that exist under the root, in file-set order; never fails.
platform::Task<std::vector<std::string>> provider_task_existing_research_artifacts(
    std::string workspace_root);
std::vector<std::string> provider_task_missing_research_artifacts(const std::vector<std::string>& existing);

ProviderTaskResult provider_task_research_artifact_result(const ProviderTaskSpec& spec,
                                                          const std::vector<std::string>& existing);
ProviderTaskResult provider_task_missing_research_artifact_result(const ProviderTaskSpec& spec,
                                                                  const std::vector<std::string>& existing,
                                                                  const std::vector<std::string>& missing);

// "- item" lines, or "- none".
std::string provider_task_markdown_list(const std::vector<std::string>& items);
// The "- " items of the first "## <heading>" section (heading matched trimmed and case-insensitively).
std::vector<std::string> provider_task_markdown_bullet_section(std::string_view text,
                                                               std::string_view heading);
// The book id (else the task id) without a leading "research-", trimmed; "research topic" when blank.
std::string provider_task_research_topic(const ProviderTaskWorkerContext& context);
// The "Research question:" clause of the request, else the trimmed prompt, else the request's first three
// non-blank lines, else a fixed sentence.
std::string provider_task_research_question_summary(std::string_view request_text, std::string_view prompt);
// The clause without its trailing " - Quality bar:" (and similar) directives.
std::string provider_task_trim_research_clause(std::string_view clause);

}  // namespace job
