#pragma once
// The starter attachments a run saved, stored as artifacts of the run: per attachment its extracted text and
// a summary, the JSON and Markdown manifests and one digest; the run input extended with their ids.

#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "platform/loop/async.hpp"

namespace job {
class SystemStore;
}

namespace gateway::server {

// The text as a JSON string, or null.
boost::json::value materialized_starter_attachment_string_field(const std::optional<std::string>& value);

// The input's members with "starter_attachment_artifacts" and, when given, the three digest keys set (a
// member already there keeps its place; an absent digest value leaves the input's member as it is).
boost::json::value merge_starter_attachment_artifacts_into_input(
    const std::optional<boost::json::value>& input, boost::json::value artifacts,
    const std::optional<std::string>& digest_artifact_id, const std::optional<std::string>& digest_path,
    const std::optional<std::string>& digest_excerpt);

// Writes the artifacts of the input's materialised attachments and returns the extended input (unchanged
// when there are none). The manifests are read and the digest file written beneath the walked
// starter-attachment folder (a manifest there that is missing or refused is left out). Raises the failure of
// a file read or an artifact write; a failed write of the digest file is dropped. The caller awaits it with
// the store alive. NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<std::optional<boost::json::value>> persist_starter_attachment_artifacts(
    job::SystemStore& store, std::string job_id, std::string run_id, std::string workspace_root,
    std::optional<boost::json::value> input);

}  // namespace gateway::server
