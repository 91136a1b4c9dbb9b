#include "job/engine/workflow.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The workflow records' JSON forms, members in write order; `missing_order` is the order in which a missing
// required member is reported.
namespace internal::jsonx {

template <>
struct RecordForm<job::RetryPolicy> {
  using R = job::RetryPolicy;
  static constexpr std::string_view name = "RetryPolicy";
  static constexpr auto fields =
      std::tuple{field("max_attempts", &R::max_attempts), field("backoff_ms", &R::backoff_ms)};
};

template <>
struct RecordForm<job::WorkflowStepDefinition> {
  using R = job::WorkflowStepDefinition;
  static constexpr std::string_view name = "WorkflowStepDefinition";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("kind", &R::kind),
      field("config", &R::config),  // a present null is kept as a present value
      field("retry_policy", &R::retry_policy),
  };
  static constexpr std::array<std::string_view, 3> missing_order{"kind", "id", "config"};
};

template <>
struct RecordForm<job::WorkflowDefinition> {
  using R = job::WorkflowDefinition;
  static constexpr std::string_view name = "WorkflowDefinition";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("kind", &R::kind),
      field("steps", &R::steps),
      field("output_bindings", &R::output_bindings),
  };
  static constexpr std::array<std::string_view, 4> missing_order{"steps", "output_bindings", "kind", "id"};
};

}  // namespace internal::jsonx

namespace job {

JSONX_RECORD_CODECS(RetryPolicy, WorkflowStepDefinition, WorkflowDefinition)

}  // namespace job
