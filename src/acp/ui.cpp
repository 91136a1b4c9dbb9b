/*
 * Turns the targets, sessions and runs held by a runtime into tree nodes and timeline entries, and
 * defines how these are written as JSON. The builders work from the records they are given and
 * keep no state; build_acp_ui_snapshot reads the three lists, passes their items through the
 * builders and sorts the timeline. Tree links are plain strings: a child makes its parent's id
 * from the id stored in its own record, so the prefixes "target:" and "session:" must stay the
 * same in the builders of parent and child.
 */
#include "acp/ui.hpp"

#include <algorithm>

#include "acp/chat.hpp"
#include "acp/runtime.hpp"
#include "internal/jsonx/record.hpp"

namespace acp::record_forms {

// A node's kind as its word; written only.
struct KindWord {
  static boost::json::value encode(AcpUiNodeKind kind) { return acp::to_json(kind); }
};

}  // namespace acp::record_forms

namespace internal::jsonx {

// Keys are written in the order listed here, and an optional without a value is left out, not
// written as null: a target's node has no "parent_id" key.
JSONX_RECORD_FORM(acp::AcpUiNode, field("id", &R::id), field("parent_id", &R::parent_id),
                  field<acp::record_forms::KindWord>("kind", &R::kind), field("title", &R::title),
                  field("status", &R::status), field("summary", &R::summary), field("detail", &R::detail),
                  field("target_id", &R::target_id), field("session_id", &R::session_id),
                  field("run_id", &R::run_id), field("created_at", &R::created_at),
                  field("updated_at", &R::updated_at), field("metadata", &R::metadata));

JSONX_RECORD_FORM(acp::AcpUiTimelineEntry, field("id", &R::id), field("event_type", &R::event_type),
                  field("title", &R::title), field("detail", &R::detail), field("timestamp", &R::timestamp),
                  field("target_id", &R::target_id), field("session_id", &R::session_id),
                  field("run_id", &R::run_id), field("status", &R::status), field("data", &R::data));

JSONX_RECORD_FORM(acp::AcpUiSnapshot, field("targets", &R::targets), field("sessions", &R::sessions),
                  field("runs", &R::runs), field("nodes", &R::nodes), field("timeline", &R::timeline));

}  // namespace internal::jsonx

namespace acp {

namespace json = boost::json;

namespace {

// The request may be any JSON value, so its shape is checked before the text is taken. An empty
// message is still a message and comes back as an empty string, not as nullopt.
std::optional<std::string> request_message(const AcpRun& run) {
  if (!run.request.is_object()) return std::nullopt;
  const json::value* m = run.request.as_object().if_contains("message");
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// The workspace wins over the cwd, and "." stands in when neither is set. Presence is what counts:
// an empty workspace is returned as it is.
template <class R>
std::string location_of(const R& r) {
  return r.workspace ? *r.workspace : r.cwd ? *r.cwd : ".";
}

}  // namespace

json::value to_json(AcpUiNodeKind kind) {
  // There is no default case: Run leaves the switch for the last return, which would also write
  // "Run" for a new kind that has no case here.
  switch (kind) {
    case AcpUiNodeKind::Target:
      return "Target";
    case AcpUiNodeKind::Session:
      return "Session";
    case AcpUiNodeKind::Run:
      break;
  }
  return "Run";
}

JSONX_RECORD_WRITERS(AcpUiNode, AcpUiTimelineEntry, AcpUiSnapshot)

json::object run_stdio_summary(const AcpRun& run) {
  // All or nothing: unless the result is an object with both streams as strings, the returned
  // object is empty. The text is copied untrimmed, so " out " keeps its spaces here, and
  // exit_status is added whatever its type, if it is there.
  json::object out;
  if (!run.result || !run.result->is_object()) return out;
  const json::object& r = run.result->as_object();
  const json::value* so = r.if_contains("stdout");
  const json::value* se = r.if_contains("stderr");
  if (!so || !so->is_string() || !se || !se->is_string()) return out;
  out["stdout"] = *so;
  out["stderr"] = *se;
  if (const json::value* status = r.if_contains("exit_status")) out["exit_status"] = *status;
  return out;
}

// A "metadata" that is present but null is returned as a value holding null; nullopt means that
// the key is missing or the request is no object.
std::optional<json::value> run_linkage_metadata(const AcpRun& run) {
  if (!run.request.is_object()) return std::nullopt;
  const json::value* m = run.request.as_object().if_contains("metadata");
  if (!m) return std::nullopt;
  return *m;
}

AcpUiNode target_node(const AcpTarget& target) {
  AcpUiNode n;
  n.id = "target:" + target.id;
  n.kind = AcpUiNodeKind::Target;
  n.title = target.label.value_or(target.id);
  n.status = target.status;
  n.summary = target.backend;
  n.detail = target.workspace ? *target.workspace : target.cwd ? *target.cwd : ".";
  n.target_id = target.id;
  n.metadata = target.metadata;
  return n;
}

// The target supplies nothing but its label. The parent id comes from the session, so a session
// whose target is no longer configured still names that target as its parent, though no such node
// is listed. Without a latest run, summary and run_id stay empty.
AcpUiNode session_node(const std::optional<AcpTarget>& target, const AcpSession& session,
                       const std::optional<AcpRun>& latest_run) {
  AcpUiNode n;
  n.id = "session:" + session.id;
  n.parent_id = "target:" + session.target_id;
  n.kind = AcpUiNodeKind::Session;
  n.title = session.id;
  n.status = session.status;
  if (latest_run) n.summary = run_result_content(*latest_run);
  n.detail = location_of(session);
  n.target_id = session.target_id;
  n.session_id = session.id;
  if (latest_run) n.run_id = latest_run->id;
  n.created_at = session.created_at;
  n.updated_at = session.updated_at;
  json::object m;
  m["session_key"] = session.session_key;
  // optional_json writes a value as an array of one and a missing value as null, so a reader sees
  // ["Codex t1"] or null. The linkage below is the session's metadata as stored, without that
  // wrapping.
  m["target_label"] = optional_json(target ? target->label : std::nullopt);
  m["last_error"] = optional_json(session.last_error);
  m["linkage"] = session.metadata;
  n.metadata = std::move(m);
  return n;
}

// The summary is what the run gave back and the detail what it was asked. The parent id is built
// even if the session has been deleted, so a reader of the tree must expect a parent that is not
// listed.
AcpUiNode run_node(const AcpRun& run) {
  AcpUiNode n;
  n.id = "run:" + run.id;
  n.parent_id = "session:" + run.session_id;
  n.kind = AcpUiNodeKind::Run;
  n.title = run.id;
  n.status = run.status;
  n.summary = run_result_content(run);
  n.detail = request_message(run);
  n.target_id = run.target_id;
  n.session_id = run.session_id;
  n.run_id = run.id;
  n.created_at = run.created_at;
  n.updated_at = run.updated_at;
  json::object m;
  m["backend"] = run.backend;
  m["session_key"] = run.session_key;
  // This stays an object even without output, written as {}, while a missing linkage is written as
  // null.
  m["stdout_stderr"] = run_stdio_summary(run);
  m["linkage"] = optional_json(run_linkage_metadata(run));
  n.metadata = std::move(m);
  return n;
}

// The entry has the same id as the session's node, so one can be matched with the other.
AcpUiTimelineEntry session_timeline_entry(const std::optional<AcpTarget>& target, const AcpSession& session) {
  AcpUiTimelineEntry e;
  e.id = "session:" + session.id;
  e.event_type = "session.status";
  e.title = "Session " + session.status;
  // Falls back from the target's label to its id, and to the id in the session when there is no
  // target: "s1 -> Codex t1" or "s1 -> gone".
  e.detail = session.id + " -> " + (target ? target->label.value_or(target->id) : session.target_id);
  e.timestamp = session.updated_at;
  e.target_id = session.target_id;
  e.session_id = session.id;
  e.status = session.status;
  json::object d;
  d["session_key"] = session.session_key;
  d["workspace"] = optional_json(session.workspace);
  d["cwd"] = optional_json(session.cwd);
  d["last_error"] = optional_json(session.last_error);
  d["linkage"] = session.metadata;
  e.data = std::move(d);
  return e;
}

AcpUiTimelineEntry run_timeline_entry(const AcpRun& run) {
  AcpUiTimelineEntry e;
  e.id = "run:" + run.id;
  // The status is part of the event type, as in "run.completed", unlike a session's fixed
  // "session.status".
  e.event_type = "run." + run.status;
  e.title = "Run " + run.status;
  // An entry's detail is not optional as a node's is, so there must be some text: the result's
  // content, else the request's message, else the run's id.
  if (auto content = run_result_content(run))
    e.detail = *content;
  else
    e.detail = request_message(run).value_or(run.id);
  e.timestamp = run.updated_at;
  e.target_id = run.target_id;
  e.session_id = run.session_id;
  e.run_id = run.id;
  e.status = run.status;
  json::object d;
  d["request"] = run.request;
  d["plan"] = run.plan;
  d["result"] = optional_json(run.result);
  d["error"] = optional_json(run.error);
  d["stdout_stderr"] = run_stdio_summary(run);
  d["linkage"] = optional_json(run_linkage_metadata(run));
  e.data = std::move(d);
  return e;
}

// The same now_ms goes to every call that compares times, so that the lists, the latest run of
// each session and the timeline are ordered by one clock reading. Nodes are added level by level,
// which puts a listed parent before its children.
AcpUiSnapshot build_acp_ui_snapshot(const AcpRuntime& runtime, std::int64_t now_ms) {
  AcpUiSnapshot s;
  s.targets = runtime.list_targets();
  s.sessions = runtime.list_sessions(now_ms);
  s.runs = runtime.list_runs(now_ms);
  for (const auto& t : s.targets) s.nodes.push_back(target_node(t));
  for (const auto& session : s.sessions)
    s.nodes.push_back(session_node(runtime.get_target(session.target_id), session,
                                   runtime.latest_run_for_session(session.id, now_ms)));
  for (const auto& run : s.runs) s.nodes.push_back(run_node(run));
  for (const auto& session : s.sessions)
    s.timeline.push_back(session_timeline_entry(runtime.get_target(session.target_id), session));
  for (const auto& run : s.runs) s.timeline.push_back(run_timeline_entry(run));
  // Sessions and runs were appended one list after the other, so their times must be merged here.
  // The comparison sees nothing but timestamps and std::sort is not stable: entries with equal
  // times have no promised order.
  std::sort(s.timeline.begin(), s.timeline.end(),
            [now_ms](const AcpUiTimelineEntry& a, const AcpUiTimelineEntry& b) {
              return job::newer_job_time(a.timestamp, b.timestamp, now_ms);
            });
  return s;
}

}  // namespace acp
