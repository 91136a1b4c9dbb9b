#pragma once
// Front end: the flow-adapter command. A workflow product hands over one declared work item per process;
// `execute` runs bounded agent trials in task capsules below the workspace, checks the declared output
// artifacts against their output contract, promotes the drafts into the workspace and writes a flow result.
//
// Every refusal raises a platform::Failure whose message starts with "flow_adapter FAILED: "; the top-level
// entry prints it on one line and exits 1. Draft checks never raise: they return issue lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/main/argument/argument.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"

namespace cmd::main::flow_adapter {

namespace json = platform::json;
using Issues = std::vector<std::string>;

// ---- command line ----

platform::Task<void> run(cmd::main::argument::Args args);
platform::Task<void> execute(cmd::main::argument::Args args);
platform::Task<void> attest(cmd::main::argument::Args args);
platform::Task<void> review(cmd::main::argument::Args args);

// The usage text, without a final line feed.
std::string_view usage();
// The word after the first occurrence of `name` (a name in the last position has no value).
std::optional<std::string> option(cmd::main::argument::Args args, std::string_view name);
// option, refused when absent or blank: "Tarnwick flow adapter requires <name>".
std::string required_option(cmd::main::argument::Args args, std::string_view name);
// The word after every occurrence of `name`, in order, duplicates kept.
std::vector<std::string> repeated_option(cmd::main::argument::Args args, std::string_view name);

// Raises platform::Failure("flow_adapter FAILED: " + message).
[[noreturn]] void fail(const std::string& message);

// ---- workspace references, JSON files and digests ----

// Empty, or only tabs, line feeds, carriage returns and spaces.
bool is_blank(std::string_view text);
std::string trim_blanks(std::string_view text);
// Whether a reference stays lexically below the workspace: not blank, not absolute, no empty or ".." piece
// (backslashes read as "/").
bool safe_ref(std::string_view ref);
// The reference unchanged, or "Tarnwick flow adapter <label> must be workspace-relative".
std::string require_ref(const std::string& ref, std::string_view label);
// The trimmed value when it is one safe path segment, or "Tarnwick flow adapter <label> must be a safe path
// segment".
std::string require_segment(const std::string& value, std::string_view label);
// <workspace>/<ref> after require_ref, refused with the same message when the file system leads outside the
// workspace (a symbolic link on the way).
platform::Task<std::string> workspace_path(std::string workspace, std::string ref, std::string label);
// The --workspace option as an absolute, normalised path: a relative workspace ("." or "./" or "fw") is the
// same folder as its absolute form for every part of the run (its capsules, the agent's tools).
std::string workspace_option(cmd::main::argument::Args args);

// A JSON file's parse error, with line and column (the column in UTF-16 units).
class JsonFileError : public platform::PlatformError {
 public:
  using PlatformError::PlatformError;
};
// The text of a parse error of `text` in the flow adapter's wording.
std::string parse_error_text(const json::ParseError& error, std::string_view text);
// Parses one JSON document (nesting limit 1024); raises JsonFileError.
json::value parse_json(std::string_view text);
// Reads the file as UTF-8 and parses it; raises the file-system, decoding or parse error.
platform::Task<json::value> read_json(std::string path);
// The two-space form with "/" unescaped and one final line feed.
std::string json_file_text(const json::value& value);
// Creates the parent directories, then writes json_file_text with mode 0644 (a final link is not followed).
platform::Task<void> write_json(std::string path, json::value value);

// The members of an object, or "Tarnwick <label> must be a JSON object".
const json::object& object(const json::value& value, std::string_view label);
// A non-blank string member as stored, or "Tarnwick flow request requires <key>".
std::string string_field(const json::object& members, std::string_view key);
// <workspace>/.ostrane/products/tarnwick/flow/<run_id>/<attempt_id>, both ids trimmed safe segments.
std::string flow_attempt_root(const std::string& workspace, const std::string& run_id,
                              const std::string& attempt_id);
// Makes the folder <workspace>/.ostrane/products/tarnwick/<below...> (`below`: one component each) and what
// is missing above it, walking them as a project's own folders (trelmont::fsx::open_own_product_folder): from
// `.ostrane` on no link is followed and a folder of another user is refused, "<path> is left alone:
// <reason>"; under the user's home, the home's rules.
platform::Task<void> walk_product_folder(std::string workspace, std::vector<std::string> below);

char hex_digit(unsigned value);
std::string sha256_hex(std::string_view bytes);
// "sha256:" + sha256_hex over the lines "<ref>|sha256:<hex of the file's bytes>" joined by line feeds.
platform::Task<std::string> artifact_digest(std::string workspace, std::vector<std::string> refs);

// ---- contract policy ----

std::optional<json::object> contract_policy(const json::object& request);
// The non-blank string elements of an array member, as stored.
std::vector<std::string> request_string_array(const json::object& members, std::string_view key);
bool request_bool_field(const json::object& members, std::string_view key);
bool uses_legacy_contract_policy(const json::object& request);
bool request_allows_public_web(const json::value& request);
// At most one issue; empty when this program may serve the request.
Issues request_responsibility_issues(const json::value& request);

// ---- prompt ----

std::string contract_guidance(const json::value& request);
std::string execution_prompt(const json::value& request, const std::vector<std::string>& outputs, int trial,
                             const Issues& issues);

// ---- trial runner ----

// One agent turn in `capsule` with the restricted tool set (and the web tools when `web`), logging to
// `log_path`; returns the provenance records of its web_search and web_fetch calls.
platform::Task<std::vector<json::value>> execute_agent(std::string capsule, std::string model,
                                                       std::string prompt, std::string log_path, bool web);

// ---- the execute driver ----

struct ExecuteInputs {
  json::value request;
  std::string workspace;
  std::string result_ref;
  std::string model;
  std::vector<std::string> outputs;
  int max_trials = 3;
};
platform::Task<void> execute_request(ExecuteInputs inputs);

// ---- draft checks ----

bool non_empty_field(const json::object& members, std::string_view key);
std::vector<std::string> has_fields(const json::object& members, const std::vector<std::string>& keys);
Issues draft_quality_issues(const json::value& request, const json::value& draft);
Issues declared_tool_provenance_issues(const json::object& request, const json::object& draft);
Issues web_provenance_issues(const json::object& draft);
Issues tarnwick_software_issues(const json::object& draft);
Issues vellmar_round_issues(const json::object& draft);
Issues kelvod_design_issues(const json::object& draft);
Issues pagrel_audit_issues(const json::object& request, const json::object& draft);

// ---- the helper expression language ----

// Exact JSON equality: numbers by value, strings by text, arrays element by element in order, objects by
// members whatever their order; values of different kinds are never equal.
bool json_equal(const json::value& a, const json::value& b);
// The elements of an array member as non-blank strings, or "Tarnwick helper DSL requires [string ]<key>".
std::vector<std::string> dsl_string_array(const json::object& members, std::string_view key);
// The value bound to `name`, or "Tarnwick helper input is missing: <name>".
const json::value& dsl_value(const json::object& inputs, std::string_view name);
// The number, or "Tarnwick helper DSL requires numeric <name>".
double dsl_number(const json::value& value, std::string_view name);
// Applies the function's operation to its two inputs bound in `inputs`.
json::value evaluate_helper_function(const json::object& function, const json::object& inputs);
// Type-checks the functions, runs the positive and then the negative cases and returns the attested software
// result; raises at the first problem.
json::value validate_helper_software_with_criteria(const json::object& draft, const json::value& criteria);

// ---- acceptance review ----

// The breaches of the acceptance-review receipt contract for this packet, in rule order.
Issues review_receipt_issues(const json::value& packet, const json::value& receipt);
// The instructions of one reviewer trial (1 to 3) with the previous trial's issues and the packet.
std::string review_prompt(const json::value& packet, int trial, const Issues& previous);

}  // namespace cmd::main::flow_adapter
