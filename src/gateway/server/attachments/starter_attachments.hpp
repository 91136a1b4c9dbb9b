#pragma once
// Starter attachments of job runs: the per-thread memory of the files chat messages brought, the run input
// keys that name the attachments of a run, and the materialisation that downloads each attachment into the
// run workspace's "starter_attachments" directory, extracts its text and writes the JSON and Markdown
// manifests.
//
// A workspace is a project's checkout, which may carry `.ostrane` or any folder below it as a link to
// anywhere: the directory is walked as a project's own folders are (trelmont::fsx::open_product_folder) and
// every file is made beneath the descriptor of the walked folder, never by its path.

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel/message.hpp"
#include "internal/attachment_ingestion/attachments.hpp"
#include "internal/pdf_ocr/pdf_ocr.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/fsx/private_folder.hpp"

namespace job {
struct E2EStarterAttachment;
}

namespace gateway::server {

class ChannelStateStore;

// Bounds of the attachment downloads and of the per-thread memory.
struct StarterAttachmentSettings {
  // A download whose body grows past this is refused while it is read (the attachment stays unresolved).
  std::size_t max_bytes = std::size_t{50} << 20;
  std::int64_t connect_timeout_ms = 30000;
  // Longest wait for the server's next bytes.
  std::int64_t read_timeout_ms = 60000;
  // Remembered attachments per thread and threads remembered; the oldest go first.
  std::size_t max_per_thread = 20;
  std::size_t max_threads = 1000;
};

// channel:account:chat:thread, or channel:account:chat:chat without a thread id that is not blank.
std::string thread_attachment_key(const std::string& channel_id, const std::string& account_id,
                                  const channel::Message& message);
// Each attachment with `message_id` as the message that carried it (when given and not blank).
std::vector<job::E2EStarterAttachment> starter_attachments_from_channel(
    const std::vector<channel::Attachment>& attachments, const std::string& message_id = {});
// The attachment id as it appears in artifact ids (each one path component): slashes, backslashes and
// control characters become "_". A file key is the platform's and may hold anything.
std::string attachment_artifact_name(std::string_view id);
// The first occurrence of each identity (the id when not blank, else the url), in first-seen order.
std::vector<job::E2EStarterAttachment> merge_starter_attachments(
    const std::vector<job::E2EStarterAttachment>& first,
    const std::vector<job::E2EStarterAttachment>& second);

// The attachments remembered per chat thread, in memory only. Each thread keeps its newest `max_per_thread`
// files; past `max_threads` threads the one updated longest ago is forgotten.
class ThreadAttachmentTable {
 public:
  explicit ThreadAttachmentTable(std::size_t max_per_thread = 20, std::size_t max_threads = 1000);
  ~ThreadAttachmentTable();
  ThreadAttachmentTable(const ThreadAttachmentTable&) = delete;
  ThreadAttachmentTable& operator=(const ThreadAttachmentTable&) = delete;

  // Merges the message's attachments, each with the id of the message, into its thread's entry; a message
  // without attachments changes nothing.
  void remember(const std::string& channel_id, const std::string& account_id,
                const channel::Message& message);
  // The thread's remembered attachments merged with the message's own; the table is not changed.
  std::vector<job::E2EStarterAttachment> starter_attachments(const std::string& channel_id,
                                                             const std::string& account_id,
                                                             const channel::Message& message) const;
  std::vector<job::E2EStarterAttachment> entry(const std::string& key) const;
  std::size_t thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- run input ----

// The member `key` of an object input as trimmed text; absent when not a string or blank.
std::optional<std::string> intake_string_field(const std::optional<boost::json::value>& input,
                                               std::string_view key);
// "file", "image", "audio" or "video" by the url's "feishu://<type>/" prefix.
std::optional<std::string> feishu_resource_type_for_attachment(const job::E2EStarterAttachment& attachment);
// "starter_attachments" of an object input; empty when missing or when any element does not decode.
std::vector<job::E2EStarterAttachment> starter_attachments_from_input(
    const std::optional<boost::json::value>& input);
// "materialized_starter_attachments" of an object input; empty when missing or when any element does not
// decode.
std::vector<internal::attachment_ingestion::MaterializedStarterAttachment>
materialized_starter_attachments_from_input(const std::optional<boost::json::value>& input);
// The input's members with "materialized_starter_attachments" and the two manifest paths set (a member
// already there keeps its place).
boost::json::value merge_materialized_starter_attachments_into_input(
    const std::optional<boost::json::value>& input, const std::string& workspace_root,
    const std::vector<internal::attachment_ingestion::MaterializedStarterAttachment>& entries);

// ---- materialisation ----

// The download of one attachment: its bytes, or (`saved`) the bytes already written to the destination the
// fetcher was given, so a large file is never held whole.
struct FetchedStarterAttachment {
  std::string bytes;
  std::optional<std::string> content_type;
  bool saved = false;
};
// The download of one attachment, or the reason it could not be had.
using StarterAttachmentFetch = std::variant<FetchedStarterAttachment, std::string>;
// Where a fetcher saves an attachment itself: the entry `name` (one component) of the walked
// starter-attachment folder, made beneath its descriptor; `path` is how records and messages name it.
struct StarterAttachmentDestination {
  trelmont::fsx::PrivateFolder folder;
  std::string name;
  std::string path;
};

// The starter-attachment folder of `workspace_root` (ai::starter_attachment_dir), walked as a project's own
// folders (trelmont::fsx::open_product_folder: no link followed from `.ostrane` on, another user's folder
// refused with RefusedEntry), made where missing with `create`.
platform::Task<trelmont::fsx::PrivateFolder> open_starter_attachment_folder(std::string workspace_root,
                                                                            bool create);
// The bytes of the regular file `name` of the folder (not a link), at most `max_bytes` of them; `shown` names
// it in errors.
platform::Task<std::string> read_starter_attachment_entry(trelmont::fsx::PrivateFolder folder,
                                                          std::string name, std::uint64_t max_bytes,
                                                          std::string shown);
// Replaces the entry `name` of the folder with `bytes`: a temporary made beneath its descriptor, renamed over
// the name, so a link there is replaced, never followed. `shown` names it in errors.
platform::Task<void> save_starter_attachment_entry(trelmont::fsx::PrivateFolder folder, std::string name,
                                                   std::string bytes, std::string shown);

using StarterAttachmentFetcher = std::function<platform::Task<StarterAttachmentFetch>(
    job::E2EStarterAttachment attachment, std::optional<boost::json::value> input,
    StarterAttachmentDestination destination)>;

// Fetches the input's starter attachments not yet recorded in it into the starter-attachment directory of
// `workspace_root`, extracts text from text and PDF files, writes both manifests and returns the input with
// the entries merged in (unchanged when it names no attachments). A directory that cannot be made or is
// refused (a link or another user's folder on its way) fails each new attachment as a failed write does,
// with the reason, and nothing is fetched or written. Raises what the fetcher or the PDF extraction raises.
platform::Task<std::optional<boost::json::value>> materialize_starter_attachments_for_workspace(
    std::string workspace_root, std::optional<boost::json::value> input, StarterAttachmentFetcher fetcher,
    internal::pdf_ocr::Runner pdf_runner = internal::pdf_ocr::run_process);

// The persisted configuration JSON of a "feishu" channel account, if there is one.
std::optional<boost::json::value> feishu_account_config_json(const ChannelStateStore& store,
                                                             const std::string& channel_id,
                                                             const std::string& account_id);
// A message resource of a Feishu account (its configuration JSON) through the open API, streamed into a
// temporary of the destination's folder that is renamed over its name once complete (no link followed
// there), with the settings' time-outs; a body past `max_bytes` is refused while it is read and the
// temporary removed. The failures as notes.
platform::Task<StarterAttachmentFetch> fetch_feishu_starter_attachment(
    boost::json::value account_config, std::string message_id, std::string file_key,
    std::string resource_type, StarterAttachmentDestination destination, StarterAttachmentSettings settings);

}  // namespace gateway::server
