// The artifacts that job runs stored, over HTTP (/v1/artifacts) and RPC (artifacts.*): the listing and one
// artifact with its content. The HTTP get also serves a run's report and result files under the synthetic
// ids "synthetic:<run id>:report" and "synthetic:<run id>:result", which have no stored record.

#include <boost/json.hpp>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "job/store/artifact_store.hpp"
#include "job/store/store.hpp"
#include "platform/json/value.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

ErrorShape artifact_not_found(std::string_view id) {
  return ErrorShape::make("artifact_not_found", "Artifact not found: " + std::string(id));
}

// A run output file behind a synthetic id.
struct SyntheticOutput {
  std::string artifact_type;
  std::string logical_key;
  std::string path;
  std::string content_type;
};

std::optional<SyntheticOutput> synthetic_output(const job::SystemStore& store, std::string_view id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (auto colon = id.find(':'); colon != std::string_view::npos; colon = id.find(':', start)) {
    parts.push_back(id.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(id.substr(start));
  if (parts.size() != 3 || parts[0] != "synthetic") return std::nullopt;
  auto run = store.get_run(parts[1]);
  if (!run || !run->workspace_dir) return std::nullopt;
  std::string dir = *run->workspace_dir;
  if (!dir.ends_with('/')) dir += '/';
  if (parts[2] == "report")
    return SyntheticOutput{"job.run.report", "final_report", dir + "report.md", "text/markdown"};
  if (parts[2] == "result")
    return SyntheticOutput{"job.run.result", "final_result", dir + "result.json", "application/json"};
  return std::nullopt;
}

// The stored content as the get reply writes it: null, or the text in a one-element array.
Json optional_content(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::array{boost::json::string(*text)};
}

boost::json::object artifacts_payload(const std::vector<job::ArtifactRecord>& records) {
  boost::json::array out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(record.to_json());
  return boost::json::object{{"artifacts", std::move(out)}};
}

}  // namespace

platform::Task<void> DataHttp::handle_list_artifacts(ResponseWriter& writer) {
  job::ArtifactStore artifacts(gateway_.job_store());
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  co_await writer.write(
      platform::json::write(artifacts_payload(artifacts.list(std::nullopt, gateway_.now_ms()))));
}

platform::Task<void> DataHttp::handle_get_artifact(std::string id, ResponseWriter& writer) {
  job::ArtifactStore artifacts(gateway_.job_store());
  if (auto record = artifacts.get(id)) {
    // Every not-found case is decided before the status line; a failing read after it ends the answer.
    writer.header.set("Content-Type", "application/json");
    writer.write_header(200, "OK");
    auto text = co_await artifacts.read_text(record->id);
    boost::json::object body{{"artifact", record->to_json()}, {"content", optional_content(text)}};
    co_await writer.write(platform::json::write(body));
    co_return;
  }
  auto output = synthetic_output(gateway_.job_store(), id);
  // Whatever is there is answered: a file that is no regular one or is past an artifact's bound shows no
  // content (and is said in the log).
  if (!output || !co_await trelmont::fsx::exists(output->path)) {
    const auto error = artifact_not_found(id);
    throw http_error(404, "NotFound", error.code, error.message);
  }
  writer.header.set("Content-Type", "application/json");
  writer.write_header(200, "OK");
  auto text =
      co_await trelmont::fsx::bounds::read_optional_file(output->path, trelmont::fsx::bounds::kArtifactBytes);
  if (text) text = trelmont::fsx::as_text(std::move(*text));
  boost::json::object artifact{{"id", id},
                               {"artifact_type", output->artifact_type},
                               {"logical_key", output->logical_key},
                               {"path", output->path},
                               {"content_type", output->content_type}};
  Json content = nullptr;  // a file refused for its kind or size shows no content
  if (text) content = boost::json::string(*text);
  boost::json::object body{{"artifact", std::move(artifact)}, {"content", std::move(content)}};
  co_await writer.write(platform::json::write(body));
}

ResponseFrame DataHttp::handle_artifacts_list_method(const RequestFrame& frame) const {
  job::ArtifactQuery query;
  if (frame.params) {
    try {
      query = job::ArtifactQuery::from_json(*frame.params);
    } catch (const platform::json::DecodeError&) {
      query = {};
    }
  }
  job::ArtifactStore artifacts(gateway_.job_store());
  return ResponseFrame::success(frame.id, artifacts_payload(artifacts.list(query, gateway_.now_ms())));
}

platform::Task<ResponseFrame> DataHttp::handle_artifacts_get_method(const RequestFrame& frame) {
  auto id = rpc_required_string_param(frame, "artifact_id", "Artifact lookup");
  if (const auto* error = std::get_if<ErrorShape>(&id)) co_return refuse(frame, error->code, error->message);
  job::ArtifactStore artifacts(gateway_.job_store());
  auto record = artifacts.get(std::get<std::string>(id));
  if (!record) co_return ResponseFrame::failure(frame.id, artifact_not_found(std::get<std::string>(id)));
  auto text = co_await artifacts.read_text(record->id);
  co_return ResponseFrame::success(
      frame.id, boost::json::object{{"artifact", record->to_json()}, {"content", optional_content(text)}});
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
