#pragma once
// The model an analysis executor asks the model loader for: the request's own selector, else the primary
// model configured in the product configuration file (`agents.defaults.model.primary` of tarnwick.json in
// the product directory of the cwd's suite, then of the home's), else none (the loader's default).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/analysis/request.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace job {

// The trimmed selector; none when blank or exactly "default".
std::optional<std::string> requested_model_name_or_none(std::string_view selector);
// The configuration file of the workspace root's suite, then (with a home) that of the home's suite.
std::vector<std::string> tarnwick_config_path_candidates(const std::string& workspace_root,
                                                         const std::optional<std::string>& home);
// Hands each candidate that reads and parses as JSON, in order, to `take` until it answers true; an
// unreadable or unparsable candidate is passed over. Never fails but for a cancellation.
platform::Task<void> visit_tarnwick_configs(std::string workspace_root, std::optional<std::string> home,
                                            std::function<bool(const boost::json::value&)> take);
// agents.defaults.model.primary trimmed; none when a level is missing, of another type, or blank.
std::optional<std::string> configured_primary_model_from_json(const boost::json::value& config);
// The first candidate file that reads, parses and names a primary model. Never fails.
platform::Task<std::optional<std::string>> configured_primary_model(std::string workspace_root,
                                                                    std::optional<std::string> home);
// The request's selector, else the configured primary model, else none. Never fails.
platform::Task<std::optional<std::string>> resolved_model_name(AnalysisRequest request);

}  // namespace job
