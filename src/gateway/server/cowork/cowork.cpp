#include "gateway/server/cowork/cowork.hpp"

#include <boost/json.hpp>
#include <utility>

#include "job/chat/texts.hpp"
#include "job/proposal/records.hpp"
#include "job/proposal/review.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "platform/utf.hpp"

namespace gateway::server {

using protocol::Json;
using protocol::ObjectReader;
using protocol::Path;

namespace {

constexpr std::size_t kTitleUnits = 64;
constexpr std::size_t kPreviewUnits = 120;

bool blank(std::string_view text) { return trim_cowork_text(text).empty(); }

}  // namespace

std::string cowork_session_key(trelmont::uuid::Generator& uuids) {
  return "cowork:" + uuids.v4().to_string();
}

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
  const std::size_t keep = n >= 3 ? n - 3 : 0;
  return std::string(platform::utf::truncate_utf16(trimmed, keep)) + "...";
}

std::string cowork_message_title(const SessionEntry& entry) {
  if (entry.title && !blank(*entry.title)) return std::string(trim_cowork_text(*entry.title));
  if (entry.plan_mode) return compact_cowork_preview(entry.plan_mode->request_text, kTitleUnits);
  if (entry.linked_proposal_id) return *entry.linked_proposal_id;
  for (auto it = entry.messages.rbegin(); it != entry.messages.rend(); ++it)
    if (it->role == "user" && !blank(it->content)) return compact_cowork_preview(it->content, kTitleUnits);
  for (auto it = entry.messages.rbegin(); it != entry.messages.rend(); ++it)
    if (!blank(it->content)) return compact_cowork_preview(it->content, kTitleUnits);
  return "New chat";
}

std::optional<std::string> session_last_message_preview(const SessionEntry& entry) {
  for (auto it = entry.messages.rbegin(); it != entry.messages.rend(); ++it)
    if (!blank(it->content)) return compact_cowork_preview(it->content, kPreviewUnits);
  return std::nullopt;
}

std::string cowork_session_state(const SessionEntry& entry) {
  if (entry.plan_mode) return "Plan";
  if (entry.linked_run_id) return "Run";
  if (entry.linked_proposal_id) return "Proposal";
  return "Chat";
}

std::string planning_request_text(const std::string& request_text, const std::vector<std::string>& notes) {
  if (notes.empty()) return request_text;
  std::string out = request_text + "\n\nPlanning conversation notes:";
  for (const auto& note : notes) out += "\n- " + note;
  return out;
}

bool cowork_session_listed(const std::string& key, const SessionEntry& entry) {
  return !entry.messages.empty() || entry.plan_mode || entry.linked_proposal_id || entry.linked_run_id ||
         key.starts_with("cowork:");
}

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
  message.metadata = metadata ? std::move(*metadata) : Json(boost::json::object());
  out.messages.push_back(std::move(message));
  return out;
}

Json CoworkSessionSummary::to_json() const {
  boost::json::object o;
  o.emplace("session_key", session_key);
  o.emplace("session_id", session_id);
  o.emplace("title", title);
  o.emplace("updated_at", updated_at);
  o.emplace("state", state);
  if (last_message_preview) o.emplace("last_message_preview", *last_message_preview);
  if (channel) o.emplace("channel", *channel);
  if (cwd) o.emplace("cwd", *cwd);
  if (model_override) o.emplace("model_override", *model_override);
  if (provider_override) o.emplace("provider_override", *provider_override);
  o.emplace("has_plan_mode", has_plan_mode);
  if (linked_proposal_id) o.emplace("linked_proposal_id", *linked_proposal_id);
  if (linked_run_id) o.emplace("linked_run_id", *linked_run_id);
  return o;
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
  s.has_plan_mode = entry.plan_mode.has_value();
  s.linked_proposal_id = entry.linked_proposal_id;
  s.linked_run_id = entry.linked_run_id;
  return s;
}

Json CoworkSessionDetail::to_json() const {
  boost::json::object o;
  o.emplace("session", session.to_json());
  boost::json::array list;
  for (const auto& m : messages) list.push_back(m.to_json());
  o.emplace("messages", std::move(list));
  if (plan_preview) o.emplace("plan_preview", *plan_preview);
  if (linked_proposal) o.emplace("linked_proposal", *linked_proposal);
  if (linked_run) o.emplace("linked_run", *linked_run);
  return o;
}

CoworkSessionDetail cowork_session_detail(const std::string& key, const SessionEntry& entry) {
  return CoworkSessionDetail{cowork_session_summary(key, entry), entry.messages, std::nullopt, std::nullopt,
                             std::nullopt};
}

CoworkSessionDetail cowork_session_detail(const std::string& key, const SessionEntry& entry,
                                          const job::SystemStore& store) {
  CoworkSessionDetail detail = cowork_session_detail(key, entry);
  detail.plan_preview = cowork_plan_preview_text(entry);
  if (auto proposal = proposal_ref_from_store(store, entry.linked_proposal_id))
    detail.linked_proposal = proposal->to_json();
  if (auto run = run_ref_from_store(store, entry.linked_run_id)) detail.linked_run = run->to_json();
  return detail;
}

Json CoworkProposalRef::to_json() const {
  return boost::json::object{{"id", id},
                             {"title", title},
                             {"summary", summary},
                             {"status", status},
                             {"request_text", request_text},
                             {"updated_at", updated_at}};
}

Json CoworkRunRef::to_json() const {
  boost::json::object o;
  o.emplace("id", id);
  o.emplace("job_id", job_id);
  o.emplace("status", status);
  if (summary) o.emplace("summary", *summary);
  if (error) o.emplace("error", *error);
  if (current_step_id) o.emplace("current_step_id", *current_step_id);
  if (workspace_dir) o.emplace("workspace_dir", *workspace_dir);
  return o;
}

std::optional<CoworkProposalRef> proposal_ref_from_store(const job::SystemStore& store,
                                                         const std::optional<std::string>& id) {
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
  auto candidate = job::JobProposal::from_json(entry.plan_mode->latest_candidate);
  return job::render_job_plan_preview_for_chat(job::proposal_to_plan_preview(candidate, "plan_mode"));
}

std::string cowork_effective_cwd(const SessionEntry& entry, const std::string& fallback) {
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
  return "Tool: " + tool_name + "\n\nResult:\n" + compact_cowork_preview(result, kResultUnits);
}

CoworkMessageParams CoworkMessageParams::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "CoworkMessageParams");
  auto content = r.text("content");
  CoworkMessageParams out;
  out.cwd = r.text("cwd");
  out.model = r.text("model");
  out.content = protocol::required(r, content, "content");
  return out;
}

CoworkSessionCreateParams CoworkSessionCreateParams::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "CoworkSessionCreateParams");
  CoworkSessionCreateParams out;
  out.cwd = r.text("cwd");
  out.title = r.text("title");
  return out;
}

CoworkPlanParams CoworkPlanParams::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "CoworkPlanParams");
  CoworkPlanParams out;
  out.request_text = r.text("request_text");
  out.guidance = r.text("guidance");
  out.cwd = r.text("cwd");
  return out;
}

std::string cowork_plan_request_text(const CoworkPlanParams& params) {
  if (params.request_text) {
    if (auto t = trim_cowork_text(*params.request_text); !t.empty()) return std::string(t);
  }
  if (params.guidance) return std::string(trim_cowork_text(*params.guidance));
  return {};
}

CoworkResumeParams CoworkResumeParams::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "CoworkResumeParams");
  auto content = r.text("content");
  CoworkResumeParams out;
  out.content = protocol::required(r, content, "content");
  return out;
}

CoworkConfigParams CoworkConfigParams::from_json(const Json& v, const Path& path) {
  ObjectReader r(v, path, "CoworkConfigParams");
  CoworkConfigParams out;
  out.title = r.text("title");
  out.cwd = r.text("cwd");
  out.model = r.text("model");
  out.provider = r.text("provider");
  return out;
}

}  // namespace gateway::server
