#pragma once
// tarnwick.json, the product configuration: where it is looked for (the working directory's suite first,
// then the home's), its template, the JSON helpers that read and edit it, and its one writer.

#include <optional>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"

namespace onboarding {

using Json = platform::json::value;

// The template, members in their fixed order, with a new gateway token.
Json default_config(const std::string& workspace_dir, const std::string& cwd);
// The same template with the agents' working directory left out when `cwd` is none, and `gateway_token` as
// the gateway's token.
Json default_config(const std::string& workspace_dir, const std::optional<std::string>& cwd,
                    const std::string& gateway_token);
// The configuration path of cwd's suite, then home's when the two texts differ.
std::vector<std::string> config_candidates(const std::string& home, const std::string& cwd);
std::string preferred_config_path(const std::string& dir);

struct LoadedConfig {
  std::string path;           // the file found, else the home's configuration path
  std::optional<Json> value;  // the parsed file, when one held valid JSON
};
// The first candidate that exists, reads and parses; silently passes over the others.
platform::Task<LoadedConfig> load_config(std::string home, std::string cwd);

// 24 bytes of the operating system's random source in standard base64 (32 characters).
std::string generate_gateway_token();

// A copy of `root` with `value` at the key path (missing or non-object intermediates become objects; an
// existing member keeps its place, a new one is appended).
Json json_set_path(const Json& root, const std::vector<std::string>& path, const Json& value);
platform::json::object json_object_copy(const Json& value);
// The member as text trimmed of spaces, tabs, carriage returns and line feeds; none when absent, not a
// string or blank.
std::optional<std::string> json_string_field(const Json& value, const std::string& key);
std::optional<bool> json_bool_field(const Json& value, const std::string& key);
// The template's keys first (in its order, merged recursively), then the existing object's own keys; the
// existing value wins wherever both have one, and a non-object is kept as it is.
Json merge_missing(const Json& existing, const Json& templ);
// Dotted key paths of `existing` that the template does not define, at the shallowest such depth.
std::vector<std::string> collect_preserved_keys(const Json& existing, const Json& templ,
                                                const std::string& prefix);
std::string trim(const std::string& text);

// Writes the configuration as 2-space JSON through an atomic replace, the file 0600 and its directory 0700.
// A file at `path` that exists but does not hold valid JSON is never replaced: that raises a Failure naming
// the file, so hand-written settings cannot be lost to a typo.
platform::Task<void> write_config(std::string path, Json config);

}  // namespace onboarding
