/*
 * Chooses the knowledge pages a book's revision should touch and builds the prompt text for the
 * revision, catalog refresh and closeout substeps. The scan for synthesis surfaces lacking
 * coverage and the prompt that lists what a surface still has to cite share one test,
 * uncited_source_heading, so both judge a citation the same way. Page names are derived by the
 * helpers of wiki_plan_sources, and the page reads made here run on the worker pool through
 * run_blocking. The revision prompt embeds the coverage list for its page; the catalog and review
 * prompts only receive page lists from their caller.
 */
#include "job/research/wiki_plan_revision.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "job/analysis/text.hpp"
#include "job/metadata.hpp"
#include "job/provider_task/prompts.hpp"
#include "job/provider_task/text.hpp"
#include "job/research/wiki_plan_sources.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

// Applied after duplicates are dropped, so a repeated page does not use up a place.
constexpr std::size_t kPagesFromSources = 4;
// This list is both the scan order of the coverage check and the membership test of the coverage
// prompt, so a surface added here takes part in both.
const std::vector<std::string>& synthesis_surfaces() {
  static const std::vector<std::string> surfaces = {"wiki/synthesis/overview.md", "wiki/synthesis/claims.md"};
  return surfaces;
}

void append_unique(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// The link is relative to wiki/synthesis/, where the surfaces live: "wiki/sources/tides.md"
// becomes "../sources/tides.md". It would not resolve from a page at another depth.
std::string source_link_target(std::string_view source_page) {
  return "../sources/" + std::string(trelmont::pathx::basename(source_page));
}

// A cited source or one that cannot count (unreadable, no heading) is none; else its heading. Blocking.
std::optional<std::string> uncited_source_heading(const std::string& root, const std::string& source,
                                                  std::string_view surface_text) {
  // Callers pass an empty surface_text for a missing surface, and then every readable source with
  // a heading comes back as uncited.
  auto text = read_wiki_text_blocking(root, source);
  if (!text) return std::nullopt;
  std::string heading = provider_task_first_markdown_heading(*text);
  if (heading.empty()) return std::nullopt;
  // Either form of citation is enough, and both are plain case-sensitive substring searches: the
  // heading may stand anywhere in the surface, and the link target matches whatever its label
  // says.
  if (surface_text.find(heading) != std::string_view::npos ||
      surface_text.find(source_link_target(source)) != std::string_view::npos)
    return std::nullopt;
  return heading;
}

}  // namespace

std::vector<std::string> provider_task_bounded_pages(const std::vector<std::string>& pages,
                                                     std::int64_t bound) {
  // Must come before the cast: a bound of -1 turned into size_t would be huge, and min would then
  // return the whole list instead of nothing.
  if (bound < 1) return {};
  auto n = std::min(pages.size(), static_cast<std::size_t>(bound));
  return {pages.begin(), pages.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::string> provider_task_revision_pages_from_sources(
    const ProviderTaskWorkerContext& context, const std::vector<std::string>& source_pages) {
  std::vector<std::string> pages;
  // The order of the three groups is a priority, because the cap cuts from the end. With distinct
  // names, one source gives entity, concept and notes (3 pages); two give entity, two concepts and
  // the first notes page; three or more leave no room for notes.
  append_unique(pages, provider_task_entity_page_from_context(context));
  for (const auto& source : source_pages)
    append_unique(pages, provider_task_concept_page_from_source(source));
  for (const auto& source : source_pages)
    append_unique(pages, provider_task_synthesis_page_from_source(source));
  if (pages.size() > kPagesFromSources) pages.resize(kPagesFromSources);
  return pages;
}

std::string provider_task_first_markdown_heading(std::string_view text) {
  // Only a level-one heading counts: "## Scope" has '#' as its second character, so it does not
  // match "# " and the search goes on.
  for (std::string_view line : trimmed_lines(text)) {
    if (line.starts_with("# ")) return std::string(trim_job_text(line.substr(2)));
  }
  return {};
}

std::string provider_task_review_substep_prompt(const ProviderTaskSpec& spec,
                                                const std::vector<std::string>& source_pages) {
  // Reads nothing from the workspace, hence a plain function rather than a Task; the source pages
  // are listed as the caller gives them.
  return join_lines(
      {"Apply the bounded closeout slice of provider task " + spec.title + ".",
       "Durable source pages already present:", join_bullets(source_pages),
       "Reconcile only the book status and review surfaces:", "- wiki/index.md", "- wiki/log.md",
       "- wiki/synthesis/map.md", "- wiki/history/journey.md", "- wiki/history/debug-journal.md",
       "- wiki/reviews/pending.md",
       "If durable source pages exist, do not report that no substantive pages were updated.",
       "Do not create new prompt-derived review titles. Use compact labels from existing page names.",
       "Return a concise completion result after those files are consistent."});
}

Task<std::vector<std::string>> provider_task_synthesis_pages_needing_source_coverage(
    std::string workspace_root, std::vector<std::string> source_pages) {
  // One trip to the worker pool for the whole scan.
  co_return co_await platform::run_blocking([&] {
    // The lambda refers to the coroutine's parameters, which are taken by value and stay alive in
    // its frame until the awaited work ends.
    std::vector<std::string> out;
    for (const std::string& surface : synthesis_surfaces()) {
      // A surface that cannot be read is treated as blank, and a blank surface is reported even
      // when source_pages is empty.
      std::string text = read_wiki_text_blocking(workspace_root, surface).value_or("");
      bool needs = trim_job_text(text).empty();
      // One uncited source is enough to report the surface, so the loop stops there and the
      // remaining source files are not read.
      for (std::size_t i = 0; !needs && i < source_pages.size(); ++i)
        needs = uncited_source_heading(workspace_root, source_pages[i], text).has_value();
      if (needs) out.push_back(surface);
    }
    return out;
  });
}

Task<std::string> provider_task_missing_source_coverage_prompt(std::string workspace_root, std::string page) {
  const auto& surfaces = synthesis_surfaces();
  // An empty result means that coverage does not apply to this page, unlike the "- none" text
  // below, which says that a surface was checked and lacks nothing.
  if (std::find(surfaces.begin(), surfaces.end(), page) == surfaces.end()) co_return std::string();
  // The sources are listed afresh from wiki/sources instead of coming from the caller, so the
  // requirements cover the pages present when the prompt is composed.
  std::vector<std::string> sources = co_await provider_task_existing_source_pages(workspace_root);
  std::vector<std::string> lines = co_await platform::run_blocking([&] {
    // All missing citations are collected here, not just the first. A source headed "Tide tables"
    // in tides.md yields "- [Tide tables](../sources/tides.md)", which contains both accepted
    // forms, so copying the line into the surface satisfies the next check.
    std::string text = read_wiki_text_blocking(workspace_root, page).value_or("");
    std::vector<std::string> out;
    for (const std::string& source : sources)
      if (auto heading = uncited_source_heading(workspace_root, source, text))
        out.push_back("- [" + *heading + "](" + source_link_target(source) + ")");
    return out;
  });
  if (lines.empty()) co_return std::string("Source coverage repair requirements:\n- none");
  co_return join_lines(
      {"Source coverage repair requirements:",
       std::string("Name or link every source below in this revision so the synthesis surface "
                   "has explicit traceability."),
       std::string("For a claims register, provenance-only inputs may go in an evidence-base or "
                   "scope section; do not promote them into substantive claim support unless the "
                   "evidence warrants it."),
       join_lines(lines)});
}

Task<std::string> provider_task_revision_substep_prompt(ProviderTaskSpec spec,
                                                        ProviderTaskWorkerContext context,
                                                        std::vector<std::string> packets, std::string page) {
  std::string contract = co_await provider_task_contract_section(context);
  // Passes copies of the root and page, since page is named again in the prompt below. For a page
  // that is not a synthesis surface the coverage text is empty.
  std::string coverage = co_await provider_task_missing_source_coverage_prompt(context.workspace_root, page);
  co_return join_lines(
      {"Apply one bounded revision slice of the provider task " + spec.title + ".", contract,
       "Read the gathered bootstrap packet(s):", join_bullets(packets), "Revise only this durable page:",
       "- " + page, "Cross-link to the strongest related source pages already present in the workspace.",
       coverage, "Keep claims bounded to cited packet evidence and mounted workspace files.",
       std::string(
           "If the page lands, update `wiki/index.md` and `wiki/log.md` so entity, concept, source, and "
           "synthesis sections reflect the actual durable files.")});
}

Task<std::string> provider_task_catalog_refresh_substep_prompt(ProviderTaskSpec spec,
                                                               ProviderTaskWorkerContext context,
                                                               std::vector<std::string> source_pages,
                                                               std::vector<std::string> revised_pages) {
  // Both page lists go into the prompt unchecked: revised_pages are the pages expected from the
  // revision, not proof that they exist, which is why the text tells the worker to use actual
  // files.
  std::string contract = co_await provider_task_contract_section(context);
  co_return join_lines(
      {"Apply the catalog closeout slice of provider task " + spec.title + ".", contract,
       "Durable source pages present:", join_bullets(source_pages),
       "Durable knowledge pages expected from this revision:", join_bullets(revised_pages),
       "Refresh only catalog and status surfaces:", "- wiki/index.md", "- wiki/log.md",
       "- wiki/synthesis/map.md",
       std::string(
           "Use actual files under `wiki/sources/`, `wiki/entities/`, `wiki/concepts/`, `wiki/queries/`, and "
           "`wiki/synthesis/`."),
       "Do not leave Entities or Concepts as `_None yet._` when corresponding durable pages exist.",
       std::string("Do not invent prompt-derived titles. Use compact page titles derived from filenames and "
                   "page headings."),
       "Return a concise completion result after the catalog reflects the durable workspace state."});
}

}  // namespace job
