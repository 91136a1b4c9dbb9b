#pragma once
// tarnwick.json, the product configuration: where it is looked for (the working directory's suite first,
// then the home's), its template, the JSON helpers that read and edit it, and its one writer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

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

// A tarnwick.json that exists but cannot be used: its path and what is wrong, in a person's words ("not
// valid JSON: Invalid character '}' at line 3, column 1", "not readable: Permission denied").
struct ConfigFault {
  std::string path;
  std::string text;
};

// The text of a ConfigFault for `text`, the file's contents, which `error` refused: the parser's message
// with its line and column (for an early end, where the input ends).
std::string config_parse_fault(const platform::json::ParseError& error, std::string_view text);

// Says on standard error that the tarnwick.json of `fault` cannot be used, once per file and process,
// whichever reader meets it first: "tarnwick.json: <path> is <text>; its settings are not used until it
// is fixed".
void report_config_fault(const ConfigFault& fault);

// Reads the tarnwick.json at `path`: its value; none when there is no such file. A file that exists but
// cannot be read or parsed gives none as well, and is reported (report_config_fault) and set in `fault`
// when one is given.
platform::Task<std::optional<Json>> read_config_file(std::string path,
                                                     std::optional<ConfigFault>* fault = nullptr);

struct LoadedConfig {
  std::string path;           // the file found, else the home's configuration path
  std::optional<Json> value;  // the parsed file, when one held valid JSON
  // The candidates looked at that exist but could not be used, in lookup order.
  std::vector<ConfigFault> faults;
};
// The first candidate that exists, reads and parses; the others looked at on the way that exist are
// reported (report_config_fault) and listed in `faults`.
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

// Writes the configuration through an atomic replace, the file 0600 and its directory 0700: a new file as
// 2-space JSON, an existing one in its own layout (one that holds its JSON on one line on one line, a final
// line feed kept). A file kept as the user's own link is written where the link leads, the link kept. A file
// at `path` that cannot be used (not valid JSON, left alone, a link that leads nowhere, no regular file) is
// never replaced: its fault is said once (report_file_fault) and a Failure is raised that does not name it
// again, so hand-written settings cannot be lost to a typo.
platform::Task<void> write_config(std::string path, Json config);

}  // namespace onboarding
