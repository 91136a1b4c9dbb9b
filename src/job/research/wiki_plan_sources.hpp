#pragma once
// Source materialisation of a book: the bootstrap packets under raw/bootstrap/ become bounded substeps that
// each write one durable wiki page, plus the workspace inspections and page-name rules the later plan stages
// share (packets, the pages they name, source pages, whether a page still needs revision, page slugs, the
// entity, concept and synthesis pages of a book and its sources). Reads the workspace, never writes it;
// missing directories and unreadable files count as absent. Lists are sorted shorter text first, then by
// UTF-16 units. Page names built from titles are slugs or plain file-name segments, so they stay inside
// wiki/.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/provider_task/records.hpp"
#include "job/subplan/verdict.hpp"
#include "platform/loop/async.hpp"

namespace job {

inline constexpr std::string_view kWikiPlaceholder = "_None yet._";

// Markdown files directly in raw/bootstrap/ except RESEARCH_REQUEST.md and SOURCE_HINTS.md, sorted.
platform::Task<std::vector<std::string>> provider_task_bootstrap_packet_paths(std::string workspace_root);
// The packets, and the .md pages under the prefixes they name (each once, in packet order).
platform::Task<std::pair<std::vector<std::string>, std::vector<std::string>>>
provider_task_packet_candidate_pages(std::string workspace_root, std::vector<std::string> prefixes);
// wiki/sources/*.md regular files, sorted.
platform::Task<std::vector<std::string>> provider_task_existing_source_pages(std::string workspace_root);
// Missing, unreadable, shorter than 1,200 UTF-16 units or still holding the placeholder.
platform::Task<bool> provider_task_page_needs_revision(std::string workspace_root, std::string page);
platform::Task<std::vector<std::string>> provider_task_pages_needing_revision(std::string workspace_root,
                                                                              std::vector<std::string> pages);
platform::Task<std::string> provider_task_materialize_substep_prompt(ProviderTaskSpec spec,
                                                                     ProviderTaskWorkerContext context,
                                                                     std::vector<std::string> packets,
                                                                     std::string page);
// At most four substeps: the named source pages that need revision, else one default page per packet.
platform::Task<std::vector<AdaptiveSubstepPayload>> provider_task_source_materialize_substeps(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context);

std::vector<std::string> provider_task_extract_candidate_pages_from_markdown(
    std::string_view text, const std::vector<std::string>& prefixes);
// Lower-case letters and digits, other runs one "-", at most 64 characters; "topic" when empty.
std::string provider_task_wiki_page_slug(std::string_view text);
std::string provider_task_default_source_page_from_packet(std::string_view packet_path,
                                                          std::string_view text);
std::string provider_task_entity_page_from_context(const ProviderTaskWorkerContext& context);
std::string provider_task_concept_page_from_source(std::string_view source_page);
std::string provider_task_synthesis_page_from_source(std::string_view source_page);
std::string provider_task_materialize_substep_title(std::string_view page);

// Shorter text first, then UTF-16 units.
void sort_wiki_paths(std::vector<std::string>& paths);

// Blocking reads for work already on the worker pool, so that an inspection of many pages is one trip to
// the pool rather than one per file: the text of the regular file `relative` below `root`, opened beneath
// the root at the moment it is read (no link leads out of it; a FIFO never holds the worker), when it can
// be read and is valid UTF-8, else none; existence following links.
std::optional<std::string> read_wiki_text_blocking(const std::string& root, const std::string& relative);
bool wiki_path_exists_blocking(const std::string& path);

}  // namespace job
