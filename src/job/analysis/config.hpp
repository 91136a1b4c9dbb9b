#pragma once
// The settings of a "job.analysis" workflow step: the step configuration with its nested artifact settings
// and execution policy. Built with designated initialisers (every field but `prompt` has its default),
// written with `to_json` (every required key always, absent optional values left out) and read back with
// the strict `from_json`: required keys, exact JSON types, the first wrong type failing at once at its JSON
// pointer, then a missing required key ("Missing field <key>", the key that sorts last reported first).
// The records validate nothing else: any prompt, number or metadata value is kept as given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job/store/record_reader.hpp"
#include "platform/json/value.hpp"

namespace job {

struct AnalysisPolicy {
  std::optional<std::int32_t> timeout_ms{};        // bound of the whole execution
  std::optional<std::int32_t> max_total_tokens{};  // token budget of the execution
  bool skip_if_artifact_exists = false;

  boost::json::value to_json() const;
  static AnalysisPolicy from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const AnalysisPolicy&, const AnalysisPolicy&) = default;
};

struct AnalysisArtifactConfig {
  std::string report_artifact_type = "analysis.report";
  std::string result_artifact_type = "analysis.result";
  std::optional<std::string> logical_key{};
  std::optional<std::string> report_file_name{};
  std::optional<std::string> result_file_name{};
  std::vector<std::string> scope{};
  bool append_only = true;

  boost::json::value to_json() const;
  static AnalysisArtifactConfig from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const AnalysisArtifactConfig&, const AnalysisArtifactConfig&) = default;
};

struct AnalysisStepConfig {
  std::string prompt{};
  std::optional<std::string> model{};
  std::optional<std::string> cwd{};
  std::optional<std::string> home{};
  std::optional<std::string> workspace{};
  std::optional<std::string> execution_mode{};
  std::optional<std::string> execution_target{};
  std::optional<std::string> system_prompt{};
  std::vector<std::string> preferred_skills{};
  bool enable_tools = true;
  bool web_search = false;
  AnalysisPolicy policy{};
  AnalysisArtifactConfig artifacts{};
  boost::json::value metadata = boost::json::object();

  boost::json::value to_json() const;
  static AnalysisStepConfig from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const AnalysisStepConfig&, const AnalysisStepConfig&) = default;
};

// The prefix of the step error for a configuration that does not decode; the decoder's text follows.
inline constexpr std::string_view kInvalidAnalysisStepConfig = "Invalid analysis step config: ";

}  // namespace job
