#include "gateway/client/payloads.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

// The payloads' JSON forms: members in write order; the missing order where it is not the table's.
namespace internal::jsonx {

namespace gc = gateway::client;

template <>
struct RecordForm<gc::JobsListPayload> {
  static constexpr std::string_view name = "JobsListPayload";
  static constexpr auto fields = std::tuple{field("jobs", &gc::JobsListPayload::jobs)};
};

template <>
struct RecordForm<gc::JobPayload> {
  static constexpr std::string_view name = "JobPayload";
  static constexpr auto fields = std::tuple{field("job", &gc::JobPayload::job)};
};

template <>
struct RecordForm<gc::JobMutationPayload> {
  using R = gc::JobMutationPayload;
  static constexpr std::string_view name = "JobMutationPayload";
  static constexpr auto fields =
      std::tuple{field("status", &R::status), field("job", &R::job), field("run", &R::run)};
};

template <>
struct RecordForm<gc::JobRunsPayload> {
  static constexpr std::string_view name = "JobRunsPayload";
  static constexpr auto fields = std::tuple{field("runs", &gc::JobRunsPayload::runs)};
};

template <>
struct RecordForm<gc::JobRunDetails> {
  using R = gc::JobRunDetails;
  static constexpr std::string_view name = "JobRunDetails";
  static constexpr auto fields =
      std::tuple{field("run", &R::run), field("steps", &R::steps), field("artifacts", &R::artifacts)};
  static constexpr std::array<std::string_view, 3> missing_order{"steps", "run", "artifacts"};
};

template <>
struct RecordForm<gc::RunInfo> {
  using R = gc::RunInfo;
  static constexpr std::string_view name = "RunInfo";
  static constexpr auto fields = std::tuple{field("run_id", &R::run_id),
                                            field("session_key", &R::session_key),
                                            field("status", &R::status),
                                            field("created_at", &R::created_at),
                                            field("completed_at", &R::completed_at),
                                            field("result", &R::result),
                                            field("error", &R::error)};
  static constexpr std::array<std::string_view, 4> missing_order{"status", "session_key", "run_id",
                                                                 "created_at"};
};

template <>
struct RecordForm<gc::RunsListPayload> {
  static constexpr std::string_view name = "RunsListPayload";
  static constexpr auto fields = std::tuple{field("runs", &gc::RunsListPayload::runs)};
};

template <>
struct RecordForm<gc::ChannelsListPayload> {
  static constexpr std::string_view name = "ChannelsListPayload";
  static constexpr auto fields = std::tuple{field("channels", &gc::ChannelsListPayload::channels)};
};

template <>
struct RecordForm<gc::ChannelMutationPayload> {
  using R = gc::ChannelMutationPayload;
  static constexpr std::string_view name = "ChannelMutationPayload";
  static constexpr auto fields = std::tuple{field("status", &R::status), field("channel_id", &R::channel_id),
                                            field("account_id", &R::account_id)};
};

}  // namespace internal::jsonx

namespace gateway::client {

JSONX_RECORD_CODECS(JobsListPayload, JobPayload, JobMutationPayload, JobRunsPayload, JobRunDetails, RunInfo,
                    RunsListPayload, ChannelsListPayload, ChannelMutationPayload)

}  // namespace gateway::client
