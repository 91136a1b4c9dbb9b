#include "job/analysis/config.hpp"

namespace job {

namespace {

namespace json = boost::json;

void put_optional(json::object& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

void put_optional(json::object& out, std::string_view key, const std::optional<std::int32_t>& value) {
  if (value) out[key] = *value;
}

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

json::value AnalysisPolicy::to_json() const {
  json::object out;
  put_optional(out, "timeout_ms", timeout_ms);
  put_optional(out, "max_total_tokens", max_total_tokens);
  out["skip_if_artifact_exists"] = skip_if_artifact_exists;
  return out;
}

AnalysisPolicy AnalysisPolicy::from_json(const json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "AnalysisPolicy");
  auto timeout = r.get<std::int32_t>("timeout_ms");
  auto budget = r.get<std::int32_t>("max_total_tokens");
  auto skip = r.get<bool>("skip_if_artifact_exists");
  r.require({"skip_if_artifact_exists"});
  return AnalysisPolicy{.timeout_ms = timeout, .max_total_tokens = budget, .skip_if_artifact_exists = *skip};
}

json::value AnalysisArtifactConfig::to_json() const {
  json::object out;
  out["report_artifact_type"] = report_artifact_type;
  out["result_artifact_type"] = result_artifact_type;
  put_optional(out, "logical_key", logical_key);
  put_optional(out, "report_file_name", report_file_name);
  put_optional(out, "result_file_name", result_file_name);
  out["scope"] = string_array(scope);
  out["append_only"] = append_only;
  return out;
}

AnalysisArtifactConfig AnalysisArtifactConfig::from_json(const json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "AnalysisArtifactConfig");
  auto report_type = r.get<std::string>("report_artifact_type");
  auto result_type = r.get<std::string>("result_artifact_type");
  auto logical_key = r.get<std::string>("logical_key");
  auto report_file = r.get<std::string>("report_file_name");
  auto result_file = r.get<std::string>("result_file_name");
  auto scope = r.get<std::vector<std::string>>("scope");
  auto append_only = r.get<bool>("append_only");
  // The missing key that sorts last is the one reported.
  r.require({"scope", "result_artifact_type", "report_artifact_type", "append_only"});
  return AnalysisArtifactConfig{.report_artifact_type = std::move(*report_type),
                                .result_artifact_type = std::move(*result_type),
                                .logical_key = std::move(logical_key),
                                .report_file_name = std::move(report_file),
                                .result_file_name = std::move(result_file),
                                .scope = std::move(*scope),
                                .append_only = *append_only};
}

json::value AnalysisStepConfig::to_json() const {
  json::object out;
  out["prompt"] = prompt;
  put_optional(out, "model", model);
  put_optional(out, "cwd", cwd);
  put_optional(out, "home", home);
  put_optional(out, "workspace", workspace);
  put_optional(out, "execution_mode", execution_mode);
  put_optional(out, "execution_target", execution_target);
  put_optional(out, "system_prompt", system_prompt);
  out["preferred_skills"] = string_array(preferred_skills);
  out["enable_tools"] = enable_tools;
  out["web_search"] = web_search;
  out["policy"] = policy.to_json();
  out["artifacts"] = artifacts.to_json();
  out["metadata"] = metadata;
  return out;
}

AnalysisStepConfig AnalysisStepConfig::from_json(const json::value& v, const JsonPath& path) {
  RecordReader r(v, path, "AnalysisStepConfig");
  auto prompt = r.get<std::string>("prompt");
  auto model = r.get<std::string>("model");
  auto cwd = r.get<std::string>("cwd");
  auto home = r.get<std::string>("home");
  auto workspace = r.get<std::string>("workspace");
  auto execution_mode = r.get<std::string>("execution_mode");
  auto execution_target = r.get<std::string>("execution_target");
  auto system_prompt = r.get<std::string>("system_prompt");
  auto skills = r.get<std::vector<std::string>>("preferred_skills");
  auto enable_tools = r.get<bool>("enable_tools");
  auto web_search = r.get<bool>("web_search");
  auto policy = r.get<AnalysisPolicy>("policy");
  auto artifacts = r.get<AnalysisArtifactConfig>("artifacts");
  auto metadata = r.get<json::value>("metadata");
  // The missing key that sorts last is the one reported.
  r.require({"web_search", "prompt", "preferred_skills", "policy", "metadata", "enable_tools", "artifacts"});
  return AnalysisStepConfig{.prompt = std::move(*prompt),
                            .model = std::move(model),
                            .cwd = std::move(cwd),
                            .home = std::move(home),
                            .workspace = std::move(workspace),
                            .execution_mode = std::move(execution_mode),
                            .execution_target = std::move(execution_target),
                            .system_prompt = std::move(system_prompt),
                            .preferred_skills = std::move(*skills),
                            .enable_tools = *enable_tools,
                            .web_search = *web_search,
                            .policy = *policy,
                            .artifacts = std::move(*artifacts),
                            .metadata = owned_json(*metadata)};
}

}  // namespace job
