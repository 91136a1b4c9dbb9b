#pragma once
// The gateway's RPC client: one request frame per call to POST /v1/rpc of a running gateway, the reply read
// as a response frame whatever its HTTP status, and its payload decoded into a record. Operations give
// their result or a failure text; only transport failures are raised.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "channel/records.hpp"
#include "gateway/client/payloads.hpp"
#include "gateway/protocol/frames.hpp"
#include "job/chat/answers.hpp"
#include "job/store/records.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "trelmont/uuid/generator.hpp"

namespace platform::http {
class Client;
}

namespace gateway::client {

// How long a call waits for the gateway's whole answer (connecting, sending, the reply read) before it
// gives up with NoAnswer: a gateway that holds its port but never answers must not hold the caller.
// health and connect are answered at once.
inline constexpr std::int64_t kHealthAnswerWaitMs = 5000;
// A listing or a lookup of stored records.
inline constexpr std::int64_t kLookupAnswerWaitMs = 10000;
// A change the gateway makes and stores first (a job created, run or cancelled, a channel configured,
// started or stopped, an agent request accepted).
inline constexpr std::int64_t kChangeAnswerWaitMs = 30000;
// A grounded question over job artifacts: a retrieval and a model's answer.
inline constexpr std::int64_t kAskAnswerWaitMs = 60000;
// agent.wait: beyond the wait the caller asked the gateway for.
inline constexpr std::int64_t kAgentWaitMarginMs = 10000;

// Raised when the gateway at `base_url` did not answer within the call's wait.
class NoAnswer : public platform::Error {
 public:
  NoAnswer(std::string base_url, std::int64_t wait_ms) : base_url_(std::move(base_url)), wait_ms_(wait_ms) {}
  // "the gateway at <url> did not answer within <n> s"
  std::string text() const override;

 private:
  std::string base_url_;
  std::int64_t wait_ms_;
};

// Raised when nothing listens at the gateway's address `base_url`: the connection was refused, so no gateway
// runs there.
class NothingAnswers : public platform::Error {
 public:
  explicit NothingAnswers(std::string base_url) : base_url_(std::move(base_url)) {}
  // "nothing answers at the gateway's address <url> (connection refused)"
  std::string text() const override;

 private:
  std::string base_url_;
};

template <class T>
using Outcome = std::variant<T, std::string>;

// The payload of an ok reply decoded with T::from_json (or kept as JSON), else the failure text: the
// error's message, the unknown-error text, the missing-payload text, or the parse-failure text, ": " and
// the decoding error's text.
template <class T>
Outcome<T> decode_ok_payload(const Outcome<protocol::ResponseFrame>& outcome, std::string_view unknown_error,
                             std::string_view missing_payload, std::string_view parse_failure = {}) {
  if (const auto* failure = std::get_if<std::string>(&outcome)) return *failure;
  const auto& frame = std::get<protocol::ResponseFrame>(outcome);
  if (frame.ok) {
    if (!frame.payload) return std::string(missing_payload);
    if constexpr (std::is_same_v<T, protocol::Json>) {
      return *frame.payload;
    } else {
      try {
        return T::from_json(*frame.payload, {});
      } catch (const platform::json::DecodeError& e) {
        return std::string(parse_failure) + ": " + e.decode_text();
      }
    }
  }
  if (frame.error) return frame.error->message;
  return std::string(unknown_error);
}

class Client {
 public:
  // Raises platform::UrlError for a URL other than scheme://host[:port][/] (http or https), and a
  // platform::Failure when a token would go over plain http to a host that is not loopback.
  Client(std::string base_url, std::optional<std::string> token,
         std::shared_ptr<trelmont::uuid::Source> uuid_source = nullptr);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // A new version-4 request id.
  std::string next_id();
  // Sends one request frame and reads its reply, all within `answer_wait_ms`; raises NoAnswer past it.
  platform::Task<Outcome<protocol::ResponseFrame>> send_rpc(protocol::RequestFrame frame,
                                                            std::int64_t answer_wait_ms);
  platform::Task<Outcome<protocol::HelloOk>> connect();
  // Asks the gateway to wait up to `timeout_ms` for the run; waits that long and kAgentWaitMarginMs more.
  platform::Task<Outcome<protocol::Json>> wait_agent(std::string run_id, std::int32_t timeout_ms);

  // One request each; the reply's payload decoded into the method's record.
  platform::Task<Outcome<protocol::HealthPayload>> health();
  platform::Task<Outcome<protocol::AgentAcceptedPayload>> agent(std::string message,
                                                                std::optional<std::string> session_key,
                                                                std::optional<std::string> cwd,
                                                                std::optional<std::string> model,
                                                                std::optional<std::string> run_id);
  platform::Task<Outcome<RunsListPayload>> list_runs();
  platform::Task<Outcome<RunInfo>> get_run(std::string run_id);
  platform::Task<Outcome<JobsListPayload>> list_jobs();
  platform::Task<Outcome<JobPayload>> get_job(std::string job_id);
  platform::Task<Outcome<JobMutationPayload>> create_job(job::JobDefinition definition);
  platform::Task<Outcome<JobMutationPayload>> update_job(job::JobDefinition definition);
  platform::Task<Outcome<JobMutationPayload>> run_job(std::string job_id);
  platform::Task<Outcome<JobMutationPayload>> cancel_job(std::string job_id);
  platform::Task<Outcome<JobMutationPayload>> force_cancel_job(std::string job_id);
  platform::Task<Outcome<JobRunsPayload>> list_job_runs();
  platform::Task<Outcome<JobRunDetails>> get_job_run(std::string run_id);
  platform::Task<Outcome<job::ChatAnswer>> ask_job(job::JobAskParams params);
  platform::Task<Outcome<ChannelsListPayload>> list_channels();
  platform::Task<Outcome<channel::ChannelDock>> get_channel(std::string channel_id);
  platform::Task<Outcome<ChannelMutationPayload>> configure_channel(std::string channel_id,
                                                                    channel::ChannelConfig config);
  platform::Task<Outcome<ChannelMutationPayload>> start_channel(std::string channel_id,
                                                                std::string account_id,
                                                                protocol::Json config);
  platform::Task<Outcome<ChannelMutationPayload>> stop_channel(std::string channel_id,
                                                               std::string account_id);

  const std::string& base_url() const { return base_url_; }
  bool connected() const { return connected_; }

 private:
  std::string base_url_;
  std::optional<std::string> token_;
  std::unique_ptr<platform::http::Client> http_;
  trelmont::uuid::Generator uuids_;
  bool connected_ = false;
};

// Reads a reply body as a response frame carrying `id`; the failure texts of a body that is not one.
Outcome<protocol::ResponseFrame> read_response(std::string_view body, const std::string& id);

}  // namespace gateway::client
