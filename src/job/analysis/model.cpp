/*
 * Decides which model name an analysis asks for. A usable selector in the request wins without
 * touching the disk; otherwise the configuration files are visited in order, workspace before
 * home, until one names a primary model. Finding nothing is a normal result, passed on as none.
 */
#include "job/analysis/model.hpp"

#include "job/metadata.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/project_folder.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/ostrane/layout.hpp"

namespace job {

namespace {

namespace json = boost::json;

// For the workspace root "/s/books/b1" in suite "/s" this gives
// "/s/.ostrane/products/tarnwick/tarnwick.json".
std::string config_path(const std::string& root) {
  return trelmont::ostrane::product_artifact(trelmont::ostrane::suite_root_for_workspace_root(root),
                                             "tarnwick", "tarnwick.json");
}

}  // namespace

std::optional<std::string> requested_model_name_or_none(std::string_view selector) {
  const std::string_view trimmed = trim_job_text(selector);
  // The comparison is exact, so "Default" counts as a model name.
  if (trimmed.empty() || trimmed == "default") return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> tarnwick_config_path_candidates(const std::string& workspace_root,
                                                         const std::optional<std::string>& home) {
  std::vector<std::string> out{config_path(workspace_root)};
  if (home) out.push_back(config_path(*home));
  return out;
}

std::optional<std::string> configured_primary_model_from_json(const json::value& config) {
  const json::value* at = &config;
  // Descends one level per key. With "model":"p/m" the loop ends on a string, which has no
  // "primary" to read, so the result is none.
  for (std::string_view key : {"agents", "defaults", "model"}) {
    const json::object* o = at->if_object();
    if (!o) return std::nullopt;
    at = o->if_contains(key);
    if (!at) return std::nullopt;
  }
  std::optional<std::string> primary = metadata_string(*at, "primary");
  if (!primary) return std::nullopt;
  const std::string_view trimmed = trim_job_text(*primary);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

platform::Task<void> visit_tarnwick_configs(std::string workspace_root, std::optional<std::string> home,
                                            std::function<bool(const json::value&)> take) {
  for (const std::string& path : tarnwick_config_path_candidates(workspace_root, home)) {
    std::optional<json::value> parsed;
    // Reading and parsing share one guarded task: if it did not fail, parsed is set and may be
    // dereferenced below.
    if (co_await platform::failure_of([&]() -> platform::Task<void> {
          std::string text =
              co_await trelmont::fsx::read_product_file(path, trelmont::fsx::bounds::kSettingsFileBytes);
          parsed = platform::json::parse_settings(text);
        }))
      continue;  // unreadable or not JSON: the next candidate decides
    if (take(*parsed)) co_return;
  }
}

platform::Task<std::optional<std::string>> configured_primary_model(std::string workspace_root,
                                                                    std::optional<std::string> home) {
  std::optional<std::string> model;
  // Returning false for a file without a primary model sends the visit on to the next candidate.
  // Capturing model by reference works because the visit is awaited here.
  co_await visit_tarnwick_configs(std::move(workspace_root), std::move(home), [&](const json::value& config) {
    model = configured_primary_model_from_json(config);
    return model.has_value();
  });
  co_return model;
}

platform::Task<std::optional<std::string>> resolved_model_name(AnalysisRequest request) {
  if (std::optional<std::string> own = requested_model_name_or_none(request.model)) co_return own;
  co_return co_await configured_primary_model(request.cwd, request.home);
}

}  // namespace job
