#pragma once
// The precompiled child plan of a wiki or book task of a fixed kind, derived afresh from what the book
// workspace holds on every call instead of asking the model how to split the task:
//   bootstrap_gather            research substeps, else at most two gather lanes of two source hints
//   source_materialize          materialisation substeps
//   knowledge_revise            materialisation while no source page exists; else up to three page revisions
//                               (pages the packets name, else pages derived from the sources, then uncited
//                               synthesis surfaces) and one catalog refresh
//   review, review_finalize     the review closeout once a source page exists; else materialisation
// The kind is matched trimmed and lower-cased; any other kind gets the empty plan. A non-empty plan is
// wrapped as a needs-subplan verdict.

#include <optional>
#include <vector>

#include "job/provider_task/records.hpp"
#include "job/subplan/verdict.hpp"
#include "platform/loop/async.hpp"

namespace job {

// None when the plan is empty.
platform::Task<std::optional<AdaptiveAnalysisEnvelope>> provider_task_precompiled_envelope(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context);
platform::Task<std::vector<AdaptiveSubstepPayload>> provider_task_precompiled_substeps(
    ProviderTaskSpec spec, ProviderTaskWorkerContext context);

}  // namespace job
