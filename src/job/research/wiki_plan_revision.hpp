#pragma once
// The later stages of a book's plan once source pages exist: which knowledge pages to revise when the
// packets name none, which synthesis surfaces (wiki/synthesis/overview.md, claims.md) fail to cite a source
// page (by its first heading or its ../sources/<file> link), the coverage requirements for revising such a
// surface, and the prompts of the revision, catalog refresh and review closeout substeps. Reads the
// workspace, never writes it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/provider_task/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The first `bound` pages (none below 1).
std::vector<std::string> provider_task_bounded_pages(const std::vector<std::string>& pages,
                                                     std::int64_t bound);
// The entity page, the concept pages, then the notes pages of the sources; the first four, each once.
std::vector<std::string> provider_task_revision_pages_from_sources(
    const ProviderTaskWorkerContext& context, const std::vector<std::string>& source_pages);
// The rest of the first trimmed line starting with "# ", trimmed; empty when none.
std::string provider_task_first_markdown_heading(std::string_view text);
std::string provider_task_review_substep_prompt(const ProviderTaskSpec& spec,
                                                const std::vector<std::string>& source_pages);

platform::Task<std::vector<std::string>> provider_task_synthesis_pages_needing_source_coverage(
    std::string workspace_root, std::vector<std::string> source_pages);
// Empty for a page that is not a synthesis surface.
platform::Task<std::string> provider_task_missing_source_coverage_prompt(std::string workspace_root,
                                                                         std::string page);
platform::Task<std::string> provider_task_revision_substep_prompt(ProviderTaskSpec spec,
                                                                  ProviderTaskWorkerContext context,
                                                                  std::vector<std::string> packets,
                                                                  std::string page);
platform::Task<std::string> provider_task_catalog_refresh_substep_prompt(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context, std::vector<std::string> source_pages,
    std::vector<std::string> revised_pages);

}  // namespace job
