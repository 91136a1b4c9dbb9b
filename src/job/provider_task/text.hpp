#pragma once
// Small JSON and text helpers of provider tasks: the first JSON object in free text, a provider's or a
// model's output read as JSON, typed members of a loose JSON object, Markdown bullets, the summary of a plan
// written as JSON, canonical task titles and the task id a result carries. None of them raises.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "job/provider_task/records.hpp"
#include "platform/json/value.hpp"

namespace job {

// The first JSON object of `text`: the whole trimmed text when it begins with "{" (no balance check),
// otherwise the text from the first "{" to the brace that closes it, braces inside JSON strings not
// counted. None for a blank text or when that brace never comes. One pass over the text.
std::optional<std::string> extract_first_json_object(std::string_view text);

// The trimmed text's first JSON object (the whole trimmed text when there is none) parsed with the nesting
// limit 1024. Failures: "Provider task <label> returned empty stdout" and "Provider task <label> returned
// invalid JSON: <parse error>".
std::variant<boost::json::value, std::string> parse_provider_task_payload(std::string_view text,
                                                                          std::string_view label);

// The parsed first JSON object of the trimmed text, or none when there is none or it does not parse.
std::optional<boost::json::value> provider_task_embedded_json(std::string_view text);

// A string member, trimmed; none when the value is not an object, the member is absent, not a string or
// blank.
std::optional<std::string> provider_task_json_string_field(const boost::json::value& v, std::string_view key);
// The trimmed, non-blank string elements of an array member, in order; empty otherwise.
std::vector<std::string> provider_task_json_string_array_field(const boost::json::value& v,
                                                               std::string_view key);
// JSON true or false only.
std::optional<bool> provider_task_json_bool_field(const boost::json::value& v, std::string_view key);

// A provider metadata list: the trimmed, non-blank strings of the array under `key`; empty otherwise.
std::vector<std::string> provider_metadata_string_array(const boost::json::value& metadata,
                                                        std::string_view key);

// "- <item>" lines joined by "\n"; "- none" for no items.
std::string join_bullets(const std::vector<std::string>& items);

// "Completed provider task using plan steps: <up to three titles>." from the "plan" list, else the
// "steps" list (titles from "title", else "step"); none when neither yields a title.
std::optional<std::string> plan_summary_from_json(const boost::json::value& v);

// The canonical title of a known task kind (trimmed, lower-cased): review, review_finalize,
// knowledge_revise, bootstrap_gather, source_materialize.
std::optional<std::string> provider_task_canonical_title(std::string_view kind);

// The task id a result names: the trimmed id when it has at most 80 UTF-16 units, else "provider-",
// the file segment of the kind's canonical title (or the kind), "-" and the hash text of the trimmed id.
std::string provider_task_result_task_id(const ProviderTaskSpec& spec);

// The decimal absolute value of string_hash (job/paths.hpp), without a sign.
std::string hash_text(std::string_view text);

}  // namespace job
