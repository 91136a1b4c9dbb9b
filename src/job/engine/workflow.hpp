#pragma once
// Workflow definitions: the ordered steps a job runs, each naming the kind of handler that executes it, a
// free-form configuration handed to that handler unchanged, and an optional retry policy. Retry policies are
// also carried by job definitions (the run manager's retries of failed runs). Workflows live in the job
// store's definitions file beside the job definitions; a job definition names its workflow by
// `workflow_id`.
//
// JSON forms (keys in declaration order):
//   {"id":..,"kind":..,"steps":[..],"output_bindings":[..]}            all four always written
//   {"id":..,"kind":..,"config":<any>,"retry_policy":{..}}             retry_policy only when present
//   {"max_attempts":N,"backoff_ms":N}                                  backoff_ms only when present
// Decoding follows job/record_reader.hpp. Missing-key order: workflow steps, output_bindings, kind, id; step
// kind, id, config; policy max_attempts. Present null in `retry_policy` or `backoff_ms` fails by type. No
// range rule applies to the policy's numbers and step ids need not be unique.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.hpp"
#include "platform/json/value.hpp"

namespace job {

using JsonPath = internal::jsonx::Path;

struct RetryPolicy {
  std::int32_t max_attempts = 1;
  std::optional<std::int32_t> backoff_ms;  // absent counts as 0

  boost::json::value to_json() const;
  static RetryPolicy from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

struct WorkflowStepDefinition {
  std::string id;
  std::string kind;           // the step handler's registration key, e.g. "job.analysis", "job.delegate"
  boost::json::value config;  // passed to the handler as decoded (null stays null)
  std::optional<RetryPolicy> retry_policy;  // absent: one attempt without delay

  boost::json::value to_json() const;
  static WorkflowStepDefinition from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const WorkflowStepDefinition&, const WorkflowStepDefinition&) = default;
};

struct WorkflowDefinition {
  std::string id;
  std::string kind;  // "job.proposal" or "job.controller" for compiled proposals
  std::vector<WorkflowStepDefinition> steps;
  std::vector<std::string> output_bindings;  // step ids

  boost::json::value to_json() const;
  static WorkflowDefinition from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;
};

}  // namespace job
