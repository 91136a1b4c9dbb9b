// The client's operations: one request frame per gateway method, each with its own failure texts.
#include <boost/json.hpp>
#include <utility>

#include "gateway/client/client.hpp"

namespace gateway::client {

namespace {

// Filled by position at each call below. The three texts share one type, so two of them swapped
// would still compile and show up as a wrong message. They are views, kept while the call is
// suspended, so they must point at string literals or other text that outlives the call.
struct Texts {
  std::string_view unknown_error, missing_payload, parse_failure;
  // How long the call waits for the answer.
  std::int64_t answer_wait_ms;
};

// Builds a params object of string members. A value moved into the list is still copied once here,
// because the elements of an initializer list are const. emplace keeps the first value of a
// repeated key. Members that are not strings are added by the caller afterwards, as
// configure_channel does with config.
boost::json::object members(std::initializer_list<std::pair<std::string_view, std::string>> items) {
  boost::json::object o;
  for (const auto& [key, value] : items) o.emplace(key, value);
  return o;
}

}  // namespace

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
template <class T>
static platform::Task<Outcome<T>> call(Client& client, std::string method, protocol::Json params,
                                       Texts texts) {
  // Each call draws a fresh request id, so a repeated operation is a new request to the gateway.
  // get_job("j1") sends the method jobs.get with {"job_id":"j1"} and waits 10000 ms. The client is
  // held by reference across this suspension, so it must be neither destroyed nor moved until the
  // task ends. NoAnswer, NothingAnswers and other transport errors pass through to the caller as
  // exceptions.
  auto outcome = co_await client.send_rpc(
      protocol::RequestFrame{client.next_id(), std::move(method), std::move(params)}, texts.answer_wait_ms);
  // A parse failure is joined to the decoder's own text, as in "Failed to parse job payload: ...",
  // while the other two texts are returned as they stand.
  co_return decode_ok_payload<T>(outcome, texts.unknown_error, texts.missing_payload, texts.parse_failure);
}
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

platform::Task<Outcome<protocol::HealthPayload>> Client::health() {
  // nullptr makes params a JSON null, not an empty object; the listings below do the same.
  co_return co_await call<protocol::HealthPayload>(
      *this, "health", nullptr,
      {"Health check failed with unknown error", "Missing health response payload",
       "Failed to parse health response", kHealthAnswerWaitMs});
}

// Success means the request was accepted: the 30 s wait covers that reply, not the agent's run,
// whose end is waited for with wait_agent. run_id is a parameter of the agent request and is
// separate from the frame's id, which call draws itself.
platform::Task<Outcome<protocol::AgentAcceptedPayload>> Client::agent(std::string message,
                                                                      std::optional<std::string> session_key,
                                                                      std::optional<std::string> cwd,
                                                                      std::optional<std::string> model,
                                                                      std::optional<std::string> run_id) {
  protocol::AgentParams params;
  params.message = std::move(message);
  params.session_key = std::move(session_key);
  params.cwd = std::move(cwd);
  params.model = std::move(model);
  params.run_id = std::move(run_id);
  co_return co_await call<protocol::AgentAcceptedPayload>(
      *this, "agent", params.to_json(),
      {"Agent request failed with unknown error", "Missing agent accepted response payload",
       "Failed to parse agent accepted response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<RunsListPayload>> Client::list_runs() {
  co_return co_await call<RunsListPayload>(
      *this, "runs.list", nullptr,
      {"Runs list failed with unknown error", "Missing runs response payload",
       "Failed to parse runs response", kLookupAnswerWaitMs});
}

platform::Task<Outcome<RunInfo>> Client::get_run(std::string run_id) {
  // The id goes out unchecked, an empty one included, so an unknown or malformed id is for the
  // gateway to answer.
  co_return co_await call<RunInfo>(*this, "runs.get", members({{"run_id", std::move(run_id)}}),
                                   {"Run lookup failed with unknown error", "Missing run response payload",
                                    "Failed to parse run response", kLookupAnswerWaitMs});
}

platform::Task<Outcome<JobsListPayload>> Client::list_jobs() {
  co_return co_await call<JobsListPayload>(*this, "jobs.list", nullptr,
                                           {"Jobs list failed with unknown error", "Missing jobs payload",
                                            "Failed to parse jobs payload", kLookupAnswerWaitMs});
}

platform::Task<Outcome<JobPayload>> Client::get_job(std::string job_id) {
  co_return co_await call<JobPayload>(*this, "jobs.get", members({{"job_id", std::move(job_id)}}),
                                      {"Job lookup failed with unknown error", "Missing job payload",
                                       "Failed to parse job payload", kLookupAnswerWaitMs});
}

platform::Task<Outcome<JobMutationPayload>> Client::create_job(job::JobDefinition definition) {
  // The definition is sent whole, here and in update_job; the two requests differ in the method
  // name alone, so it is the gateway that tells a new job from a changed one.
  co_return co_await call<JobMutationPayload>(
      *this, "jobs.create", definition.to_json(),
      {"Job create failed with unknown error", "Missing job create payload",
       "Failed to parse job create response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<JobMutationPayload>> Client::update_job(job::JobDefinition definition) {
  co_return co_await call<JobMutationPayload>(
      *this, "jobs.update", definition.to_json(),
      {"Job update failed with unknown error", "Missing job update payload",
       "Failed to parse job update response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<JobMutationPayload>> Client::run_job(std::string job_id) {
  // If NoAnswer is raised, the gateway may still have made the change, since the 30 s also cover
  // reading the reply. Look the job up before sending it again; this holds for the other changes
  // too.
  co_return co_await call<JobMutationPayload>(*this, "jobs.run", members({{"job_id", std::move(job_id)}}),
                                              {"Job run failed with unknown error", "Missing job run payload",
                                               "Failed to parse job run response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<JobMutationPayload>> Client::cancel_job(std::string job_id) {
  co_return co_await call<JobMutationPayload>(
      *this, "jobs.cancel", members({{"job_id", std::move(job_id)}}),
      {"Job cancel failed with unknown error", "Missing job cancel payload",
       "Failed to parse job cancel response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<JobMutationPayload>> Client::force_cancel_job(std::string job_id) {
  // Sent on its own, with no cancel_job tried first: going from one to the other is the caller's
  // choice.
  co_return co_await call<JobMutationPayload>(
      *this, "jobs.force_cancel", members({{"job_id", std::move(job_id)}}),
      {"Job force-cancel failed with unknown error", "Missing job force-cancel payload",
       "Failed to parse job force-cancel response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<JobRunsPayload>> Client::list_job_runs() {
  co_return co_await call<JobRunsPayload>(
      *this, "jobs.runs.list", nullptr,
      {"Job runs list failed with unknown error", "Missing job runs payload",
       "Failed to parse job runs response", kLookupAnswerWaitMs});
}

platform::Task<Outcome<JobRunDetails>> Client::get_job_run(std::string run_id) {
  // The key is run_id, as in get_run, but the method and the record differ, so the two lookups are
  // not interchangeable. The missing-payload and parse texts are word for word those of run_job;
  // the unknown-error text alone tells the two operations apart.
  co_return co_await call<JobRunDetails>(
      *this, "jobs.runs.get", members({{"run_id", std::move(run_id)}}),
      {"Job run lookup failed with unknown error", "Missing job run payload",
       "Failed to parse job run response", kLookupAnswerWaitMs});
}

platform::Task<Outcome<job::ChatAnswer>> Client::ask_job(job::JobAskParams params) {
  // The longest fixed wait of the operations here, 60 s, as the reply has to hold the finished
  // answer.
  co_return co_await call<job::ChatAnswer>(*this, "jobs.ask", params.to_json(),
                                           {"Job ask failed with unknown error", "Missing job ask payload",
                                            "Failed to parse job ask response", kAskAnswerWaitMs});
}

platform::Task<Outcome<ChannelsListPayload>> Client::list_channels() {
  co_return co_await call<ChannelsListPayload>(
      *this, "channels.list", nullptr,
      {"Channels list failed with unknown error", "Missing channels response payload",
       "Failed to parse channels response", kLookupAnswerWaitMs});
}

platform::Task<Outcome<channel::ChannelDock>> Client::get_channel(std::string channel_id) {
  // The payload itself is decoded as the dock, with no member wrapped around it.
  co_return co_await call<channel::ChannelDock>(
      *this, "channels.get", members({{"channel_id", std::move(channel_id)}}),
      {"Channel lookup failed with unknown error", "Missing channel response payload",
       "Failed to parse channel response", kLookupAnswerWaitMs});
}

platform::Task<Outcome<ChannelMutationPayload>> Client::configure_channel(std::string channel_id,
                                                                          channel::ChannelConfig config) {
  auto params = members({{"channel_id", std::move(channel_id)}});
  // Added after members because the value is an object, not a string.
  params.emplace("config", config.to_json());
  co_return co_await call<ChannelMutationPayload>(
      *this, "channels.configure", std::move(params),
      {"Channel configure failed with unknown error", "Missing channel configure payload",
       "Failed to parse channel configure response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<ChannelMutationPayload>> Client::start_channel(std::string channel_id,
                                                                      std::string account_id,
                                                                      protocol::Json config) {
  auto params = members({{"channel_id", std::move(channel_id)}, {"account_id", std::move(account_id)}});
  // This config is raw JSON and goes out as given, unlike the typed one of configure_channel. A
  // null still puts a "config" member in the request, so passing null is not the same as leaving
  // the key out.
  params.emplace("config", std::move(config));
  co_return co_await call<ChannelMutationPayload>(
      *this, "channels.start", std::move(params),
      {"Channel start failed with unknown error", "Missing channel start payload",
       "Failed to parse channel start response", kChangeAnswerWaitMs});
}

platform::Task<Outcome<ChannelMutationPayload>> Client::stop_channel(std::string channel_id,
                                                                     std::string account_id) {
  // Both ids are plain strings, so swapped arguments compile; for channel "c" and account "a" the
  // params are {"channel_id":"c","account_id":"a"}. No config is sent.
  co_return co_await call<ChannelMutationPayload>(
      *this, "channels.stop",
      members({{"channel_id", std::move(channel_id)}, {"account_id", std::move(account_id)}}),
      {"Channel stop failed with unknown error", "Missing channel stop payload",
       "Failed to parse channel stop response", kChangeAnswerWaitMs});
}

}  // namespace gateway::client
