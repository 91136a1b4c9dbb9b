#include "gateway/client/payloads.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The payloads' JSON forms: members in write order; the missing order where it is not the table's.
namespace internal::jsonx {

namespace gc = gateway::client;

JSONX_RECORD_FORM(gc::JobsListPayload, field("jobs", &gc::JobsListPayload::jobs));

JSONX_RECORD_FORM(gc::JobPayload, field("job", &gc::JobPayload::job));

JSONX_RECORD_FORM(gc::JobMutationPayload, field("status", &R::status), field("job", &R::job),
                  field("run", &R::run));

JSONX_RECORD_FORM(gc::JobRunsPayload, field("runs", &gc::JobRunsPayload::runs));

JSONX_RECORD_FORM(gc::JobRunDetails, field("run", &R::run), field("steps", &R::steps),
                  field("artifacts", &R::artifacts));
JSONX_MISSING_ORDER(gc::JobRunDetails, "steps", "run", "artifacts");

JSONX_RECORD_FORM(gc::RunInfo, field("run_id", &R::run_id), field("session_key", &R::session_key),
                  field("status", &R::status), field("created_at", &R::created_at),
                  field("completed_at", &R::completed_at), field("result", &R::result),
                  field("error", &R::error));
JSONX_MISSING_ORDER(gc::RunInfo, "status", "session_key", "run_id", "created_at");

JSONX_RECORD_FORM(gc::RunsListPayload, field("runs", &gc::RunsListPayload::runs));

JSONX_RECORD_FORM(gc::ChannelsListPayload, field("channels", &gc::ChannelsListPayload::channels));

JSONX_RECORD_FORM(gc::ChannelMutationPayload, field("status", &R::status),
                  field("channel_id", &R::channel_id), field("account_id", &R::account_id));

}  // namespace internal::jsonx

namespace gateway::client {

JSONX_RECORD_CODECS(JobsListPayload, JobPayload, JobMutationPayload, JobRunsPayload, JobRunDetails, RunInfo,
                    RunsListPayload, ChannelsListPayload, ChannelMutationPayload)

}  // namespace gateway::client
