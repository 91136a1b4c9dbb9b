// The job chat commands of the gateway: the dispatch of a parsed command, plan mode ("/plan", notes,
// "/preview", "/promote"), the proposal commands ("/plan-job", "/e2e", "/confirm", "/reject", "/revise")
// and the memory commands ("/remember", "/memories", "/memory-search"). Each handler returns the one reply
// the message handler sends; failures of the planner and of the stores pass through unchanged.
//
// A chat sees and acts on the proposals and runs bound to it and on those bound to no chat: a proposal made
// in another chat, or a run whose job notifies another chat, is refused ("... belongs to another chat") by
// every command that names one, and left out of "/jobs".

#include <boost/json.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "gateway/server/chat/chat_command.hpp"
#include "gateway/server/chat/chat_commands.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/cowork/cowork.hpp"
#include "job/app/app.hpp"
#include "job/chat/chat.hpp"
#include "job/chat/notify_preferences.hpp"
#include "job/chat/texts.hpp"
#include "job/engine/run_events.hpp"
#include "job/memory/replies.hpp"
#include "job/memory/service.hpp"
#include "job/proposal/identity.hpp"
#include "job/proposal/review.hpp"
#include "job/proposal/store.hpp"
#include "job/store/store.hpp"
#include "job/ui/status.hpp"
#include "platform/error.hpp"
#include "platform/text/utf.hpp"
#include "security/security.hpp"

namespace gateway::server {

namespace {

using Reply = std::optional<channel::Message>;
using platform::Task;

using Command = std::shared_ptr<const ChatCommand>;

// The chat the command came from, as planning takes it.
job::ChatTarget chat_of(const Command& c) {
  return {c->channel_id, c->account_id, c->message.chat_id, c->message.thread_id};
}

// ---- plan mode ----

Task<job::JobProposal> plan_request(Command c, std::string planning_request, std::string intake_text) {
  // The planner's request and the intake text are separate because they differ once notes exist:
  // the request then includes the notes, while the intake keeps the text the user first gave.
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  auto intake = plan_job_input(
      c->channel_id, c->account_id, c->message, intake_text,
      c->gateway->chat_http().thread_starter_attachments(c->channel_id, c->account_id, c->message));
  co_return co_await app->plan_proposal(std::move(planning_request), std::move(intake), chat_of(c));
}

job::JobProposal promote(const Command& c, const job::JobProposal& planned, std::string id,
                         const std::string& request_text) {
  // Turns a planned candidate into a proposal with the given id, stamped with the current time and
  // bound to this chat and thread. The planned one is left as it was.
  return job::promote_plan_candidate(planned, std::move(id), request_text, c->now(), c->channel_id,
                                     c->account_id, c->message.chat_id, c->message.thread_id);
}

// Puts the state into the key's entry as it is now (a default entry when there is none) and saves.
Task<void> save_plan_mode_session(Command c, std::optional<PlanModeState> state) {
  // The entry is read here and not handed in, because callers have waited for the planner in
  // between; changes made to the session during that time are kept. Only the plan state and the
  // update time are replaced.
  auto& sessions = c->gateway->sessions();
  SessionEntry entry;
  if (const auto* stored = sessions.get(c->session_key)) {
    entry = *stored;
  } else {
    entry.session_id = c->session_key;
    entry.cwd = c->gateway->cwd();
  }
  entry.updated_at = c->now();
  // An empty state ends plan mode, which is how "/promote" leaves it.
  entry.plan_mode = std::move(state);
  co_await sessions.save_entry(c->session_key, std::move(entry));
}

PlanModeState new_plan_state(const Command& c, std::string request_text, std::vector<std::string> notes,
                             const job::JobProposal& candidate) {
  // The candidate is stored as JSON so that it can be saved with the session; stored_candidate
  // turns it back.
  return PlanModeState{std::move(request_text), std::move(notes), candidate.to_json(), c->now()};
}

channel::Message plan_preview_reply(const Command& c, const job::JobProposal& candidate) {
  return c->reply(
      job::render_job_plan_preview_for_chat(job::proposal_to_plan_preview(candidate, "plan_mode")));
}

std::optional<PlanModeState> stored_plan_mode(const Command& c) {
  // Returns a copy, so the caller's state stays valid while later saves replace the entry. A
  // missing entry and an entry without a plan are treated alike.
  const auto* entry = c->gateway->sessions().get(c->session_key);
  if (entry == nullptr || !entry->plan_mode) return std::nullopt;
  return entry->plan_mode;
}

job::JobProposal stored_candidate(const PlanModeState& state) {
  return job::JobProposal::from_json(state.latest_candidate);
}

Task<std::string> fresh_proposal_id(Command c, std::string request_text) {
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  // Built from the request text, the time and the app's next id, so two proposals for the same
  // request differ by more than their wording.
  co_return job::human_readable_proposal_id(request_text, c->now(), app->next_id());
}

Task<Reply> handle_plan_mode_command(Command c, std::string argument) {
  // The normalized text goes to the planner and into the state, while the raw argument goes into
  // the intake.
  auto request_text = job::normalized_request_text(argument);
  if (platform::utf::is_blank(request_text)) co_return c->reply("Usage: /plan <job description>");
  auto planned = co_await plan_request(c, request_text, argument);
  // Starts over: an earlier plan of this chat is replaced and its notes are dropped. It is saved
  // only after planning succeeded, so a planner failure leaves the earlier plan in place.
  co_await save_plan_mode_session(c, new_plan_state(c, request_text, {}, planned));
  co_return plan_preview_reply(c, planned);
}

Task<Reply> handle_plan_mode_followup(Command c, PlanModeState state) {
  auto notes = state.notes;
  auto note = trim_chat_text(c->message.text);
  // A message without text, such as one with only attachments, adds no note but still plans again
  // with the notes already there.
  if (!note.empty()) notes.push_back(std::move(note));
  auto id = co_await fresh_proposal_id(c, state.request_text);
  // With request "X", notes ["a"] and the message "b", the planner gets X with a and b, and the
  // state becomes X with ["a", "b"].
  auto planned =
      co_await plan_request(c, planning_request_text(state.request_text, notes), state.request_text);
  // Promoted with the original request text, so the notes stay in their own list and are not
  // folded into the request again at each round.
  auto candidate = promote(c, planned, std::move(id), state.request_text);
  co_await save_plan_mode_session(c, new_plan_state(c, state.request_text, std::move(notes), candidate));
  co_return plan_preview_reply(c, candidate);
}

// The candidate after one more note, promoted as "plan-preview", and the state that holds it.
Task<std::pair<job::JobProposal, PlanModeState>> replan_with_note(Command c, PlanModeState state,
                                                                  std::string note) {
  // Works on copies and saves nothing. The preview command stores the returned state, while the
  // promote command takes only the candidate, since it is about to end plan mode.
  auto notes = state.notes;
  notes.push_back(std::move(note));
  auto planned =
      co_await plan_request(c, planning_request_text(state.request_text, notes), state.request_text);
  auto candidate = promote(c, planned, "plan-preview", state.request_text);
  // The state takes the candidate's JSON here, before the candidate is moved into the pair.
  auto next = new_plan_state(c, state.request_text, std::move(notes), candidate);
  co_return std::pair{std::move(candidate), std::move(next)};
}

Task<Reply> handle_preview_plan_command(Command c, std::string argument) {
  auto state = stored_plan_mode(c);
  if (!state) co_return c->reply(std::string(kNoPlanMode));
  auto note = trim_chat_text(argument);
  // Without a note the planner is not called: the stored candidate is shown again and the save
  // only renews the session's update time.
  if (note.empty()) {
    // Decoded before the next line moves the state away.
    auto candidate = stored_candidate(*state);
    co_await save_plan_mode_session(c, std::move(state));
    co_return plan_preview_reply(c, candidate);
  }
  auto [candidate, next] = co_await replan_with_note(c, *state, std::move(note));
  co_await save_plan_mode_session(c, std::move(next));
  co_return plan_preview_reply(c, candidate);
}

Task<void> save_normal_notification_preference(Command c) {
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  // Sets this chat and thread to normal verbosity. Called where a proposal is newly made from a
  // request or a plan; a revision leaves the preference as it is.
  co_await job::save_job_notification_preference(app->runtime().store, c->channel_id, c->account_id,
                                                 c->message.chat_id, c->message.thread_id,
                                                 job::NotificationVerbosity::Normal, c->now());
}

// The card reply of the proposal, and the proposal stored as presented by that reply.
Task<channel::Message> present_proposal(Command c, job::JobProposal proposal) {
  // The reply is made before the save because its id is stored with the proposal; a later answer
  // to that message can then find the proposal without naming it.
  auto reply = c->reply(job::render_job_proposal_for_chat(proposal));
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  co_await job::save_presented_job_proposal(app->runtime().store, std::move(proposal), reply.id);
  co_return reply;
}

Task<Reply> handle_promote_plan_command(Command c, std::string argument) {
  auto state = stored_plan_mode(c);
  if (!state) co_return c->reply(std::string(kNoPlanMode));
  auto candidate = stored_candidate(*state);
  // A note given with the command is planned in first. Without one, the stored candidate is
  // promoted as last previewed, with no further planner call.
  if (auto note = trim_chat_text(argument); !note.empty())
    candidate = (co_await replan_with_note(c, *state, std::move(note))).first;
  // The stored candidate may still carry the fixed id "plan-preview", so the proposal gets one of
  // its own.
  auto id = co_await fresh_proposal_id(c, state->request_text);
  auto proposal = promote(c, candidate, std::move(id), state->request_text);
  co_await save_normal_notification_preference(c);
  auto reply = co_await present_proposal(c, std::move(proposal));
  // Plan mode ends last: if planning, the preference or the proposal's save throws, the plan is
  // still there and the command can be repeated.
  co_await save_plan_mode_session(c, std::nullopt);
  co_return reply;
}

// ---- job runs ----

// The variant answers of the gateway's job runs as the job service's results.
job::OrText<job::JobRun> or_text(std::variant<job::JobRun, std::string> answer) {
  // A text in the variant is a refusal and becomes the refused form; otherwise the run itself is
  // the value.
  if (auto* text = std::get_if<std::string>(&answer))
    return job::OrText<job::JobRun>::refused(std::move(*text));
  return std::get<job::JobRun>(std::move(answer));
}

// A new run of the definition started as a task of the gateway, with no trigger source of its own.
Task<job::OrText<job::JobRun>> launch_definition(std::shared_ptr<Gateway> gateway, std::string definition_id,
                                                 std::optional<boost::json::value> input) {
  // A launch function set in chat_job_runs takes the place of the gateway's own start. Its answer
  // is returned as it is, while the gateway's variant has to pass through or_text.
  if (gateway->chat_http().chat_job_runs().launch)
    co_return co_await gateway->chat_http().chat_job_runs().launch(std::move(definition_id),
                                                                   std::move(input));
  co_return or_text(co_await gateway->job_runs().trigger_job_definition(
      std::move(definition_id), job::TriggerSource::manual(), std::move(input)));
}

Task<void> launch_run(std::shared_ptr<Gateway> gateway, std::string run_id,
                      std::optional<boost::json::value> input) {
  // Continues a run that already has an id, unlike launch_definition, which makes a new one. A
  // function set in chat_job_runs goes first here too.
  if (gateway->chat_http().chat_job_runs().launch_run)
    co_return co_await gateway->chat_http().chat_job_runs().launch_run(std::move(run_id), std::move(input));
  co_await gateway->job_runs().launch_job_run(std::move(run_id), std::move(input));
}

Task<job::StopRequestResult> stop_definition_run(std::shared_ptr<Gateway> gateway, std::string job_id,
                                                 bool force) {
  // Takes the job's id and not the run's; the caller, request_job_stop, gets this as its callback.
  if (gateway->chat_http().chat_job_runs().request_stop)
    co_return co_await gateway->chat_http().chat_job_runs().request_stop(std::move(job_id), force);
  co_return co_await gateway->job_runs().cancel_job_definition_run(std::move(job_id), force);
}

// ---- proposals ----

Task<Reply> handle_proposal_command(Command c, std::string argument, bool e2e) {
  auto request_text = job::normalized_request_text(argument);
  // Checked after normalizing, so an argument of whitespace alone gets the usage text of the
  // command that was typed.
  if (platform::utf::is_blank(request_text))
    co_return c->reply(e2e ? "Usage: /e2e <job description>" : "Usage: /plan-job <job description>");
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  auto intake = plan_job_input(
      c->channel_id, c->account_id, c->message, argument,
      c->gateway->chat_http().thread_starter_attachments(c->channel_id, c->account_id, c->message));
  auto proposal =
      e2e ? co_await app->plan_e2e_proposal(std::move(request_text), std::move(intake), chat_of(c))
          : co_await app->plan_proposal(std::move(request_text), std::move(intake), chat_of(c));
  // Comes after planning, so a planner failure leaves neither a changed preference nor a stored
  // proposal.
  co_await save_normal_notification_preference(c);
  co_return co_await present_proposal(c, std::move(proposal));
}

Task<std::optional<job::JobProposal>> resolve_target_proposal(Command c, std::string id_text) {
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  // The id may be empty; the message replied to is then all there is to go by. The result is empty
  // when neither leads to a proposal.
  co_return job::resolve_target_proposal(app->runtime().store, trim_chat_text(id_text),
                                         c->message.reply_to_id);
}

// The refusal of a proposal made in another chat: one that names a channel, account or recipient, and not
// this chat's. A proposal bound to no chat (made outside the chats) is every chat's.
std::optional<std::string> refuse_other_chat_proposal(const Command& c, const job::JobProposal& proposal) {
  // All three fields must be absent for a proposal to count as unbound. One that has only a
  // channel is bound, and since its missing account equals no account it is refused everywhere.
  if (!proposal.channel_id && !proposal.account_id && !proposal.recipient) return std::nullopt;
  // The thread is not compared, so a proposal made in one thread can be acted on from another
  // thread of the same chat.
  if (proposal.channel_id == c->channel_id && proposal.account_id == c->account_id &&
      proposal.recipient == c->message.chat_id)
    return std::nullopt;
  return "Proposal `" + proposal.id + "` belongs to another chat";
}

// The proposal the `action` command's argument names (or the replied-to card's), or the reply refusing it:
// the action's unknown-proposal text for none, the other-chat refusal for one bound to another chat.
Task<std::variant<job::JobProposal, channel::Message>> own_target_proposal(Command c, std::string argument,
                                                                           std::string action) {
  // An unknown proposal is answered before ownership is looked at, since there is nothing to
  // compare yet.
  auto target = co_await resolve_target_proposal(c, std::move(argument));
  if (!target) co_return c->reply(job::render_unknown_proposal_message(action));
  if (auto refusal = refuse_other_chat_proposal(c, *target)) co_return c->reply(std::move(*refusal));
  co_return std::move(*target);
}

Task<Reply> handle_confirm_job_command(Command c, std::string argument) {
  auto found = co_await own_target_proposal(c, std::move(argument), "confirm");
  if (auto* refusal = std::get_if<channel::Message>(&found)) co_return std::move(*refusal);
  auto target = std::get<job::JobProposal>(std::move(found));
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  // The starter holds the gateway itself and not this handler's locals, so it can be called at
  // whatever point of the confirmation the run is started.
  job::RunStarter starter = [gateway = c->gateway](std::string definition_id,
                                                   std::optional<boost::json::value> input) {
    return launch_definition(gateway, std::move(definition_id), std::move(input));
  };
  // Copied out because the proposal is moved into the call below, while the replies still need its
  // id.
  const std::string id = target.id;
  auto confirmed = co_await app->confirm_proposal(std::move(target), id, std::move(starter));
  if (!confirmed.ok()) {
    // Texts that begin with "Proposal " go out unchanged; the others say nothing of which proposal
    // failed, so they are rendered together with the id.
    if (confirmed.text().starts_with("Proposal ")) co_return c->reply(confirmed.text());
    co_return c->reply(job::render_confirm_proposal_failure(id, confirmed.text()));
  }
  // Both references point into `confirmed`, which lives until the reply has been rendered.
  const auto& result = confirmed.value();
  const auto& definition = result.compiled.definition;
  co_return c->reply(
      job::render_confirmed_job_reply(id, job::definition_display_title(definition),
                                      job::formatted_timestamp_or_fallback(definition.created_at),
                                      definition.id, result.run.id, result.compiled.family));
}

Task<Reply> handle_reject_job_command(Command c, std::string argument) {
  auto found = co_await own_target_proposal(c, std::move(argument), "reject");
  if (auto* refusal = std::get_if<channel::Message>(&found)) co_return std::move(*refusal);
  auto target = std::get<job::JobProposal>(std::move(found));
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  // The proposal is moved into the rejection on the next line, so the id for the reply is kept
  // first.
  const std::string id = target.id;
  co_await app->reject_proposal(std::move(target));
  co_return c->reply(job::render_rejected_job_reply(id));
}

Task<Reply> handle_revise_job_command(Command c, std::string argument) {
  std::string id;
  std::string guidance;
  // Three forms are told apart: id and guidance in the argument, guidance alone in a reply to a
  // card, and too little of either, which gets a usage text. The longer usage text, naming the
  // reply form, is for messages that are replies.
  if (auto parsed = job::parse_revise_args(argument)) {
    id = std::move(parsed->first);
    guidance = std::move(parsed->second);
  } else if (c->message.reply_to_id && !platform::utf::is_blank(argument)) {
    guidance = trim_chat_text(argument);
  } else if (c->message.reply_to_id) {
    co_return c->reply(
        "Usage: /revise <proposal_id> <extra guidance> or reply `revise <guidance>` to a proposal message.");
  } else {
    co_return c->reply("Usage: /revise <proposal_id> <extra guidance>");
  }
  // In the guidance-only form the id is still empty, so this finds the replied-to card at once.
  auto target = co_await resolve_target_proposal(c, id);
  // A reply whose first word names no proposal is guidance of several words for the replied-to card.
  if (!target && c->message.reply_to_id && !id.empty()) {
    // For the reply "revise use fewer steps", "use" was taken as the id and "fewer steps" as
    // guidance. When no proposal is called "use", the card is looked up instead and the guidance
    // becomes the whole "use fewer steps".
    target = co_await resolve_target_proposal(c, std::string());
    if (target) guidance = trim_chat_text(argument);
  }
  if (!target) co_return c->reply(job::render_unknown_proposal_message("revise"));
  // Ownership is checked after both lookups, so it covers the proposal finally chosen, whichever
  // way it was found.
  if (auto refusal = refuse_other_chat_proposal(c, *target)) co_return c->reply(std::move(*refusal));
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  // Kept before the proposal is moved, as the call takes both.
  const std::string reference = target->id;
  auto revised = co_await app->revise_draft_proposal(std::move(*target), reference, std::move(guidance));
  if (!revised.ok()) co_return c->reply(revised.text());
  // A revision is presented like a new proposal, under a new reply id, so later answers can refer
  // to the new card.
  co_return co_await present_proposal(c, std::move(revised.value()));
}

// ---- memory ----

Task<Reply> handle_remember_command(Command c, std::string argument) {
  if (platform::utf::is_blank(argument)) co_return c->reply("Usage: /remember <note>");
  // The argument goes in untrimmed, and the gateway's working directory goes with it as part of
  // the request.
  auto request =
      chat_memory_write_request(c->channel_id, c->account_id, c->message, argument, c->gateway->cwd());
  job::MemoryService memories(c->gateway->job_store());
  // Id and time come from the gateway, not from the memory service, as with the other records made
  // here.
  auto record = co_await memories.remember(std::move(request), c->gateway->new_uuid(),
                                           protocol::low32(c->gateway->now_ms()));
  co_return c->reply(job::render_memory_saved_reply(record));
}

Task<Reply> handle_memories_command(Command c) {
  const job::MemoryService memories(c->gateway->job_store());
  // The query names channel, account, chat and thread, so the list is asked for on behalf of this
  // conversation and not of the whole store.
  co_return c->reply(job::render_memories_reply(memories.list(
      channel_memory_query(c->channel_id, c->account_id, c->message.chat_id, c->message.thread_id))));
}

Task<Reply> handle_memory_search_command(Command c, std::string argument) {
  auto question = trim_chat_text(argument);
  // Unlike "/memories", a search needs text, so a blank question gets the usage reply instead of
  // an unfiltered search.
  if (question.empty()) co_return c->reply("Usage: /memory-search <question>");
  const job::MemoryService memories(c->gateway->job_store());
  auto hits = memories.search(
      question, channel_memory_query(c->channel_id, c->account_id, c->message.chat_id, c->message.thread_id),
      kChatMemorySearchLimit);
  co_return c->reply(job::render_memory_search_reply(question, hits));
}

job::JobChatRequester requester_of(const Command& c) {
  // The identity that run commands compare with the chat a job notifies. The last field is left
  // empty.
  return job::JobChatRequester{c->channel_id, c->account_id, c->message.chat_id, {}};
}

Task<std::optional<std::string>> active_run_id(Command c, std::string id) {
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  const auto* found = app->runtime().active_runs.find(id);
  // The id is copied out of the table, since the pointer found there may not outlast the caller's
  // next wait. No entry gives an empty result.
  co_return found ? std::optional<std::string>(*found) : std::nullopt;
}

Task<Reply> handle_job_status_command(Command c, std::string argument) {
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  // An empty id is allowed here, unlike in the workspace command, and is passed on for the
  // renderer to deal with.
  auto id = trim_chat_text(argument);
  auto active = co_await active_run_id(c, id);
  // The requester goes along, so the check for another chat's job is left to this call; an empty
  // answer means the id matched nothing.
  auto text = co_await job::render_job_status_command_reply(app->runtime().store, id, c->now(),
                                                            "Current job status", active, requester_of(c));
  co_return c->reply(text ? std::move(*text) : job::render_unknown_job_or_run_message(id));
}

Task<Reply> handle_job_workspace_command(Command c, std::string argument) {
  auto id = trim_chat_text(argument);
  if (id.empty()) co_return c->reply("Usage: /job-workspace <job_id|run_id>");
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  auto active = co_await active_run_id(c, id);
  // The workspace renderer takes no requester, so ownership has to be settled before it is called.
  // An id that resolves to nothing goes on and ends in the unknown-job reply.
  if (auto target = job::resolve_status_target(app->runtime().store, id, active))
    if (auto refusal = job::refuse_other_chat(*target, requester_of(c)))
      co_return c->reply(std::move(*refusal));
  auto text = co_await job::render_job_workspace_command_reply(app->runtime().store, id, active);
  co_return c->reply(text ? std::move(*text) : job::render_unknown_job_or_run_message(id));
}

Task<Reply> handle_jobs_command(Command c) {
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  const auto& store = app->runtime().store;
  // Only this chat's runs and those of jobs that notify no chat.
  std::vector<job::JobRun> runs;
  for (auto& run : c->gateway->job_runs().active_job_runs()) {
    auto definition = store.get_definition(run.job_id);
    // A run whose definition is no longer in the store cannot be tied to any chat, so it stays in
    // the list.
    if (definition && job::refuse_other_chat(job::StatusTarget{*definition, run}, requester_of(c))) continue;
    runs.push_back(std::move(run));
  }
  co_return c->reply(job::render_active_runs(store, runs));
}

// The approval is consumed, looked up and requested under this same name; if one of the three used
// another, an approval once given would never be found.
inline constexpr std::string_view kForceStopAction = "job.force_stop";

Task<Reply> handle_job_stop_command(Command c, std::string argument, bool force) {
  auto target = trim_chat_text(argument);
  if (target.empty())
    co_return c->reply(force ? "Usage: /job-force-stop <job_id|run_id>" : "Usage: /job-stop <job_id|run_id>");
  auto& security = c->gateway->security();
  // The first "/job-force-stop" creates a request and shows it, and no stop happens. Repeated
  // before an approval, it shows the same request. Repeated after one, it consumes the approval
  // and goes on to the stop, so the next force stop needs a new one.
  if (force) {
    const auto scope = ChatHttp::security_scope_key(c->channel_id, c->account_id, c->message);
    // The force stop runs only on an approval given for this target in this chat scope, used up here.
    if (!co_await security.consume_approval(std::string(kForceStopAction), target, scope)) {
      // An open request for the same target and scope is shown again, so repeating the command
      // does not pile up requests.
      if (auto pending = security.matching_pending_approval(kForceStopAction, target, scope))
        co_return c->reply(security::render_pending_approval(*pending));
      auto created = co_await security.request_approval(c->gateway->new_uuid(), std::string(kForceStopAction),
                                                        target, scope, c->now());
      co_return c->reply(security::render_pending_approval(created));
    }
  }
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  auto active = co_await active_run_id(c, target);
  // The callback receives the job id and the force flag from request_job_stop and passes them to
  // the gateway; it holds only the gateway, not the command.
  job::StopRequestFn stop = [gateway = c->gateway](std::string job_id, bool forced) {
    return stop_definition_run(gateway, std::move(job_id), forced);
  };
  // The requester is passed so that a job of another chat is refused there; the outcome's text is
  // the reply for success and refusal alike.
  auto outcome = co_await job::request_job_stop(app->runtime().store, target, std::move(stop), force, active,
                                                requester_of(c));
  co_return c->reply(std::move(outcome.text));
}

Task<Reply> handle_job_notify_command(Command c, std::string argument) {
  // Parsed before the store is touched, so an unknown word gives the usage text and leaves the
  // saved choice alone.
  auto verbosity = job::parse_notification_verbosity(argument);
  if (!verbosity) co_return c->reply(std::string(job::kJobNotifyUsage));
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  co_await job::save_job_notification_preference(app->runtime().store, c->channel_id, c->account_id,
                                                 c->message.chat_id, c->message.thread_id, *verbosity,
                                                 c->now());
  co_return c->reply(job::render_job_notify_updated(*verbosity));
}

// ---- waiting-job replies ----

Task<Reply> handle_waiting_job_reply(Command c) {
  // An empty result means there was nothing to resume, either because the message is no resume
  // reply or because no wait is open; the caller words the answer.
  if (!is_slash_resume_reply(c->message)) co_return std::nullopt;
  auto* app = co_await c->gateway->chat_http().chat_job_app();
  auto& store = app->runtime().store;
  // Maps a run to the finish time of the wait already answered. If a run was resumed from the wait
  // of time 100 and waits again at 250, the entry 100 no longer equals its finish time, so the new
  // wait can be answered.
  auto& resumed = c->gateway->chat_http().chat_job_runs().resumed_waits;
  auto waiting = latest_waiting_job_for_message(store, c->channel_id, c->account_id, c->message,
                                                [&resumed](const job::JobRun& run) {
                                                  auto it = resumed.find(run.id);
                                                  return it != resumed.end() && it->second == run.finished_at;
                                                });
  if (!waiting) co_return std::nullopt;
  // Marked before the first wait: a second reply to this wait finds nothing to resume.
  resumed[waiting->run.id] = waiting->run.finished_at;
  // The command is shared and const, so the text is changed on a copy; the reply below counts the
  // attachments of the original.
  auto reply_message = c->message;
  reply_message.text = slash_resume_text(c->message);
  // The reply's input is merged with the definition's initial input, so the resumed run does not
  // lose what the job was first given.
  auto input = job::merge_initial_input_for_resume(
      c->gateway->job_runs().definition_initial_input(waiting->definition.id),
      message_resume_input(reply_message));
  // Counted and stored before the launch: afterwards the count could include events of the resumed
  // run itself.
  auto events = co_await store.list_run_events(waiting->run.id);
  app->state.set_notification_runtime_state(
      waiting->run.id,
      job::NotificationRuntimeState{c->now(), static_cast<std::int32_t>(events.size()), false});
  co_await launch_run(c->gateway, waiting->run.id, std::move(input));
  co_return c->reply(
      render_resumed_job_reply(waiting->definition.id, waiting->run.id, c->message.attachments.size()));
}

Task<Reply> handle_resume_job_command(Command c) {
  // Waits for the resume attempt and answers in its place when it found nothing, so "/resume" gets
  // a reply either way.
  auto reply = co_await handle_waiting_job_reply(c);
  if (reply) co_return reply;
  co_return c->reply(std::string(kResumeElsewhere));
}

job::JobChatHandlers<Reply> job_chat_handlers(const Command& c) {
  // Each lambda holds its own shared pointer and passes a copy to the coroutine it starts. The
  // coroutine therefore owns the command and does not depend on the lambda or on the reference
  // given here.
  job::JobChatHandlers<Reply> h;
  h.plan = [c](std::string a) { return handle_plan_mode_command(c, std::move(a)); };
  h.preview = [c](std::string a) { return handle_preview_plan_command(c, std::move(a)); };
  h.plan_job = [c](std::string a) { return handle_proposal_command(c, std::move(a), false); };
  h.e2e = [c](std::string a) { return handle_proposal_command(c, std::move(a), true); };
  h.promote = [c](std::string a) { return handle_promote_plan_command(c, std::move(a)); };
  h.confirm = [c](std::string a) { return handle_confirm_job_command(c, std::move(a)); };
  h.reject = [c](std::string a) { return handle_reject_job_command(c, std::move(a)); };
  h.revise = [c](std::string a) { return handle_revise_job_command(c, std::move(a)); };
  // The argument is ignored because the resume text is read from the message itself.
  h.resume = [c](const std::string&) { return handle_resume_job_command(c); };
  h.job_status = [c](std::string a) { return handle_job_status_command(c, std::move(a)); };
  h.job_workspace = [c](std::string a) { return handle_job_workspace_command(c, std::move(a)); };
  h.jobs = [c] { return handle_jobs_command(c); };
  h.job_stop = [c](std::string a, bool force) { return handle_job_stop_command(c, std::move(a), force); };
  h.job_notify = [c](std::string a) { return handle_job_notify_command(c, std::move(a)); };
  h.remember = [c](std::string a) { return handle_remember_command(c, std::move(a)); };
  h.memories = [c] { return handle_memories_command(c); };
  h.memory_search = [c](std::string a) { return handle_memory_search_command(c, std::move(a)); };
  return h;
}

Task<Reply> dispatch(Command c, job::JobChatAction action) {
  // A local of this coroutine, so the table stays in place until the awaited handler has finished.
  const auto handlers = job_chat_handlers(c);
  auto reply = co_await job::dispatch_job_chat_action<Reply>(std::move(action), handlers);
  // The answer is an optional around an optional: the outer is empty when no handler's answer came
  // back, the inner when the handler itself had no reply. Both end as no reply.
  co_return reply ? std::move(*reply) : std::nullopt;
}

}  // namespace

// The pointer is to the app the gateway owns: it is never null, and callers must not delete it.
Task<job::GatewayJobApp*> ChatHttp::chat_job_app() { co_return &gateway_.job_app(); }

Task<std::optional<channel::Message>> ChatHttp::handle_job_chat_command(std::string channel_id,
                                                                        std::string account_id,
                                                                        channel::Message message,
                                                                        bool native_allowed) {
  // Taken before the message is moved into the command below.
  const auto text = trim_chat_text(message.text);
  const Command c =
      new_chat_command(gateway_.shared_from_this(), std::move(channel_id), std::move(account_id),
                       std::move(message), gateway_.security().dm_scope());

  // Whether the message is a reply is part of the parsing, because a command word without a slash,
  // such as `revise <guidance>`, is offered to users only as an answer to a proposal.
  auto action = job::parse_job_chat_action(text, c->message.reply_to_id.has_value());
  if (!action) {
    // An unknown slash command is left to other handlers and does not become a plan note. With
    // attachments it goes on to the plan mode check like plain text.
    if (text.starts_with("/") && c->message.attachments.empty()) co_return std::nullopt;
    // While a plan is stored, ordinary messages of the chat become notes to it. This path comes
    // before the native command check and is not subject to it.
    if (auto state = stored_plan_mode(c)) co_return co_await handle_plan_mode_followup(c, std::move(*state));
    co_return std::nullopt;
  }
  // "/resume" answers also where the command policy refuses native commands.
  if (action->kind == job::JobChatAction::Kind::Resume) co_return co_await handle_resume_job_command(c);
  // Checked only once a command has been recognized, so ordinary chat text is never answered with
  // the "disabled" reply.
  if (!native_allowed) co_return c->reply(std::string(kNativeCommandsDisabled));
  co_return co_await dispatch(c, std::move(*action));
}

}  // namespace gateway::server
