#include "job/engine/workflow.hpp"

#include "job/store/record_reader.hpp"

namespace job {

namespace {

// A list of records, each decoded at the list's path extended by its index.
template <class T>
std::vector<T> decode_list(const boost::json::value& v, const JsonPath& path) {
  if (!v.is_array()) throw platform::json::DecodeError(std::string(platform::json::kExpectedArray), path);
  std::vector<T> out;
  out.reserve(v.get_array().size());
  JsonPath element = path;
  element.emplace_back(std::size_t{0});
  for (std::size_t i = 0; i < v.get_array().size(); ++i) {
    element.back() = i;
    out.push_back(T::from_json(v.get_array()[i], element));
  }
  return out;
}

}  // namespace

boost::json::value RetryPolicy::to_json() const {
  boost::json::object o;
  o["max_attempts"] = max_attempts;
  if (backoff_ms) o["backoff_ms"] = *backoff_ms;
  return o;
}

RetryPolicy RetryPolicy::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "RetryPolicy");
  auto max_attempts = r.get<std::int32_t>("max_attempts");
  auto backoff_ms = r.get<std::int32_t>("backoff_ms");
  r.require({"max_attempts"});
  return RetryPolicy{*max_attempts, backoff_ms};
}

boost::json::value WorkflowStepDefinition::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["kind"] = kind;
  o["config"] = config;
  if (retry_policy) o["retry_policy"] = retry_policy->to_json();
  return o;
}

WorkflowStepDefinition WorkflowStepDefinition::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "WorkflowStepDefinition");
  auto id = r.get<std::string>("id");
  auto kind = r.get<std::string>("kind");
  const boost::json::value* config = r.object().if_contains("config");
  std::optional<RetryPolicy> retry_policy;
  if (const boost::json::value* p = r.object().if_contains("retry_policy"))
    retry_policy = RetryPolicy::from_json(*p, internal::jsonx::with_key(path, "retry_policy"));
  r.require({"kind", "id", "config"});
  return WorkflowStepDefinition{std::move(*id), std::move(*kind), owned_json(*config),
                                std::move(retry_policy)};
}

boost::json::value WorkflowDefinition::to_json() const {
  boost::json::object o;
  o["id"] = id;
  o["kind"] = kind;
  boost::json::array step_values;
  step_values.reserve(steps.size());
  for (const auto& step : steps) step_values.push_back(step.to_json());
  o["steps"] = std::move(step_values);
  boost::json::array bindings;
  for (const auto& binding : output_bindings) bindings.emplace_back(binding);
  o["output_bindings"] = std::move(bindings);
  return o;
}

WorkflowDefinition WorkflowDefinition::from_json(const boost::json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "WorkflowDefinition");
  auto id = r.get<std::string>("id");
  auto kind = r.get<std::string>("kind");
  std::optional<std::vector<WorkflowStepDefinition>> steps;
  if (const boost::json::value* s = r.object().if_contains("steps"))
    steps = decode_list<WorkflowStepDefinition>(*s, internal::jsonx::with_key(path, "steps"));
  auto output_bindings = r.get<std::vector<std::string>>("output_bindings");
  r.require({"steps", "output_bindings", "kind", "id"});
  return WorkflowDefinition{std::move(*id), std::move(*kind), std::move(*steps), std::move(*output_bindings)};
}

}  // namespace job
