#include "job/engine/workflow.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The workflow records' JSON forms, members in write order; `missing_order` is the order in which a missing
// required member is reported.
namespace internal::jsonx {

JSONX_RECORD_FORM(job::RetryPolicy, field("max_attempts", &R::max_attempts),
                  field("backoff_ms", &R::backoff_ms));

JSONX_RECORD_FORM(job::WorkflowStepDefinition, field("id", &R::id), field("kind", &R::kind),
                  field("config", &R::config),  // a present null is kept as a present value
                  field("retry_policy", &R::retry_policy));
JSONX_MISSING_ORDER(job::WorkflowStepDefinition, "kind", "id", "config");

JSONX_RECORD_FORM(job::WorkflowDefinition, field("id", &R::id), field("kind", &R::kind),
                  field("steps", &R::steps), field("output_bindings", &R::output_bindings));
JSONX_MISSING_ORDER(job::WorkflowDefinition, "steps", "output_bindings", "kind", "id");

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(RetryPolicy, WorkflowStepDefinition, WorkflowDefinition)

}  // namespace job
