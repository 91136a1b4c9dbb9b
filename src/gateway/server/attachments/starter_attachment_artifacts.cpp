/*
 * Turns the attachments a run has already saved in its workspace into stored artifacts, and
 * records their ids in the run's input. The attachment list comes out of the input. The workspace
 * folder is opened once, and every text and manifest is read beneath that one handle, while a
 * single writer stamps all artifacts with the same run, job and time. The order matters: the texts
 * yield the summaries, the summaries yield the digest, and the merge into the input comes last
 * because it needs the collected entries and the digest's id, path and excerpt. An attachment
 * without readable text still gets an entry.
 */
#include "gateway/server/attachments/starter_attachment_artifacts.hpp"

#include <boost/json.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "gateway/server/attachments/starter_attachments.hpp"
#include "internal/attachment_ingestion/attachments.hpp"
#include "job/store/artifact_store.hpp"
#include "job/store/store.hpp"
#include "job/time.hpp"
#include "platform/error.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace gateway::server {

namespace json = boost::json;
namespace ai = internal::attachment_ingestion;

// An absent value becomes an explicit JSON null, so the key is present in every entry and metadata
// object built with this helper.
json::value materialized_starter_attachment_string_field(const std::optional<std::string>& value) {
  if (value) return json::string(*value);
  return nullptr;
}

// Works on a copy, so the caller's input is untouched. An input that is absent or not an object
// counts as empty: the result is then an object holding just the keys set here.
json::value merge_starter_attachment_artifacts_into_input(
    const std::optional<json::value>& input, json::value artifacts,
    const std::optional<std::string>& digest_artifact_id, const std::optional<std::string>& digest_path,
    const std::optional<std::string>& digest_excerpt) {
  json::object out;
  if (input && input->is_object()) out = input->as_object();
  out["starter_attachment_artifacts"] = std::move(artifacts);
  if (digest_artifact_id) out["starter_attachment_digest_artifact_id"] = *digest_artifact_id;
  if (digest_path) out["starter_attachment_digest_path"] = *digest_path;
  if (digest_excerpt) out["starter_attachment_digest_excerpt"] = *digest_excerpt;
  return out;
}

namespace {

// What all artifacts of one call share. The time is taken once when the writer is built, so the
// texts, summaries, manifests and digest of a run carry the same creation time.
struct Writer {
  job::ArtifactStore artifacts;
  std::string job_id;
  std::string run_id;
  job::JobTime created_at;

  // Stores one new version and gives the id the store chose.
  platform::Task<std::string> write(std::string type, std::string id, std::string logical_key,
                                    std::string content_type, std::optional<std::string> file_name,
                                    std::string content, json::value metadata,
                                    std::vector<std::string> scope) {
    // The run and job ids are copied, not moved, because the same writer serves the next artifact;
    // the parameters belong to this call and are moved. The initialisers are positional, so their
    // order must follow the fields of the request type.
    job::ArtifactWriteRequest request{run_id,
                                      job_id,
                                      std::move(type),
                                      std::move(logical_key),
                                      std::move(content_type),
                                      std::move(file_name),
                                      std::move(metadata),
                                      std::move(scope),
                                      std::move(content),
                                      true};
    job::ArtifactRecord record = co_await artifacts.write_bytes(
        job::ArtifactBytesWriteRequest::from_text(std::move(request)), std::move(id), created_at);
    // Callers list this returned id in the input, not the one they asked for.
    co_return record.id;
  }
};

// The starter-attachment folder of the workspace, walked as the materialisation walked it; none when it is
// missing or refused, since then it holds nothing the materialisation wrote. Other failures raise.
platform::Task<std::optional<trelmont::fsx::PrivateFolder>> attachment_folder(std::string workspace_root) {
  try {
    co_return co_await open_starter_attachment_folder(std::move(workspace_root), false);
  } catch (const trelmont::fsx::RefusedEntry&) {
    co_return std::nullopt;
  } catch (const platform::OsError& e) {
    // Only a missing folder counts as "nothing there"; any other system error is passed on and
    // ends the whole call.
    if (e.code() != ENOENT) throw;
  }
  co_return std::nullopt;
}

// The text of `path`, an entry of the starter-attachment folder `dir` (the extracted text of an attachment,
// a manifest), read beneath the folder's descriptor without following a link, within an attachment's
// bound; none when it is missing, lies elsewhere, or is refused (said in one warning line: no regular
// file, larger than the bound, another user's).
platform::Task<std::optional<std::string>> read_folder_entry(
    std::optional<trelmont::fsx::PrivateFolder> folder, std::string dir, std::string path) {
  // The path comes from the run's input, so it has to name a direct entry of the folder. With dir
  // "/w/att", "/w/att/a.txt" passes, while "/w/att/sub/a.txt" and "/w/other/a.txt" give none
  // without touching the disk. Past this check just the base name is used for the read.
  if (!folder || trelmont::pathx::dirname(path) != dir) co_return std::nullopt;
  constexpr std::uint64_t kBound = trelmont::fsx::bounds::kAttachmentBytes;
  try {
    co_return co_await read_starter_attachment_entry(*folder, std::string(trelmont::pathx::basename(path)),
                                                     kBound, path);
  } catch (const trelmont::fsx::RefusedEntry& e) {
    trelmont::fsx::bounds::warn_if_refused(path, e);
  } catch (const platform::OsError& e) {
    // Two kinds of system error are swallowed: a missing file, and one that the bounds helper
    // counts as a refusal. Everything else is rethrown, so a real read failure is not mistaken for
    // an attachment without text.
    if (e.code() != ENOENT && !trelmont::fsx::bounds::refusal_reason(e)) throw;
    trelmont::fsx::bounds::warn_if_refused(path, e);
  }
  co_return std::nullopt;
}

// Replaces the digest `path` (an entry of the folder) beneath the folder's descriptor.
platform::Task<void> save_digest(std::optional<trelmont::fsx::PrivateFolder> folder, std::string path,
                                 std::string text) {
  // Without a folder there is no descriptor to write beneath, so this fails like an open of a
  // missing file; the caller drops that failure along with any other from the save.
  if (!folder) throw platform::OsError(ENOENT, "open", path);
  co_await save_starter_attachment_entry(*folder, std::string(trelmont::pathx::basename(path)),
                                         std::move(text), path);
}

json::object attachment_metadata(const ai::MaterializedStarterAttachment& a) {
  return json::object{
      {"attachment_id", a.id},
      {"filename", materialized_starter_attachment_string_field(a.filename)},
      {"saved_path", materialized_starter_attachment_string_field(a.saved_path)},
      {"extracted_text_path", materialized_starter_attachment_string_field(a.extracted_text_path)}};
}

}  // namespace

// The store is a reference: callers await the call in the statement that makes it, with the store alive
// (docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
platform::Task<std::optional<json::value>> persist_starter_attachment_artifacts(
    job::SystemStore& store, std::string job_id, std::string run_id, std::string workspace_root,
    std::optional<json::value> input) {
  std::vector<ai::MaterializedStarterAttachment> items = materialized_starter_attachments_from_input(input);
  if (items.empty()) co_return input;
  Writer writer{job::ArtifactStore(store), job_id, run_id, job::job_time_from_epoch_ms(job::epoch_ms_now())};
  // For run "r1" the prefix is "artifact-r1-starter-", which makes the digest's requested id
  // "artifact-r1-starter-digest".
  const std::string prefix = "artifact-" + run_id + "-starter-";
  json::array entries;
  // Pairs of attachment id and summary text, filled only for attachments whose text could be read;
  // they feed the digest.
  std::vector<std::pair<std::string, std::optional<std::string>>> summaries;

  // The extracted texts, the manifests and the digest are entries of the starter-attachment folder, reached
  // beneath its walked descriptor: a link a project carries on the way leads no read or write elsewhere.
  const std::string dir = ai::starter_attachment_dir(workspace_root);
  const std::optional<trelmont::fsx::PrivateFolder> folder = co_await attachment_folder(workspace_root);
  for (const ai::MaterializedStarterAttachment& a : items) {
    // Stays empty when the text is absent or unreadable, and the entry then lists no artifacts;
    // otherwise it holds the text's id followed by the summary's.
    json::array ids;
    // The artifact ids carry the attachment id as one path component, whatever the platform's key holds.
    const std::string name = attachment_artifact_name(a.id);
    std::optional<std::string> read;
    if (a.extracted_text_path) read = co_await read_folder_entry(folder, dir, *a.extracted_text_path);
    if (read) {
      std::string text = std::move(*read);
      std::string text_name =
          a.filename ? attachment_artifact_name(ai::sanitized_attachment_name(*a.filename)) + ".md"
                     : std::string("starter_attachment.md");
      // The text is passed as a copy because the summary below is made from it. The logical key
      // and scope carry the attachment id as it is, while the artifact id uses the name derived
      // from it.
      ids.emplace_back(co_await writer.write(
          "starter_attachment.text", prefix + name + "-text", "starter-attachment:" + a.id + ":text",
          "text/markdown", text_name, text, attachment_metadata(a), {"starter_attachment", a.id}));
      std::string summary = ai::starter_attachment_summary_markdown(a, text);
      std::string summary_name =
          attachment_artifact_name(ai::starter_attachment_summary_file_name(a.filename));
      ids.emplace_back(co_await writer.write("starter_attachment.summary", prefix + name + "-summary",
                                             "starter-attachment:" + a.id + ":summary", "text/markdown",
                                             summary_name, summary, attachment_metadata(a),
                                             {"starter_attachment", a.id, "summary"}));
      // Moved only now, since the write above needed its own copy.
      summaries.emplace_back(a.id, std::move(summary));
    }
    entries.push_back(json::object{
        {"id", a.id},
        {"filename", materialized_starter_attachment_string_field(a.filename)},
        {"status", a.status},
        {"saved_path", materialized_starter_attachment_string_field(a.saved_path)},
        {"extracted_text_path", materialized_starter_attachment_string_field(a.extracted_text_path)},
        {"artifact_ids", std::move(ids)}});
  }

  // `kind` goes into the stored artifact's metadata and `entry_kind` into the entry in the run's
  // input, so the two differ: "json" against "manifest_json".
  struct Manifest {
    std::string path, kind, entry_kind, id_suffix, logical_key, content_type, file_name;
  };
  const std::vector<Manifest> manifests = {
      {ai::starter_attachment_manifest_json_path(workspace_root), "json", "manifest_json", "manifest-json",
       "starter-attachment:manifest:json", "application/json", "starter_attachment_manifest.json"},
      {ai::starter_attachment_manifest_markdown_path(workspace_root), "markdown", "manifest_markdown",
       "manifest-markdown", "starter-attachment:manifest:markdown", "text/markdown",
       "starter_attachment_manifest.md"},
  };
  for (const Manifest& m : manifests) {
    std::optional<std::string> text = co_await read_folder_entry(folder, dir, m.path);
    // A manifest that cannot be read gets neither artifact nor entry. One attachment with both
    // manifests present therefore gives three entries, and with neither just one.
    if (!text) continue;
    std::string id = co_await writer.write("starter_attachment.manifest", prefix + m.id_suffix, m.logical_key,
                                           m.content_type, m.file_name, std::move(*text),
                                           json::object{{"kind", m.kind}, {"path", m.path}},
                                           {"starter_attachment", "manifest"});
    entries.push_back(json::object{{"kind", m.entry_kind}, {"path", m.path}, {"artifact_id", std::move(id)}});
  }

  std::optional<std::string> digest_id;
  std::optional<std::string> digest_path;
  std::optional<std::string> excerpt;
  // With no summary there is no digest, and the three values stay absent, so the merge leaves any
  // digest keys already in the input alone.
  if (!summaries.empty()) {
    std::string digest = ai::starter_attachment_digest_markdown(items, summaries);
    digest_path = ai::starter_attachment_digest_path(workspace_root);
    (void)co_await platform::failure_of(save_digest(folder, *digest_path, digest));
    // Stored from the text in memory, not read back from the file, so the artifact and its id
    // exist even when saving the file failed. The count covers all attachments, including those
    // without a summary.
    digest_id = co_await writer.write(
        "starter_attachment.digest", prefix + "digest", "starter-attachment:digest", "text/markdown",
        "starter_attachment_digest.md", digest,
        json::object{{"attachment_count", static_cast<std::int64_t>(items.size())}, {"path", *digest_path}},
        {"starter_attachment", "digest"});
    excerpt = ai::starter_attachment_digest_excerpt(digest, 2000);
  }
  // The input is still intact here: it was only read for the attachment list, and the merge copies
  // it.
  co_return merge_starter_attachment_artifacts_into_input(input, std::move(entries), digest_id, digest_path,
                                                          excerpt);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

}  // namespace gateway::server
