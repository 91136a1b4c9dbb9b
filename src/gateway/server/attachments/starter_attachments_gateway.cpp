// The gateway's side of starter attachments: the per-thread memory of chat attachments, the download of a
// Feishu message resource with the account the run input names, and the materialisation of a run's
// attachments into its workspace and artifacts.
#include <boost/json.hpp>
#include <functional>

#include "gateway/server/attachments/starter_attachment_artifacts.hpp"
#include "gateway/server/attachments/starter_attachments.hpp"
#include "gateway/server/core/gateway.hpp"
#include "job/engine/run_workspace.hpp"
#include "job/proposal/intake.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/text/utf.hpp"

namespace gateway::server {

namespace {

// The gateway's fetch, held weakly so a fetcher kept somewhere cannot keep the gateway alive.
platform::Task<StarterAttachmentFetch> fetch_through(std::weak_ptr<Gateway> self,
                                                     job::E2EStarterAttachment attachment,
                                                     std::optional<boost::json::value> input,
                                                     StarterAttachmentDestination destination) {
  // The shared pointer lives in this coroutine's frame, so the gateway stays alive until the
  // awaited fetch ends. A gateway already gone gives a failure text instead of a dangling call.
  std::shared_ptr<Gateway> gateway = self.lock();
  if (!gateway) co_return std::string("The gateway has stopped");
  co_return co_await gateway->job_runs().fetch_starter_attachment(std::move(attachment), std::move(input),
                                                                  std::move(destination));
}

}  // namespace

void ChatHttp::remember_thread_attachments(const std::string& channel_id, const std::string& account_id,
                                           const channel::Message& message) {
  thread_attachments_.remember(channel_id, account_id, message);
}

// Reads the memory without changing it; the asking message's own files are merged in after the
// remembered ones.
std::vector<job::E2EStarterAttachment> ChatHttp::thread_starter_attachments(
    const std::string& channel_id, const std::string& account_id, const channel::Message& message) const {
  return thread_attachments_.starter_attachments(channel_id, account_id, message);
}

platform::Task<StarterAttachmentFetch> JobRuns::fetch_starter_attachment(
    job::E2EStarterAttachment attachment, std::optional<boost::json::value> input,
    StarterAttachmentDestination destination) {
  // Each check here returns its failure as text rather than throwing, and that text becomes the
  // note of an unresolved entry, so one bad attachment does not stop the others. The source check
  // comes first: an https URL is refused before the run input is read.
  std::optional<std::string> type = feishu_resource_type_for_attachment(attachment);
  if (!type)
    co_return "Unsupported starter attachment source for " + attachment.filename.value_or(attachment.id) +
        ": " + attachment.url;
  // The message that carried the file; the run's own message for attachments recorded without one.
  std::optional<std::string> message_id = attachment.message_id;
  // A resource is addressed by message and file key together, so a file from an earlier message
  // must keep its own message id. A blank id counts as absent.
  if (!message_id || platform::utf::is_blank(*message_id))
    message_id = intake_string_field(input, "message_id");
  if (!message_id) co_return "Missing message_id for Feishu starter attachment " + attachment.id;
  std::optional<std::string> channel_id = intake_string_field(input, "channel_id");
  if (!channel_id) co_return "Missing channel_id for starter attachment " + attachment.id;
  std::optional<std::string> account_id = intake_string_field(input, "account_id");
  if (!account_id) co_return "Missing account_id for starter attachment " + attachment.id;
  // The account is looked up at fetch time by channel and account together.
  std::optional<boost::json::value> config =
      feishu_account_config_json(gateway_.channel_state(), *channel_id, *account_id);
  if (!config) co_return "No runtime Feishu account config found for " + *channel_id + "/" + *account_id;
  // The moves wait until here because the failure texts above still read the attachment and the
  // ids.
  co_return co_await fetch_feishu_starter_attachment(std::move(*config), std::move(*message_id),
                                                     std::move(attachment.id), std::move(*type),
                                                     std::move(destination), starter_attachment_settings_);
}

platform::Task<std::optional<boost::json::value>> JobRuns::materialize_starter_attachments_for_run(
    std::string run_id, std::optional<boost::json::value> input) {
  job::SystemStore& store = gateway_.job_store();
  std::optional<job::JobRun> run = store.get_run(run_id);
  // A run or definition the store does not hold ends the work with the input unchanged, before any
  // workspace is prepared.
  if (!run) co_return input;
  std::optional<job::JobDefinition> definition = store.get_definition(run->job_id);
  if (!definition) co_return input;
  // The run is moved from here, so the code below uses the prepared copy and run_id.
  job::JobRun prepared = co_await job::prepare_run_workspace(store, *definition, std::move(*run));
  std::string workspace = prepared.workspace_dir ? *prepared.workspace_dir : gateway_.cwd();
  // The fetcher binds a weak pointer, and fetch_through takes it by value, so each fetch has its
  // own copy in its coroutine frame.
  StarterAttachmentFetcher fetcher = std::bind_front(&fetch_through, gateway_.weak_from_this());
  std::optional<boost::json::value> materialized =
      co_await materialize_starter_attachments_for_workspace(workspace, std::move(input), std::move(fetcher));
  // Runs last because it works from the materialised entries and the files they name in this same
  // workspace.
  co_return co_await persist_starter_attachment_artifacts(store, definition->id, run_id, workspace,
                                                          std::move(materialized));
}

}  // namespace gateway::server
