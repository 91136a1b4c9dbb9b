/*
 * Turns a provider task into a list of child steps by its kind and by which pages and hints the
 * workspace holds at that moment. `provider_task_precompiled_substeps` picks one of the plan
 * builders, and the envelope function wraps a non-empty result as a verdict. Nothing is cached, so
 * the same task moves from materialising sources to revising or reviewing as soon as source pages
 * appear.
 */
#include "job/research/wiki_plan.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "job/memory/service.hpp"
#include "job/metadata.hpp"
#include "job/research/wiki_plan_research.hpp"
#include "job/research/wiki_plan_revision.hpp"
#include "job/research/wiki_plan_sources.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace job {

using platform::Task;

namespace {

// With two hints per lane and two lanes, at most four hints are handed out: five hints make chunks
// of 2, 2 and 1, and the last chunk gets no lane.
constexpr std::int64_t kHintsPerLane = 2;
constexpr std::size_t kMaxLanes = 2;
// Limits the pages guessed from the sources before synthesis pages are added; the limit of three
// below applies to the merged list.
constexpr std::size_t kPagesFromSources = 4;
constexpr std::int64_t kMaxRevisedPages = 3;

// Parameters are taken by value throughout because a coroutine keeps its own copies across awaits,
// where a reference could outlive the caller's object.
Task<std::vector<AdaptiveSubstepPayload>> gather_plan(ProviderTaskSpec spec,
                                                      ProviderTaskWorkerContext context) {
  std::vector<AdaptiveSubstepPayload> research =
      co_await provider_task_research_bootstrap_substeps(spec, context);
  // The research slices replace the lanes altogether; lanes are built when the task does not ask
  // for the research contract.
  if (!research.empty()) co_return research;
  auto chunks = provider_task_chunk_strings(
      co_await provider_task_bootstrap_source_hints(context.workspace_root), kHintsPerLane);
  std::vector<AdaptiveSubstepPayload> lanes;
  for (std::size_t i = 0; i < chunks.size() && i < kMaxLanes; ++i) {
    auto n = static_cast<std::int64_t>(i + 1);
    // Calling `front` relies on the chunker never returning an empty chunk. The lane number is
    // part of the name, so two lanes whose first hints share a file name still write different
    // packets.
    std::string packet = "raw/bootstrap/" + provider_task_bootstrap_packet_slug(chunks[i].front(), n) + ".md";
    std::string prompt = co_await provider_task_bootstrap_gather_prompt(spec, context, chunks[i], packet);
    lanes.push_back(wiki_substep("Gather bootstrap lane " + std::to_string(n), std::move(prompt)));
  }
  co_return lanes;
}

Task<std::vector<AdaptiveSubstepPayload>> revision_plan(ProviderTaskSpec spec,
                                                        ProviderTaskWorkerContext context) {
  const std::string root = context.workspace_root;
  std::vector<std::string> sources = co_await provider_task_existing_source_pages(root);
  // If materialisation has nothing to offer either, the plan goes on with an empty source list,
  // since packets may still name pages to revise.
  if (sources.empty()) {
    auto materialize = co_await provider_task_source_materialize_substeps(spec, context);
    if (!materialize.empty()) co_return materialize;
  }
  auto [packets, candidates] = co_await provider_task_packet_candidate_pages(
      root, {"wiki/entities/", "wiki/concepts/", "wiki/queries/", "wiki/synthesis/"});
  // The fallback to the sources depends on whether packets name candidates, not on whether those
  // need work: candidates that are all up to date leave this list empty.
  std::vector<std::string> merged =
      candidates.empty() ? provider_task_bounded_pages(
                               provider_task_revision_pages_from_sources(context, sources), kPagesFromSources)
                         : co_await provider_task_pages_needing_revision(root, candidates);
  // A page already listed is skipped, so no page gets two revision steps, and the synthesis pages
  // queue behind the ones found above.
  for (std::string& page : co_await provider_task_synthesis_pages_needing_source_coverage(root, sources))
    if (std::find(merged.begin(), merged.end(), page) == merged.end()) merged.push_back(std::move(page));
  std::vector<std::string> pages = provider_task_bounded_pages(merged, kMaxRevisedPages);
  std::vector<AdaptiveSubstepPayload> substeps;
  for (const std::string& page : pages) {
    std::string prompt = co_await provider_task_revision_substep_prompt(spec, context, packets, page);
    substeps.push_back(
        wiki_substep("Revise " + without_md(trelmont::pathx::basename(page)), std::move(prompt)));
  }
  // The refresh comes last because its prompt is given the pages being revised. With nothing to
  // revise there is no refresh and the plan is empty; the longest plan is 3 + 1 = 4 steps.
  if (!pages.empty()) {
    std::string prompt = co_await provider_task_catalog_refresh_substep_prompt(spec, context, sources, pages);
    substeps.push_back(wiki_substep("Refresh wiki catalog", std::move(prompt)));
  }
  co_return substeps;
}

Task<std::vector<AdaptiveSubstepPayload>> review_plan(ProviderTaskSpec spec,
                                                      ProviderTaskWorkerContext context) {
  std::vector<std::string> sources = co_await provider_task_existing_source_pages(context.workspace_root);
  // One source page is enough for the closeout, which is a single step.
  if (!sources.empty())
    co_return std::vector<AdaptiveSubstepPayload>{
        wiki_substep("Finalize provider review", provider_task_review_substep_prompt(spec, sources))};
  co_return co_await provider_task_source_materialize_substeps(std::move(spec), std::move(context));
}

}  // namespace

Task<std::vector<AdaptiveSubstepPayload>> provider_task_precompiled_substeps(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context) {
  // Worked out before `spec` is moved into a builder. For example ` Bootstrap_Gather\n` becomes
  // `bootstrap_gather`, while a spelling with a hyphen matches no branch.
  std::string kind = lower_ascii(trim_job_text(spec.kind));
  if (kind == "bootstrap_gather") co_return co_await gather_plan(std::move(spec), std::move(context));
  if (kind == "source_materialize")
    co_return co_await provider_task_source_materialize_substeps(std::move(spec), std::move(context));
  if (kind == "knowledge_revise") co_return co_await revision_plan(std::move(spec), std::move(context));
  if (kind == "review" || kind == "review_finalize")
    co_return co_await review_plan(std::move(spec), std::move(context));
  co_return std::vector<AdaptiveSubstepPayload>{};
}

Task<std::optional<AdaptiveAnalysisEnvelope>> provider_task_precompiled_envelope(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context) {
  // Copied first, as the next statement moves `spec` away and the summary still needs the title.
  std::string title = spec.title;
  std::vector<AdaptiveSubstepPayload> plan =
      co_await provider_task_precompiled_substeps(std::move(spec), std::move(context));
  if (plan.empty()) co_return std::nullopt;
  AdaptiveAnalysisEnvelope envelope;
  envelope.verdict = "needs_subplan";
  envelope.summary = "Split provider task " + title +
                     " into bounded workspace edits derived from gathered bootstrap material.";
  envelope.suggested_substeps = std::move(plan);
  co_return envelope;
}

}  // namespace job
