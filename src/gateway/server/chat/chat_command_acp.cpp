// The ACP chat commands ("/acp-targets", "/acp-status", "/acp-attach", "/acp-detach", "/acp-run") and the
// run of a chat's bound ACP session: the run is recorded, the target's backend started through the managed
// process machinery (the message as one argument vector entry, never through a shell), waited for, and the
// session and the run settled before the reply.

#include <boost/json.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "acp/chat.hpp"
#include "acp/launch.hpp"
#include "acp/runtime.hpp"
#include "gateway/server/acp/api.hpp"
#include "gateway/server/chat/chat_command.hpp"
#include "gateway/server/chat/chat_commands.hpp"
#include "gateway/server/core/gateway.hpp"
#include "security/security.hpp"

namespace gateway::server {

namespace {

using platform::Task;

// Goes with both the session and the run update of a detach, and opens the reply to the chat.
inline constexpr std::string_view kDetachRequested = "ACP session detach requested.";

using Command = std::shared_ptr<const ChatCommand>;

// Finishes the run; an unknown run is ignored, the answer stands.
Task<void> finish_run_quietly(std::shared_ptr<Gateway> gateway, std::string run_id, std::string status,
                              acp::AcpTime at, std::optional<boost::json::value> result,
                              std::optional<std::string> error) {
  // Only AcpError is swallowed; any other exception still reaches the caller. The gateway is held
  // by value, so it lives through the wait.
  try {
    (void)co_await gateway->acp_runtime().finish_run(std::move(run_id), std::move(status), at,
                                                     std::move(result), std::move(error));
  } catch (const acp::AcpError&) {
    gateway.reset();
  }
}

Task<channel::Message> attach(Command c, std::string target_id) {
  if (target_id.empty()) co_return c->reply("Usage: /acp-attach <target_id>");
  auto& runtime = c->gateway->acp_runtime();
  try {
    // The session is opened under the chat's session key, the same key by which detach, status and
    // run look it up later. A refusal becomes the reply instead of leaving the handler.
    auto session =
        co_await runtime.open_session(c->gateway->new_uuid(), target_id, c->session_key, c->now(),
                                      acp_chat_binding_metadata(c->channel_id, c->account_id, c->message));
    co_return c->reply(acp::render_acp_attached(session));
  } catch (const acp::AcpError& e) {
    co_return c->reply(e.message());
  }
}

// Asks the active run of the session to stop; the session goes once the run has ended.
Task<channel::Message> detach_running(Command c, acp::AcpSession session, acp::AcpRun run) {
  auto& runtime = c->gateway->acp_runtime();
  // Cancelling comes before any record is changed. The answer is an error text or a flag, and
  // false means no such run is active in this process; in both of those cases the handler returns
  // with session and run records untouched.
  auto cancelled = c->gateway->acp_http().cancel_active_acp_run(run.id);
  if (auto* error = std::get_if<std::string>(&cancelled))
    co_return c->reply("Failed to detach ACP session: " + *error);
  if (!std::get<bool>(cancelled))
    co_return c->reply("ACP session run is not active in this gateway process: " + run.id);
  // Refusals of the two updates leave the reply as it is: the process is already signalled, and the
  // session of the lookup answers.
  auto shown = session;
  // `shown` starts as the session from the lookup, so the reply has a status to print even when
  // the update is refused.
  try {
    shown =
        co_await runtime.set_session_status(session.id, "detaching", c->now(), std::string(kDetachRequested));
  } catch (const acp::AcpError&) {
    shown = session;
  }
  // This status is not the last one for a run started from chat: run_bound_acp_session is still
  // waiting for the process and writes the final status once it ends.
  co_await finish_run_quietly(c->gateway, run.id, "cancelling", c->now(), std::nullopt,
                              std::string(kDetachRequested));
  session = std::move(shown);
  co_return c->reply(std::string(kDetachRequested) + "\nSession: " + session.id + "\nRun: " + run.id +
                     "\nStatus: " + session.status);
}

Task<channel::Message> detach(Command c, std::string selector) {
  auto& runtime = c->gateway->acp_runtime();
  // The selector is matched only against sessions of this chat's key, so the id of another chat's
  // session is answered as not found.
  auto sessions = runtime.list_sessions_for_key(c->session_key, c->gateway->now_ms());
  std::optional<acp::AcpSession> chosen;
  // Without a selector the choice must be unambiguous: no session and several sessions each get
  // their own reply, and only a single one is detached.
  if (selector.empty()) {
    if (sessions.empty()) co_return c->reply(std::string(kNoAcpSessionForRun));
    if (sessions.size() > 1) co_return c->reply(acp::render_acp_ambiguous_sessions(sessions));
    chosen = sessions.front();
  } else {
    for (const auto& s : sessions)
      if (s.id == selector) {
        chosen = s;
        break;
      }
    if (!chosen) co_return c->reply("ACP session not found for this chat: " + selector);
  }
  // A session with an active run is not deleted here, because the run still refers to it;
  // detach_running asks for the stop instead.
  if (auto run = c->gateway->acp_http().active_acp_run_for_session(chosen->id))
    co_return co_await detach_running(c, std::move(*chosen), std::move(*run));
  auto removed = co_await runtime.delete_session(chosen->id);
  // The session was listed before a suspension, so it may be gone by the time the deletion runs.
  if (!removed) co_return c->reply("ACP session not found: " + chosen->id);
  co_return c->reply(acp::render_acp_detached(*removed));
}

Task<channel::Message> run_in_chat(Command c, std::string text) {
  if (text.empty()) co_return c->reply("Usage: /acp-run <message>");
  // Works from the routable sessions, not from the full list that detach uses. Exactly one has to
  // remain, since the message cannot be sent to a guessed target.
  auto routable = c->gateway->chat_http().routable_acp_sessions(c->session_key);
  if (routable.empty()) co_return c->reply(std::string(kNoAcpSessionForRun));
  if (routable.size() > 1) co_return c->reply(acp::render_acp_ambiguous_sessions(routable));
  auto result =
      co_await c->gateway->chat_http().run_bound_acp_session(std::move(routable.front()), std::move(text));
  // The result carries one text for both outcomes: the content to show when ok, otherwise the
  // reason, which is wrapped in the failure wording.
  co_return c->reply(result.ok ? std::move(result.text) : acp::render_acp_run_failed(result.text));
}

Task<channel::Message> answer(Command c, acp::AcpChatAction action) {
  using K = acp::AcpChatAction::Kind;
  auto& runtime = c->gateway->acp_runtime();
  switch (action.kind) {
    case K::Targets:
      co_return c->reply(acp::render_acp_targets(runtime.list_targets()));
    case K::Status:
      co_return c->reply(acp::render_acp_status(
          c->session_key, runtime.list_sessions_for_key(c->session_key, c->gateway->now_ms()),
          runtime.list_runs(c->gateway->now_ms())));
    case K::Attach:
      co_return co_await attach(c, std::move(action.argument));
    case K::Detach:
      co_return co_await detach(c, std::move(action.argument));
    case K::Run:
      co_return co_await run_in_chat(c, std::move(action.argument));
  }
  // Each case returns, so this is reached only by a kind that has no case above.
  co_return c->reply(std::string(kNoAcpSessionForRun));
}

}  // namespace

Task<std::optional<channel::Message>> ChatHttp::handle_acp_chat_command(std::string channel_id,
                                                                        std::string account_id,
                                                                        channel::Message message,
                                                                        bool native_allowed) {
  // Parsed first, for two reasons: the message is moved into the command below, and text that is
  // no ACP command must return nothing, so that the caller can go on with it, rather than get the
  // "disabled" reply.
  auto action = acp::parse_acp_chat_action(message.text);
  if (!action) co_return std::nullopt;
  auto command = new_chat_command(gateway_.shared_from_this(), std::move(channel_id), std::move(account_id),
                                  std::move(message), gateway_.security().dm_scope());
  if (!native_allowed) co_return command->reply(std::string(kNativeCommandsDisabled));
  co_return co_await answer(std::move(command), std::move(*action));
}

std::vector<acp::AcpSession> ChatHttp::routable_acp_sessions(const std::string& session_key) const {
  return routable_sessions(gateway_.acp_runtime().list_sessions_for_key(session_key, gateway_.now_ms()));
}

Task<AcpChatRunResult> ChatHttp::run_bound_acp_session(acp::AcpSession session, std::string message) {
  // Holds the gateway through the waits below and is handed to finish_run_quietly, which needs a
  // shared pointer.
  auto self = gateway_.shared_from_this();
  auto target = gateway_.acp_runtime().get_target(session.target_id);
  // This return and the one for a launch error come before start_run, so neither leaves a run
  // record or changes the session.
  if (!target) co_return AcpChatRunResult{false, "ACP target not found: " + session.target_id};
  const std::string run_id = gateway_.new_uuid();
  auto metadata = merged_acp_linkage_metadata(session.metadata, std::nullopt);
  // Planned with a request that has no run id, model or directory yet. The plan settles the latter
  // two, and the request built from it below is the one recorded and executed.
  auto planned = acp::prepare_launch_plan(
      *target, session,
      acp::new_run_request(message, std::nullopt, std::nullopt, std::nullopt, std::nullopt, metadata));
  if (auto* error = std::get_if<acp::LaunchError>(&planned)) co_return AcpChatRunResult{false, error->text};
  auto plan = std::get<acp::AcpLaunchPlan>(std::move(planned));
  auto request = acp::new_run_request(message, run_id, plan.model, plan.cwd, run_id, metadata);

  (void)co_await gateway_.acp_runtime().start_run(run_id, session, *target, request.to_json(), plan.to_json(),
                                                  protocol::low32(gateway_.now_ms()));
  bool session_known = true;
  try {
    (void)co_await gateway_.acp_runtime().set_session_status(session.id, "running",
                                                             protocol::low32(gateway_.now_ms()));
  } catch (const acp::AcpError&) {
    session_known = false;  // a session that went away does not stop the run
  }
  (void)session_known;
  // Plan and request are moved away here, which is why start_run has taken their JSON beforehand.
  auto answer =
      co_await gateway_.acp_http().execute_managed_acp_process(run_id, std::move(plan), std::move(request));
  // Read after the process has ended, so the records carry the end time and not the start time.
  const std::int32_t at = protocol::low32(gateway_.now_ms());
  // A plain text in place of an outcome means the execution gave no result to record. As on the
  // other paths, the session is settled first and then the run, both before the reply.
  if (auto* failure = std::get_if<std::string>(&answer)) {
    co_await gateway_.acp_http().finalize_acp_session_after_run(session.id, "failed", at, *failure);
    co_await finish_run_quietly(self, run_id, "failed", protocol::low32(gateway_.now_ms()), std::nullopt,
                                *failure);
    co_return AcpChatRunResult{false, *failure};
  }
  auto& outcome = std::get<AcpProcessOutcome>(answer);
  boost::json::value result = outcome.result;
  // The session takes whatever status the outcome has, so completed, cancelled and failed runs
  // share this one call.
  co_await gateway_.acp_http().finalize_acp_session_after_run(session.id, outcome.status, at, outcome.error);
  if (outcome.status == "completed") {
    co_await finish_run_quietly(self, run_id, "completed", at, result, std::nullopt);
    co_return AcpChatRunResult{true, acp_result_content(result)};
  }
  co_await finish_run_quietly(self, run_id, outcome.status, at, result, outcome.error);
  // A cancelled run counts as ok, so run_in_chat shows this text as it is instead of wrapping it
  // as a failure.
  if (outcome.status == "cancelled") co_return AcpChatRunResult{true, std::string(kAcpRunCancelled)};
  co_return AcpChatRunResult{false, outcome.error.value_or("ACP backend failed")};
}

}  // namespace gateway::server
