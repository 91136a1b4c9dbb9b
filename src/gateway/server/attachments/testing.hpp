#pragma once
// For the starter-attachment tests: a gateway that fetches from a fake of the Feishu open API, with a job
// whose run the attachments belong to. Header-only; included by tests alone.

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "gateway/server/core/gateway.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server::testing {

// A gateway made with `options` whose channel state holds Feishu account "main" on the fake at `base_url`,
// with job "job" (a proposal whose configured workspace is `workspace`) and its run "r1" (working in
// `run_workspace` when given) in the job store.
inline platform::Task<std::shared_ptr<Gateway>> feishu_job_gateway(GatewayOptions options,
                                                                   std::string base_url,
                                                                   std::string workspace,
                                                                   std::optional<std::string> run_workspace) {
  namespace json = boost::json;
  auto gw = co_await Gateway::create(std::move(options));
  PersistedChannelState state;
  state.channel_id = "feishu";
  state.accounts.push_back(PersistedChannelAccount{
      "main", json::object{{"appId", "cli_1"}, {"appSecret", "secret"}, {"domain", base_url}}, false});
  gw->channel_state().put(state);
  job::JobDefinition definition;
  definition.id = "job";
  definition.kind = "job.proposal";
  definition.workflow_id = "wf";
  definition.config = json::object{{"workspace", workspace}};
  co_await gw->job_store().save_definition(definition);
  job::JobRun run;
  run.id = "r1";
  run.job_id = "job";
  run.trigger = job::TriggerSource::manual();
  run.workspace_dir = std::move(run_workspace);
  co_await gw->job_store().save_run(run);
  co_return gw;
}

}  // namespace gateway::server::testing
