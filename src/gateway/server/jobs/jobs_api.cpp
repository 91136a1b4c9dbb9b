// The jobs API: job definitions, runs, run control, the job run UI and questions over job artifacts, over
// RPC and HTTP. The handlers are thin: runs start and stop through the gateway's job run operations, the UI
// documents come from the job front end, answers from the job chat service.

#include "gateway/server/jobs/jobs_api.hpp"

#include <boost/json.hpp>
#include <utility>

#include "acp/runtime.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/core/json_answer.hpp"
#include "gateway/server/jobs/jobs_http.hpp"
#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/method.hpp"
#include "job/app/app.hpp"
#include "job/chat/service.hpp"
#include "job/memory/records.hpp"
#include "job/store/records.hpp"
#include "job/store/store.hpp"
#include "job/ui/timeline.hpp"
#include "job/ui/ui.hpp"
#include "platform/json/value.hpp"
#include "platform/text/utf.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, the frame belongs to the request that awaits its handler, and the gateway's shared owner holds
// the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

namespace json = boost::json;

// What a view of runs shows: the store as the other processes left it, with the runs whose executor is gone
// settled first by the rule for such runs (job/engine/interrupted.hpp), each under its lock and only when
// that lock is free, as the gateway's tick settles them.
platform::Task<void> take_in_runs_to_show(Gateway& gateway) {
  // The changes come in first, so that the settling below starts from the runs as other processes
  // last saved them. Each run settled here whose definition is stored also passes through its
  // finish hook, so a request that only reads runs can still change the store and set off a chat
  // notice.
  co_await gateway.job_store().take_in_changes();
  co_await gateway.job_runs().settle_interrupted_job_runs();
}

// How often the job run UI stream looks again while the run is Pending or Running.
constexpr std::int64_t kJobUiPollMs = 700;
// The reconnection time sent before the stream of a finished run ends.
constexpr std::int64_t kJobUiRetryMs = 60000;

// Builds the error without throwing it. The HTTP handlers throw the result where the RPC methods
// answer with `refuse`, and both use the same codes for an unknown job or run.
HttpError not_found(std::string_view code, std::string_view message) {
  return http_error(404, "NotFound", code, message);
}

// The answer shape of calls that change something: `status_and("created", "job", value)` gives
// {"status": "created", "job": value}. The key must differ from "status", since `emplace` leaves a
// member that is already there untouched.
json::object status_and(std::string_view status, std::string_view key, json::value value) {
  json::object out;
  out.emplace("status", status);
  out.emplace(key, std::move(value));
  return out;
}

// Reads one text member of the params, with a separate refusal for each way it can fail: no
// params, params that are not an object, and no usable member. A member of the wrong type counts
// as missing, so {"job_id": 7} is refused with "missing_job_id". An empty string passes, and the
// later lookup has to deal with it.
std::variant<std::string, ErrorShape> string_param(const RequestFrame& frame, std::string_view key,
                                                   std::string_view missing, std::string_view invalid,
                                                   std::string_view missing_key_code,
                                                   std::string_view missing_key) {
  if (!frame.params) return ErrorShape::make("missing_params", std::string(missing));
  if (!frame.params->is_object()) return ErrorShape::make("invalid_params", std::string(invalid));
  const auto* value = frame.params->get_object().if_contains(key);
  if (value == nullptr || !value->is_string())
    return ErrorShape::make(std::string(missing_key_code), std::string(missing_key));
  return std::string(value->get_string());
}

// Writes an optional value so that its absence stays visible: no value becomes null and a value v
// becomes [v]. A result that is itself JSON null is therefore [null] and stays distinct from no
// result at all.
json::value array_form(const std::optional<json::value>& value) {
  if (!value) return nullptr;
  return json::array{*value};
}

json::value array_form(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return json::array{json::string(*value)};
}

// Null for a non-object, a missing member and a member that is not a string, so callers may pass
// any JSON and then call `get_string` on what they get. The pointer leads into `object` and is
// valid only while that object lives unchanged.
const json::value* string_member(const json::value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* value = object.get_object().if_contains(key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// The linked ACP sessions and ACP runs of a job run, and their grouping under the job's nodes.
std::pair<std::vector<job::JobUiRemoteLink>, std::vector<job::JobUiHandoff>> resolve_remote_ui_for_job_run(
    const acp::AcpRuntime& acp, const job::SystemStore& store, std::string_view run_id) {
  std::pair<std::vector<job::JobUiRemoteLink>, std::vector<job::JobUiHandoff>> out;
  auto run = store.get_run(run_id);
  // An unknown run gives two empty lists, the same as a run without links. Whether the run exists
  // is for the caller to find out, here from the snapshot.
  if (!run) return out;
  for (const auto& session : acp.list_sessions()) {
    if (!linkage_matches_job_run(*run, session_linkage(session))) continue;
    out.first.push_back(acp_session_remote_link(session));
    // `append_handoff` copies the link it is given. The reference to the last element must not be
    // kept beyond this call, because the next `push_back` may move the vector's storage.
    append_handoff(out.second, out.first.back());
  }
  for (const auto& acp_run : acp.list_runs()) {
    if (!linkage_matches_job_run(*run, run_linkage(acp_run))) continue;
    out.first.push_back(acp_run_remote_link(acp_run));
    append_handoff(out.second, out.first.back());
  }
  return out;
}

platform::Task<std::optional<job::JobUiSnapshot>> job_ui_snapshot(const acp::AcpRuntime& acp,
                                                                  job::SystemStore& store,
                                                                  std::string run_id) {
  // The links are resolved before `run_id` is moved into the builder, as the resolver only views
  // the string. An empty snapshot is what the callers answer as "job_run_not_found".
  auto [links, handoffs] = resolve_remote_ui_for_job_run(acp, store, run_id);
  co_return co_await job::build_job_ui_snapshot(store, std::move(run_id), std::move(links),
                                                std::move(handoffs));
}

// Decides whether the event stream keeps polling. WaitingForInput is not live in this sense, so
// the stream closes for a run in that state just as it does for one that has ended.
bool job_run_is_live(const job::JobRun& run) {
  return run.status == job::RunStatus::Pending || run.status == job::RunStatus::Running;
}

// A definition decoded from JSON, or the "invalid_params" message.
std::variant<job::JobDefinition, std::string> decode_definition(const json::value& value) {
  // Turns a decoding failure into a message, because RPC answers it with a refusal frame while
  // HTTP throws it as a bad request. Only `DecodeError` is caught; another exception passes on to
  // the caller.
  try {
    return job::JobDefinition::from_json(value);
  } catch (const platform::json::DecodeError& e) {
    return "Invalid job definition: " + e.decode_text();
  }
}

// Same contract as `decode_definition`: the parameters, or a message that the RPC method and the
// HTTP handler each report in their own way under "invalid_params".
std::variant<job::JobAskParams, std::string> decode_ask_params(const json::value& value) {
  try {
    return job::JobAskParams::from_json(value);
  } catch (const platform::json::DecodeError& e) {
    return "Invalid job ask params: " + e.decode_text();
  }
}

// The body of a definition route: UTF-8, then JSON (nesting up to 1024), then a definition.
job::JobDefinition definition_body(const std::string& body) {
  // Text that does not parse and JSON of the wrong shape are told apart by their codes,
  // "invalid_json" and "invalid_params". Both leave by exception, so a handler that gets a value
  // back may go straight on to saving it.
  const auto value = parse_request_json(body, "invalid_json", "Invalid job definition payload: ");
  auto decoded = decode_definition(value);
  if (auto* message = std::get_if<std::string>(&decoded)) throw bad_request("invalid_params", *message);
  return std::get<job::JobDefinition>(std::move(decoded));
}

}  // namespace

// ---- pure pieces ----

std::variant<std::string, ErrorShape> parse_job_id_param(const RequestFrame& frame) {
  return string_param(frame, "job_id", "Missing job lookup parameters",
                      "Job lookup params must be an object with job_id", "missing_job_id",
                      "Missing job_id in params");
}

std::variant<std::string, ErrorShape> parse_job_run_id_param(const RequestFrame& frame) {
  return string_param(frame, "run_id", "Missing job run lookup parameters",
                      "Job run lookup params must be an object with run_id", "missing_run_id",
                      "Missing run_id in params");
}

std::optional<json::value> session_linkage(const acp::AcpSession& session) {
  // An empty metadata object means the session is linked to nothing. Anything else is returned as
  // it is, even if it is not an object; `linkage_matches_job_run` rejects such values itself.
  if (session.metadata.is_object() && session.metadata.get_object().empty()) return std::nullopt;
  return session.metadata;
}

// A run has no metadata field of its own: its linkage is the "metadata" member of the request that
// started it. The member is returned whatever its type, so callers must check that it is an object
// before reading ids from it.
std::optional<json::value> run_linkage(const acp::AcpRun& run) {
  if (!run.request.is_object()) return std::nullopt;
  const auto* metadata = run.request.get_object().if_contains("metadata");
  if (metadata == nullptr) return std::nullopt;
  return *metadata;
}

// One agreeing member is enough, and the members are tried from the narrowest to the widest. A run
// id that differs does not end the search: linkage naming run "r1" and job "j1" also matches run
// "r2" of job "j1", through the job id.
bool linkage_matches_job_run(const job::JobRun& run, const std::optional<json::value>& linkage) {
  if (!linkage || !linkage->is_object()) return false;
  if (const auto* id = string_member(*linkage, "linked_job_run_id");
      id != nullptr && id->get_string() == run.id)
    return true;
  if (const auto* job = string_member(*linkage, "linked_job_id");
      job != nullptr && job->get_string() == run.job_id)
    return true;
  // The workspaces are compared as plain text, without normalizing the paths, so "/w/a" and
  // "/w/a/" do not match. A run without a workspace directory cannot match this way.
  if (const auto* workspace = string_member(*linkage, "linked_workspace");
      workspace != nullptr && run.workspace_dir)
    return workspace->get_string() == *run.workspace_dir;
  return false;
}

// Empty when there is no linkage, when it is not an object, or when the id is missing or not a
// string. `append_handoff` takes that as a link that belongs to no node.
std::optional<std::string> linkage_node_id(const std::optional<json::value>& linkage) {
  if (!linkage) return std::nullopt;
  const auto* node = string_member(*linkage, "linked_job_node_id");
  if (node == nullptr) return std::nullopt;
  return std::string(node->get_string());
}

std::optional<std::string> linkage_step_id(const std::optional<json::value>& linkage) {
  if (!linkage) return std::nullopt;
  const auto* step = string_member(*linkage, "linked_job_step_id");
  if (step == nullptr) return std::nullopt;
  return std::string(step->get_string());
}

// Files a link under its pair of node id and step id, both read from the "linkage" member of the
// link's own metadata. A link without a node id is left out of the groups, while it stays in the
// caller's flat list of links.
void append_handoff(std::vector<job::JobUiHandoff>& handoffs, const job::JobUiRemoteLink& link) {
  std::optional<json::value> linkage;
  if (link.metadata.is_object())
    if (const auto* value = link.metadata.get_object().if_contains("linkage")) linkage = *value;
  auto node = linkage_node_id(linkage);
  if (!node) return;
  auto step = linkage_step_id(linkage);
  for (auto& handoff : handoffs) {
    // The step id is compared as an optional, so links without a step form a group of their own.
    // Links for (n1, none), (n1, s1) and (n1, none) end as two groups, the first holding two
    // links. Groups keep the order in which their first link arrived.
    if (handoff.node_id == *node && handoff.step_id == step) {
      handoff.remote.push_back(link);
      return;
    }
  }
  handoffs.push_back(job::JobUiHandoff{*node, step, {link}});
}

// Takes the first text that is not blank, in the order content, stdout, error. With content "  "
// and stdout "done\n" the summary is "done". Once the result yields text the error is not looked
// at, even if the run has one.
std::optional<std::string> run_result_summary(const acp::AcpRun& run) {
  if (run.result && run.result->is_object()) {
    const auto* content = string_member(*run.result, "content");
    if (content != nullptr && !platform::utf::is_blank(content->get_string()))
      return platform::utf::trimmed(content->get_string());
    const auto* out = string_member(*run.result, "stdout");
    if (out != nullptr && !platform::utf::is_blank(out->get_string()))
      return platform::utf::trimmed(out->get_string());
  }
  if (run.error && !platform::utf::is_blank(*run.error)) return platform::utf::trimmed(*run.error);
  return std::nullopt;
}

job::JobUiRemoteLink acp_session_remote_link(const acp::AcpSession& session) {
  job::JobUiRemoteLink link;
  // The prefix keeps the two kinds of link apart in one list: a session and a run that share the
  // id "a1" become "acp-session:a1" and "acp-run:a1".
  link.id = "acp-session:" + session.id;
  link.kind = "acp_session";
  link.title = session.id;
  link.status = session.status;
  link.summary = session.target_id;
  link.detail = session.workspace ? session.workspace : session.cwd;
  json::object metadata;
  metadata.emplace("target_id", session.target_id);
  metadata.emplace("session_key", session.session_key);
  // `append_handoff` finds the node and step ids through this key. If it were renamed here alone,
  // the session would still be listed but would drop out of the groups.
  metadata.emplace("linkage", session.metadata);
  metadata.emplace("last_error", array_form(session.last_error));
  metadata.emplace("created_at", session.created_at);
  metadata.emplace("updated_at", session.updated_at);
  link.metadata = std::move(metadata);
  return link;
}

job::JobUiRemoteLink acp_run_remote_link(const acp::AcpRun& run) {
  job::JobUiRemoteLink link;
  link.id = "acp-run:" + run.id;
  link.kind = "acp_run";
  link.title = run.id;
  link.status = run.status;
  link.summary = run_result_summary(run);
  // The request is free-form JSON, so the message is taken only if it is a string; otherwise the
  // link simply has no detail.
  if (const auto* message = string_member(run.request, "message"))
    link.detail = std::string(message->get_string());
  json::object metadata;
  metadata.emplace("target_id", run.target_id);
  metadata.emplace("session_id", run.session_id);
  metadata.emplace("session_key", run.session_key);
  metadata.emplace("backend", run.backend);
  metadata.emplace("linkage", array_form(run_linkage(run)));
  metadata.emplace("result", array_form(run.result));
  metadata.emplace("error", array_form(run.error));
  metadata.emplace("created_at", run.created_at);
  metadata.emplace("updated_at", run.updated_at);
  link.metadata = std::move(metadata);
  return link;
}

// The first step in store order that is Running or WaitingForInput, so a step that waits for an
// answer counts as current too. Empty when no step is in either state, which also covers a run id
// without steps.
std::optional<std::string> current_run_step_id(const job::SystemStore& store, std::string_view run_id) {
  for (const auto& step : store.list_step_runs(run_id))
    if (step.status == job::RunStatus::Running || step.status == job::RunStatus::WaitingForInput)
      return step.step_id;
  return std::nullopt;
}

// ---- RPC ----

platform::Task<ResponseFrame> JobsHttp::jobs_list_method(const RequestFrame& frame) {
  auto& store = gateway_.job_store();
  // Definitions that other processes saved become visible only through this call. The list is then
  // built without another suspension, so it reflects one state of the store.
  co_await store.take_in_changes();
  co_return ResponseFrame::success(frame.id,
                                   one_member("jobs", job::records_to_json(store.list_definitions())));
}

platform::Task<ResponseFrame> JobsHttp::jobs_get_method(const RequestFrame& frame) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  auto id = parse_job_id_param(frame);
  if (auto* error = std::get_if<ErrorShape>(&id)) co_return ResponseFrame::failure(frame.id, *error);
  if (auto definition = store.get_definition(std::get<std::string>(id)))
    co_return ResponseFrame::success(frame.id, one_member("job", definition->to_json()));
  co_return refuse(frame, "job_not_found", "Job not found: " + std::get<std::string>(id));
}

// The params as a whole are the definition, with no wrapping member. `create` picks the status
// word and whether the id must be known: only an update looks the id up first and refuses an
// unknown one.
platform::Task<ResponseFrame> JobsHttp::jobs_save_method(const RequestFrame& frame, bool create) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  if (!frame.params) co_return refuse(frame, "missing_params", "Missing job definition payload");
  auto decoded = decode_definition(*frame.params);
  if (auto* message = std::get_if<std::string>(&decoded)) co_return refuse(frame, "invalid_params", *message);
  auto& definition = std::get<job::JobDefinition>(decoded);
  if (!create && !store.get_definition(definition.id))
    co_return refuse(frame, "job_not_found", "Job not found: " + definition.id);
  co_await store.save_definition(definition);
  co_return ResponseFrame::success(frame.id,
                                   status_and(create ? "created" : "updated", "job", definition.to_json()));
}

// Both outcomes carry either a run or a refusal text, so one ending serves all the controls. The
// status word names the request, not the state of the run: a plain cancel of a Running job answers
// "cancelling" with the run still Running, while a cancel of a Pending one answers the same word
// with a run that is already Cancelled.
platform::Task<ResponseFrame> JobsHttp::jobs_control_method(const RequestFrame& frame, JobControl control) {
  co_await gateway_.job_store().take_in_changes();
  auto id = parse_job_id_param(frame);
  if (auto* error = std::get_if<ErrorShape>(&id)) co_return ResponseFrame::failure(frame.id, *error);
  std::variant<job::JobRun, std::string> outcome;
  std::string status;
  std::string code;
  if (control == JobControl::Run) {
    // The run comes back once it is created and handed to the launch; its execution goes on as a
    // background task. "started" therefore says nothing about how the run ends.
    outcome = co_await gateway_.job_runs().trigger_job_definition(std::get<std::string>(id),
                                                                  job::TriggerSource::manual(), std::nullopt);
    status = "started";
    code = "job_run_failed";
  } else {
    const bool force = control == JobControl::ForceCancel;
    outcome = co_await gateway_.job_runs().cancel_job_definition_run(std::get<std::string>(id), force);
    status = force ? "force_cancelling" : "cancelling";
    code = force ? "job_force_cancel_failed" : "job_cancel_failed";
  }
  if (auto* run = std::get_if<job::JobRun>(&outcome))
    co_return ResponseFrame::success(frame.id, status_and(status, "run", run->to_json()));
  co_return refuse(frame, code, std::get<std::string>(outcome));
}

platform::Task<ResponseFrame> JobsHttp::jobs_runs_list_method(const RequestFrame& frame) {
  auto& store = gateway_.job_store();
  co_await take_in_runs_to_show(gateway_);
  co_return ResponseFrame::success(frame.id, one_member("runs", job::records_to_json(store.list_runs())));
}

platform::Task<ResponseFrame> JobsHttp::jobs_run_view_method(const RequestFrame& frame, JobRunView view) {
  auto& store = gateway_.job_store();
  co_await take_in_runs_to_show(gateway_);
  auto id = parse_job_run_id_param(frame);
  if (auto* error = std::get_if<ErrorShape>(&id)) co_return ResponseFrame::failure(frame.id, *error);
  // The reply doubles as the record of success: a branch that finds nothing leaves it as
  // constructed, and the check at the end relies on that state not being `ok`. A new view must set
  // the reply only when it has something to show.
  ResponseFrame reply;
  const auto& run_id = std::get<std::string>(id);
  const auto run = store.get_run(run_id);
  // This view does not look at `run`: the snapshot builder decides whether the run exists. The
  // other two views need the stored run, as their lists alone would not reveal an unknown id.
  if (view == JobRunView::Ui) {
    auto snapshot = co_await job_ui_snapshot(gateway_.acp_runtime(), store, run_id);
    if (snapshot) reply = ResponseFrame::success(frame.id, one_member("snapshot", snapshot->to_json()));
  } else if (run && view == JobRunView::Timeline) {
    auto timeline = co_await job::load_run_ui_timeline(store, run_id);
    reply = ResponseFrame::success(frame.id, one_member("timeline", job::records_to_json(timeline)));
  } else if (run) {
    json::object payload;
    payload.emplace("run", run->to_json());
    payload.emplace("steps", job::records_to_json(store.list_step_runs(run_id)));
    payload.emplace("artifacts", job::records_to_json(store.list_artifacts(run_id)));
    reply = ResponseFrame::success(frame.id, std::move(payload));
  }
  if (!reply.ok) reply = refuse(frame, "job_run_not_found", "Job run not found: " + run_id);
  co_return reply;
}

platform::Task<ResponseFrame> JobsHttp::jobs_ask_method(const RequestFrame& frame) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  if (!frame.params) co_return refuse(frame, "missing_params", "Missing job ask params");
  auto decoded = decode_ask_params(*frame.params);
  if (auto* message = std::get_if<std::string>(&decoded)) co_return refuse(frame, "invalid_params", *message);
  // The service holds no state from earlier questions, since a new one is made for each request.
  // It lives in this coroutine's frame and so outlasts the awaited `ask`.
  job::ChatService chat(store);
  auto outcome = co_await chat.ask(std::get<job::JobAskParams>(std::move(decoded)));
  // No answer means the question was refused. A refusal without a text still gives a failure
  // frame, with an empty message.
  if (outcome.answer) co_return ResponseFrame::success(frame.id, outcome.answer->to_json());
  co_return refuse(frame, "job_ask_failed", outcome.refusal.value_or(""));
}

// ---- HTTP ----

platform::Task<void> JobsHttp::handle_list_jobs(ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  co_await write_json_ok(writer, one_member("jobs", job::records_to_json(store.list_definitions())));
}

platform::Task<void> JobsHttp::handle_create_job(Request& request, ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  // A body that cannot be read or decoded throws here, before the save, so a bad request leaves
  // the stored definitions as they were.
  auto definition = definition_body(co_await gateway_.read_body(request));
  co_await store.save_definition(definition);
  co_await write_json_ok(writer, status_and("created", "job", definition.to_json()));
}

platform::Task<void> JobsHttp::handle_get_job(std::string id, ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  auto definition = store.get_definition(id);
  if (!definition) throw not_found("job_not_found", "Job not found: " + id);
  co_await write_json_ok(writer, one_member("job", definition->to_json()));
}

platform::Task<void> JobsHttp::handle_update_job(Request& request, std::string id, ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  // The id is checked before the body is read, so an unknown job answers "job_not_found" even when
  // the body is malformed too.
  if (!store.get_definition(id)) throw not_found("job_not_found", "Job not found: " + id);
  auto definition = definition_body(co_await gateway_.read_body(request));
  // The id in the path wins over the one in the body: updating "a" with a body that says "b" saves
  // and answers "a". Without this line the save would go to "b", a job whose existence was not
  // checked.
  definition.id = id;
  co_await store.save_definition(definition);
  co_await write_json_ok(writer, status_and("updated", "job", definition.to_json()));
}

platform::Task<void> JobsHttp::handle_job_action(std::string id, std::string action, ResponseWriter& writer) {
  co_await gateway_.job_store().take_in_changes();
  std::variant<job::JobRun, std::string> outcome;
  std::string status;
  std::string code;
  // The HTTP twin of `jobs_control_method`, with the control given as a word. "run" and
  // "force-cancel" are recognized, and every other word is taken as a plain cancel, so a new
  // action needs its own branch here.
  if (action == "run") {
    outcome =
        co_await gateway_.job_runs().trigger_job_definition(id, job::TriggerSource::manual(), std::nullopt);
    status = "started";
    code = "job_run_failed";
  } else {
    const bool force = action == "force-cancel";
    outcome = co_await gateway_.job_runs().cancel_job_definition_run(id, force);
    status = force ? "force_cancelling" : "cancelling";
    code = force ? "job_force_cancel_failed" : "job_cancel_failed";
  }
  // An unknown job is reported under the code of the action, not as "job_not_found": running one
  // gives "job_run_failed" with the text "Unknown job definition: " and the id.
  if (auto* message = std::get_if<std::string>(&outcome)) throw bad_request(code, *message);
  co_await write_json_ok(writer, status_and(status, "run", std::get<job::JobRun>(outcome).to_json()));
}

platform::Task<void> JobsHttp::handle_job_ask(Request& request, ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  auto decoded = decode_ask_params(co_await gateway_.read_json_request_body(request));
  if (auto* message = std::get_if<std::string>(&decoded)) throw bad_request("invalid_params", *message);
  job::ChatService chat(store);
  auto outcome = co_await chat.ask(std::get<job::JobAskParams>(std::move(decoded)));
  // The same refusal as over RPC, thrown instead of returned, so nothing has been written to the
  // response when it leaves the handler.
  if (!outcome.answer) throw bad_request("job_ask_failed", outcome.refusal.value_or(""));
  co_await write_json_ok(writer, outcome.answer->to_json());
}

platform::Task<void> JobsHttp::handle_list_job_runs(ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await take_in_runs_to_show(gateway_);
  co_await write_json_ok(writer, one_member("runs", job::records_to_json(store.list_runs())));
}

platform::Task<void> JobsHttp::handle_get_job_run(std::string id, ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await take_in_runs_to_show(gateway_);
  auto run = store.get_run(id);
  if (!run) throw not_found("job_run_not_found", "Job run not found: " + id);
  // The same three members as the detail view of `jobs_run_view_method`. Clients of both
  // transports read this shape, so a change here belongs there as well.
  json::object payload;
  payload.emplace("run", run->to_json());
  payload.emplace("steps", job::records_to_json(store.list_step_runs(id)));
  payload.emplace("artifacts", job::records_to_json(store.list_artifacts(id)));
  co_await write_json_ok(writer, payload);
}

platform::Task<void> JobsHttp::handle_job_run_ui(std::string id, ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await take_in_runs_to_show(gateway_);
  auto snapshot = co_await job_ui_snapshot(gateway_.acp_runtime(), store, id);
  if (!snapshot) throw not_found("job_run_not_found", "Job run not found: " + id);
  co_await write_json_ok(writer, one_member("snapshot", snapshot->to_json()));
}

platform::Task<void> JobsHttp::handle_job_run_events(std::string id, ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await take_in_runs_to_show(gateway_);
  // The lookup has to come first: an empty timeline would not tell an unknown run from one that
  // has no entries yet.
  if (!store.get_run(id)) throw not_found("job_run_not_found", "Job run not found: " + id);
  auto timeline = co_await job::load_run_ui_timeline(store, id);
  co_await write_json_ok(writer, one_member("timeline", job::records_to_json(timeline)));
}

platform::Task<void> JobsHttp::handle_job_run_event_stream(Request& request, std::string id,
                                                           ResponseWriter& writer) {
  auto& store = gateway_.job_store();
  co_await store.take_in_changes();
  // This check must stand before the header is written. Once status 200 is out, an unknown run
  // could no longer be answered with 404.
  if (!store.get_run(id)) throw not_found("job_run_not_found", "Job run not found: " + id);
  internal::httpx::EventStreamWriter out(writer);
  out.write_header(200);
  const auto connected = platform::json::write(one_member("run_id", json::string(id)));
  // Sent without an event id, so the client's last event id is left alone and a reconnection still
  // names the last timeline entry it received.
  co_await out.write_event(std::nullopt, std::string_view("connected"), std::string_view(connected));
  // A client that lost the stream asks again with the id of the last entry it received (Last-Event-ID): the
  // stream goes on after that entry's position. An id the timeline does not hold starts over.
  const auto resume = internal::httpx::last_event_id(request);
  // The number of entries at the front of the timeline that are done with, which is also the index
  // of the next one to send. This counts on the timeline keeping its order and growing at the end.
  std::size_t sent = 0;
  for (bool first = true;; first = false) {
    auto timeline = co_await job::load_run_ui_timeline(store, id);
    // The id is looked up on the first pass only; afterwards `sent` alone holds the position. With
    // five entries and the id of the third, `sent` becomes 3 and the entries at indexes 3 and 4
    // follow. If an id occurred twice, the later place would count.
    if (first && resume) {
      for (std::size_t i = 0; i < timeline.size(); ++i)
        if (timeline[i].id == *resume) sent = i + 1;
    }
    for (std::size_t i = sent; i < timeline.size(); ++i) {
      const auto data = platform::json::write(timeline[i].to_json());
      // The entry's own id goes out as the event id. It is what a reconnecting client sends back,
      // so it has to be the value that the lookup above compares with.
      co_await out.write_event(std::string_view(timeline[i].id), std::string_view("job_ui_event"),
                               std::string_view(data));
    }
    // The position never moves back. If a later read gave 3 entries after 5 were sent, `sent`
    // would stay 5 and nothing would be repeated.
    sent = std::max(sent, timeline.size());
    auto run = store.get_run(id);
    // A run that is gone from the store ends the stream without the closing event, as there is no
    // record left to send with it.
    if (!run) co_return;
    if (job_run_is_live(*run)) {
      // Each pass loads the whole timeline again and sends only what lies past `sent`, so the
      // pause bounds both the load on the store and the delay before a new entry shows.
      co_await platform::sleep_ms(kJobUiPollMs);
      continue;
    }
    const auto data = platform::json::write(run->to_json());
    // The stream ends by design here: a client that reconnects all the same waits long before it does.
    co_await out.write_retry(kJobUiRetryMs);
    // The closing event carries the run's last record, so the client learns the final status
    // without another request. Like the "connected" event it has no id, which keeps the resume
    // position at the last timeline entry.
    co_await out.write_event(std::nullopt, std::string_view("job_ui_complete"), std::string_view(data));
    co_return;
  }
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
