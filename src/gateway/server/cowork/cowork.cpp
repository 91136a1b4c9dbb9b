/*
 * Turns stored chat sessions into the summaries and details that the cowork HTTP handlers answer
 * with, and holds the text rules they share. A summary is derived from the entry alone; the fuller
 * detail adds the plan preview and looks up the linked proposal and run in the job store. Titles,
 * previews and tool notes pass through the same trimming and shortening, so blank text is treated
 * alike throughout. Nothing here saves a session: append_session_message returns a changed copy,
 * which the caller must store.
 */
#include "gateway/server/cowork/cowork.hpp"

#include <boost/json.hpp>
#include <utility>

#include "internal/jsonx/record.hpp"
#include "job/chat/texts.hpp"
#include "job/proposal/records.hpp"
#include "job/proposal/review.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/text/utf.hpp"

namespace gs = gateway::server;

namespace internal::jsonx {

// The quoted names are the JSON keys clients see, so changing one changes the HTTP interface even
// when the member keeps its name.
JSONX_RECORD_FORM(gs::CoworkSessionSummary, field("session_key", &R::session_key),
                  field("session_id", &R::session_id), field("title", &R::title),
                  field("updated_at", &R::updated_at), field("state", &R::state),
                  field("last_message_preview", &R::last_message_preview), field("channel", &R::channel),
                  field("cwd", &R::cwd), field("model_override", &R::model_override),
                  field("provider_override", &R::provider_override),
                  field("has_plan_mode", &R::has_plan_mode),
                  field("linked_proposal_id", &R::linked_proposal_id),
                  field("linked_run_id", &R::linked_run_id));

JSONX_RECORD_FORM(gs::CoworkSessionDetail, field("session", &R::session), field("messages", &R::messages),
                  field("plan_preview", &R::plan_preview), field("linked_proposal", &R::linked_proposal),
                  field("linked_run", &R::linked_run));

JSONX_RECORD_FORM(gs::CoworkProposalRef, field("id", &R::id), field("title", &R::title),
                  field("summary", &R::summary), field("status", &R::status),
                  field("request_text", &R::request_text), field("updated_at", &R::updated_at));

JSONX_RECORD_FORM(gs::CoworkRunRef, field("id", &R::id), field("job_id", &R::job_id),
                  field("status", &R::status), field("summary", &R::summary), field("error", &R::error),
                  field("current_step_id", &R::current_step_id), field("workspace_dir", &R::workspace_dir));

JSONX_RECORD_FORM(gs::CoworkMessageParams, field("content", &R::content), field("cwd", &R::cwd),
                  field("model", &R::model));

JSONX_RECORD_FORM(gs::CoworkSessionCreateParams, field("cwd", &R::cwd), field("title", &R::title));

JSONX_RECORD_FORM(gs::CoworkPlanParams, field("request_text", &R::request_text),
                  field("guidance", &R::guidance), field("cwd", &R::cwd));

JSONX_RECORD_FORM(gs::CoworkResumeParams, field("content", &R::content));

JSONX_RECORD_FORM(gs::CoworkConfigParams, field("title", &R::title), field("cwd", &R::cwd),
                  field("model", &R::model), field("provider", &R::provider));

}  // namespace internal::jsonx

namespace gateway::server {

JSONX_RECORD_WRITERS(CoworkSessionSummary, CoworkSessionDetail)

using protocol::Json;
using protocol::Path;

namespace {

// Both limits count UTF-16 units, not bytes, and include the three dots of a shortened text.
constexpr std::size_t kTitleUnits = 64;
constexpr std::size_t kPreviewUnits = 120;

bool blank(std::string_view text) { return trim_cowork_text(text).empty(); }

}  // namespace

std::string cowork_session_key(trelmont::uuid::Generator& uuids) {
  // The prefix matters beyond naming: cowork_session_listed uses it to show a new session that has
  // no messages yet.
  return "cowork:" + uuids.v4().to_string();
}

// The result is a view into the caller's text and must not outlive it. Only space, tab, CR and LF
// are trimmed; for " hi\n" first is 1 and last is 2, which gives the two characters "hi".
std::string_view trim_cowork_text(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

std::string compact_cowork_preview(std::string_view text, std::size_t n) {
  const auto trimmed = trim_cowork_text(text);
  if (platform::utf::utf16_length(trimmed) <= n) return std::string(trimmed);
  // Room for the dots comes out of the limit: with n = 64, a longer text keeps 61 units and gains
  // "...". The test for n below 3 stops the unsigned subtraction from wrapping; such a text
  // becomes just the dots.
  const std::size_t keep = n >= 3 ? n - 3 : 0;
  return std::string(platform::utf::truncate_utf16(trimmed, keep)) + "...";
}

// The first source that has something wins: the set title in full, the plan's request shortened,
// the proposal's id, the newest user message, then the newest message of another role.
std::string cowork_message_title(const SessionEntry& entry) {
  if (entry.title && !blank(*entry.title)) return std::string(trim_cowork_text(*entry.title));
  if (entry.plan_mode) return compact_cowork_preview(entry.plan_mode->request_text, kTitleUnits);
  if (entry.linked_proposal_id) return *entry.linked_proposal_id;
  // Messages are appended at the back, so walking in reverse meets the newest first. User messages
  // get a pass of their own, so that a later tool note or reply does not become the title.
  for (auto it = entry.messages.rbegin(); it != entry.messages.rend(); ++it)
    if (it->role == "user" && !blank(it->content)) return compact_cowork_preview(it->content, kTitleUnits);
  for (auto it = entry.messages.rbegin(); it != entry.messages.rend(); ++it)
    if (!blank(it->content)) return compact_cowork_preview(it->content, kTitleUnits);
  return "New chat";
}

std::optional<std::string> session_last_message_preview(const SessionEntry& entry) {
  for (auto it = entry.messages.rbegin(); it != entry.messages.rend(); ++it)
    if (!blank(it->content)) return compact_cowork_preview(it->content, kPreviewUnits);
  // A session with no visible text gives none rather than an empty string.
  return std::nullopt;
}

std::string cowork_session_state(const SessionEntry& entry) {
  // The order decides when several are set: a session in plan mode shows "Plan" even with a linked
  // run, and a run hides the proposal linked beside it.
  if (entry.plan_mode) return "Plan";
  if (entry.linked_run_id) return "Run";
  if (entry.linked_proposal_id) return "Proposal";
  return "Chat";
}

std::string planning_request_text(const std::string& request_text, const std::vector<std::string>& notes) {
  // Without notes the request passes through unchanged. With one note "add tests", the request is
  // followed by an empty line, the heading and "- add tests".
  if (notes.empty()) return request_text;
  std::string out = request_text + "\n\nPlanning conversation notes:";
  for (const auto& note : notes) out += "\n- " + note;
  return out;
}

// A session from elsewhere is hidden while it has no messages, plan or links; one with a cowork
// key is listed even when empty.
bool cowork_session_listed(const std::string& key, const SessionEntry& entry) {
  return !entry.messages.empty() || entry.plan_mode || entry.linked_proposal_id || entry.linked_run_id ||
         key.starts_with("cowork:");
}

// Leaves the given entry untouched and returns a copy with the message at its end, so the caller
// may assign the result over the same variable. The session's update time and the message's
// timestamp are the same `now`.
SessionEntry append_session_message(const SessionEntry& entry, trelmont::uuid::Generator& uuids,
                                    std::int32_t now, std::string role, std::string kind, std::string content,
                                    std::optional<Json> metadata) {
  SessionEntry out = entry;
  out.updated_at = now;
  SessionMessage message;
  message.id = uuids.v4().to_string();
  message.role = std::move(role);
  message.kind = std::move(kind);
  message.content = std::move(content);
  message.timestamp = now;
  // Missing metadata is stored as an empty object, not as null, so readers find an object when
  // none was given.
  message.metadata = metadata ? std::move(*metadata) : Json(boost::json::object());
  out.messages.push_back(std::move(message));
  return out;
}

CoworkSessionSummary cowork_session_summary(const std::string& key, const SessionEntry& entry) {
  CoworkSessionSummary s;
  s.session_key = key;
  s.session_id = entry.session_id;
  s.title = cowork_message_title(entry);
  s.updated_at = entry.updated_at;
  s.state = cowork_session_state(entry);
  s.last_message_preview = session_last_message_preview(entry);
  s.channel = entry.channel;
  s.cwd = entry.cwd;
  s.model_override = entry.model_override;
  s.provider_override = entry.provider_override;
  // Only the fact that a plan is in progress goes into the summary; the plan's text comes with the
  // detail.
  s.has_plan_mode = entry.plan_mode.has_value();
  s.linked_proposal_id = entry.linked_proposal_id;
  s.linked_run_id = entry.linked_run_id;
  return s;
}

// Without a job store the preview and both links stay unset; the overload below starts from this
// result and fills them in.
CoworkSessionDetail cowork_session_detail(const std::string& key, const SessionEntry& entry) {
  return CoworkSessionDetail{cowork_session_summary(key, entry), entry.messages, std::nullopt, std::nullopt,
                             std::nullopt};
}

CoworkSessionDetail cowork_session_detail(const std::string& key, const SessionEntry& entry,
                                          const job::SystemStore& store) {
  CoworkSessionDetail detail = cowork_session_detail(key, entry);
  detail.plan_preview = cowork_plan_preview_text(entry);
  // A link whose record the store does not return is left out of the detail, though its id still
  // stands in the summary.
  if (auto proposal = proposal_ref_from_store(store, entry.linked_proposal_id))
    detail.linked_proposal = proposal->to_json();
  if (auto run = run_ref_from_store(store, entry.linked_run_id)) detail.linked_run = run->to_json();
  return detail;
}

JSONX_RECORD_WRITERS(CoworkProposalRef, CoworkRunRef)

std::optional<CoworkProposalRef> proposal_ref_from_store(const job::SystemStore& store,
                                                         const std::optional<std::string>& id) {
  // No id and an id the store does not know give the same empty result, so callers need a single
  // test.
  if (!id) return std::nullopt;
  auto proposal = store.get_job_proposal(*id);
  if (!proposal) return std::nullopt;
  return CoworkProposalRef{
      proposal->id,           proposal->title,
      proposal->summary,      std::string(job::job_proposal_status_name(proposal->status)),
      proposal->request_text, proposal->updated_at};
}

std::optional<CoworkRunRef> run_ref_from_store(const job::SystemStore& store,
                                               const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto run = store.get_run(*id);
  if (!run) return std::nullopt;
  // Filled by position, so the order must follow the members of CoworkRunRef. The empty sixth
  // value is the current step, set by the loop below; it stays empty when no step is running or
  // waiting for input.
  CoworkRunRef ref{run->id,           run->job_id, job::run_status_name(run->status),
                   run->summary,      run->error,  std::nullopt,
                   run->workspace_dir};
  // The step the run is at: the first step run (store order) that runs or waits for input.
  for (const auto& step : store.list_step_runs(run->id)) {
    if (step.status == job::RunStatus::Running || step.status == job::RunStatus::WaitingForInput) {
      ref.current_step_id = step.step_id;
      break;
    }
  }
  return ref;
}

std::optional<std::string> cowork_plan_preview_text(const SessionEntry& entry) {
  if (!entry.plan_mode) return std::nullopt;
  // The preview is rendered anew from the latest candidate on each call, so after a replan it
  // follows the new plan without a stored copy to update.
  auto candidate = job::JobProposal::from_json(entry.plan_mode->latest_candidate);
  return job::render_job_plan_preview_for_chat(job::proposal_to_plan_preview(candidate, "plan_mode"));
}

std::string cowork_effective_cwd(const SessionEntry& entry, const std::string& fallback) {
  // Blank is treated as unset, but a directory that counts is returned as stored, not trimmed.
  if (entry.cwd && !blank(*entry.cwd)) return *entry.cwd;
  return fallback;
}

std::string cowork_tool_call_text(const std::string& tool_name, const std::optional<std::string>& arguments) {
  constexpr std::size_t kArgumentUnits = 1600;
  return "Tool: " + tool_name + "\n\nArguments:\n" +
         compact_cowork_preview(arguments.value_or("{}"), kArgumentUnits);
}

std::string cowork_tool_result_text(const std::string& tool_name, const std::string& result) {
  constexpr std::size_t kResultUnits = 2400;
  // Shortened by the same rule as the arguments but with a larger cap, so a result of 3000 units
  // keeps 2397 and the dots.
  return "Tool: " + tool_name + "\n\nResult:\n" + compact_cowork_preview(result, kResultUnits);
}

JSONX_RECORD_READERS(CoworkMessageParams, CoworkSessionCreateParams, CoworkPlanParams)

std::string cowork_plan_request_text(const CoworkPlanParams& params) {
  if (params.request_text) {
    // A request text that is blank falls through to the guidance, just as a missing one does; with
    // neither, the result is empty and the caller can test for that.
    if (auto t = trim_cowork_text(*params.request_text); !t.empty()) return std::string(t);
  }
  if (params.guidance) return std::string(trim_cowork_text(*params.guidance));
  return {};
}

JSONX_RECORD_READERS(CoworkResumeParams, CoworkConfigParams)

}  // namespace gateway::server
