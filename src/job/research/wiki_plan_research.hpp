#pragma once
// The research opening of a book: the two research substeps (evidence packet, deep report) of a task that
// asks for the research dossier, the local source hints of raw/bootstrap/SOURCE_HINTS.md shown by their
// mounted aliases, the gather lanes' packet names and prompts. Composing reads the workspace and never
// writes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/provider_task/records.hpp"
#include "job/subplan/verdict.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::string_view kWikiSubstepKind = "job.analysis";

// Two substeps when the research contract is requested, else none.
platform::Task<std::vector<AdaptiveSubstepPayload>> provider_task_research_bootstrap_substeps(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context);
platform::Task<std::string> provider_task_research_protocol_prompt(ProviderTaskSpec spec,
                                                                   ProviderTaskWorkerContext context,
                                                                   std::string goal,
                                                                   std::vector<std::string> files);
platform::Task<std::string> provider_task_bootstrap_gather_prompt(ProviderTaskSpec spec,
                                                                  ProviderTaskWorkerContext context,
                                                                  std::vector<std::string> lane_hints,
                                                                  std::string packet_path);
// The "Local Repository Follow-Up" items; an absolute path that exists is shown as its mounted alias.
platform::Task<std::vector<std::string>> provider_task_bootstrap_source_hints(std::string workspace_root);
std::string provider_task_mounted_source_section(const std::vector<std::string>& hints);
// The file segment of the path's base name without ".md", then "-lane-<n>".
std::string provider_task_bootstrap_packet_slug(std::string_view path, std::int64_t lane);
// Consecutive chunks of `size` (the last may be shorter); none for a size of 0 or less.
std::vector<std::vector<std::string>> provider_task_chunk_strings(const std::vector<std::string>& items,
                                                                  std::int64_t size);

// Every occurrence of ".md" removed (page titles and stems).
std::string without_md(std::string_view text);
// A substep of kind job.analysis.
AdaptiveSubstepPayload wiki_substep(std::string title, std::string prompt);

}  // namespace job
