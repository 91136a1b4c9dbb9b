// The gateway's route table and its matcher: who answers which path.

#include "gateway/server/core/routes.hpp"

#include <type_traits>

#include "gateway/server/core/gateway.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

using internal::httpx::Method;
using internal::httpx::Request;
using internal::httpx::ResponseWriter;

bool route_answers(RouteMethods methods, Method method) {
  switch (methods) {
    case RouteMethods::Get:
      return method == Method::Get;
    case RouteMethods::Post:
      return method == Method::Post;
    case RouteMethods::Delete:
      return method == Method::Delete;
    case RouteMethods::GetOrPost:
      return method == Method::Get || method == Method::Post;
    case RouteMethods::Any:
      return true;
  }
  return false;
}

std::string_view RouteMatch::operator[](std::string_view name) const {
  for (const auto& [key, value] : captures)
    if (key == name) return value;
  return {};
}

std::optional<RouteMatch> match_route(std::string_view pattern,
                                      const std::vector<std::string_view>& segments) {
  const auto parts = split_path_segments(pattern);
  RouteMatch match;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    const bool placeholder = part.size() >= 2 && part.front() == '{' && part.back() == '}';
    if (placeholder && part[1] == '*') {
      for (std::size_t j = i; j < segments.size(); ++j) match.rest.emplace_back(segments[j]);
      match.captures.emplace_back(part.substr(2, part.size() - 3), std::string());
      break;
    }
    if (i >= segments.size()) return std::nullopt;
    if (placeholder) {
      match.captures.emplace_back(part.substr(1, part.size() - 2), std::string(segments[i]));
    } else if (segments[i] != part) {
      return std::nullopt;
    }
    if (i + 1 == parts.size() && segments.size() != parts.size()) return std::nullopt;
  }
  match.segments.assign(segments.begin(), segments.end());
  return match;
}

namespace {

using Answer = platform::Task<bool>;

// The class of a member function pointer.
template <class T>
struct MemberOf;
template <class R, class C, class... A>
struct MemberOf<R (C::*)(A...)> {
  using type = C;
};
template <class R, class C, class... A>
struct MemberOf<R (C::*)(A...) const> {
  using type = C;
};

// The object a route's member function is called on: the gateway, or the area class it holds.
template <class Area>
Area& area_of(Gateway& g) {
  if constexpr (std::is_same_v<Area, ChatHttp>)
    return g.chat_http();
  else if constexpr (std::is_same_v<Area, AcpHttp>)
    return g.acp_http();
  else if constexpr (std::is_same_v<Area, JobsHttp>)
    return g.jobs_http();
  else if constexpr (std::is_same_v<Area, DataHttp>)
    return g.data_http();
  else if constexpr (std::is_same_v<Area, PluginsHttp>)
    return g.plugins_http();
  else if constexpr (std::is_same_v<Area, RpcHttp>)
    return g.rpc_http();
  else if constexpr (std::is_same_v<Area, RunsHttp>)
    return g.runs_http();
  else if constexpr (std::is_same_v<Area, CoworkHttp>)
    return g.cowork_http();
  else
    return g;
}

// The member function's task, given what it takes of the request, the pattern's captures in their order
// (or the rest of the path) and the writer.
template <auto F>
auto call_member(Gateway& g, Request& r, ResponseWriter& w, const RouteMatch& m) {
  using Fn = decltype(F);
  using Area = typename MemberOf<Fn>::type;
  Area& a = area_of<Area>(g);
  const auto at = [&m](std::size_t i) { return m.captures.at(i).second; };
  if constexpr (std::is_invocable_v<Fn, Area&, ResponseWriter&>)
    return (a.*F)(w);
  else if constexpr (std::is_invocable_v<Fn, Area&, Request&, ResponseWriter&>)
    return (a.*F)(r, w);
  else if constexpr (std::is_invocable_v<Fn, Area&, std::vector<std::string>, ResponseWriter&>)
    return (a.*F)(m.rest, w);
  else if constexpr (std::is_invocable_v<Fn, Area&, std::string, ResponseWriter&>)
    return (a.*F)(at(0), w);
  else if constexpr (std::is_invocable_v<Fn, Area&, Request&, std::string, ResponseWriter&>)
    return (a.*F)(r, at(0), w);
  else if constexpr (std::is_invocable_v<Fn, Area&, std::string, std::string, ResponseWriter&>)
    return (a.*F)(at(0), at(1), w);
  else
    return (a.*F)(r, at(0), at(1), w);
}

// A route answered by one member function: it answers, or (when it says so) declines.
template <auto F>
Answer answer(Gateway& g, Request& r, ResponseWriter& w, const RouteMatch& m) {
  if constexpr (std::is_same_v<decltype(call_member<F>(g, r, w, m)), Answer>) {
    co_return co_await call_member<F>(g, r, w, m);
  } else {
    co_await call_member<F>(g, r, w, m);
    co_return true;
  }
}

// An RPC method answered by one member function, given the frame and the `bound` values after it: a
// handler that writes its own answer, or a reply (at once or awaited) sent as the answer.
template <auto F, auto... bound>
platform::Task<void> rpc(Gateway& g, const RequestFrame& frame, ResponseWriter& w) {
  using Fn = decltype(F);
  using Area = typename MemberOf<Fn>::type;
  Area& a = area_of<Area>(g);
  if constexpr (std::is_invocable_v<Fn, Area&, const RequestFrame&, ResponseWriter&>) {
    co_await (a.*F)(frame, w);
  } else if constexpr (std::is_same_v<
                           std::invoke_result_t<Fn, Area&, const RequestFrame&, decltype(bound)...>,
                           ResponseFrame>) {
    co_await Gateway::send_response(w, (a.*F)(frame, bound...));
  } else {
    const ResponseFrame reply = co_await (a.*F)(frame, bound...);
    co_await Gateway::send_response(w, reply);
  }
}

struct Refusal {
  std::string_view code;
  std::string_view text;
};

// A path under a collection with more segments than an id: 400 with the refusal.
template <const Refusal& R>
Answer refuse(Gateway&, Request&, ResponseWriter&, const RouteMatch&) {
  throw http_error(400, "BadRequest", std::string(R.code), std::string(R.text));
}

constexpr Refusal kMissingRunId{"missing_run_id", "Missing run_id in path"};
constexpr Refusal kMissingJobRunId{"missing_run_id", "Missing run id in path"};
constexpr Refusal kMissingJobId{"missing_job_id", "Missing job id in path"};
constexpr Refusal kMissingChannelId{"missing_channel_id", "Missing channel_id in path"};
constexpr Refusal kMissingMemoryId{"missing_memory_id", "Missing memory_id in path"};
constexpr Refusal kMissingArtifactId{"missing_artifact_id", "Missing artifact_id in path"};
constexpr Refusal kMissingPluginId{"missing_plugin_id", "Missing plugin_id in path"};

}  // namespace

// Walked in order: a handler answers, or declines and the walk goes on. The order counts only where two
// patterns take the same path: the more particular one comes first.
const std::vector<Route>& Gateway::routes() {
  using G = Gateway;
  using M = const RouteMatch&;
  using enum RouteMethods;
  static const std::vector<Route> table = {
      // Operator surface: index, health, UI bundle, webhooks, events, pairings, RPC, shutdown.
      {Get, "/", answer<&G::handle_index>},
      {Get, "/health", answer<&G::handle_health>},
      {Get, "/ui/{*file}", answer<&G::handle_operator_ui>},
      {Get, "/assets/{*file}",
       [](G& g, Request&, ResponseWriter& w, M m) -> Answer {
         std::vector<std::string> parts{"assets"};
         parts.insert(parts.end(), m.rest.begin(), m.rest.end());
         co_await g.handle_operator_ui(std::move(parts), w);
         co_return true;
       }},
      // A channel's webhook answers GET and POST alike, and hands its channel the whole target, query too.
      {GetOrPost, "/webhook/{channel}/{*rest}",
       [](G& g, Request& r, ResponseWriter& w, M m) -> Answer {
         r.path = m.target;
         co_await g.handle_webhook(r, std::string(m["channel"]), w);
         co_return true;
       }},
      {Get, "/v1/events", answer<&G::handle_events_stream>},
      {Get, "/v1/security/pairings", answer<&ChatHttp::handle_list_pairings>},
      {Post, "/v1/security/pairings/approve", answer<&ChatHttp::handle_approve_pairing>},
      {Post, "/v1/rpc", answer<&RpcHttp::handle_rpc>},
      {Post, "/v1/shutdown", answer<&G::handle_shutdown_request>},

      // Agent runs.
      {Get, "/v1/runs", answer<&RunsHttp::handle_list_runs>},
      {Get, "/v1/runs/{id}", answer<&RunsHttp::handle_get_run>},
      {Get, "/v1/runs/{*rest}", refuse<kMissingRunId>},
      {Post, "/v1/agent", answer<&RunsHttp::handle_agent>},

      // Jobs: definitions, their runs, and questions over their artifacts.
      {Get, "/v1/jobs", answer<&JobsHttp::handle_list_jobs>},
      {Post, "/v1/jobs", answer<&JobsHttp::handle_create_job>},
      {Get, "/v1/jobs/runs", answer<&JobsHttp::handle_list_job_runs>},
      {Get, "/v1/jobs/runs/{id}", answer<&JobsHttp::handle_get_job_run>},
      {Get, "/v1/jobs/runs/{id}/ui", answer<&JobsHttp::handle_job_run_ui>},
      {Get, "/v1/jobs/runs/{id}/events", answer<&JobsHttp::handle_job_run_events>},
      {Get, "/v1/jobs/runs/{id}/events/stream", answer<&JobsHttp::handle_job_run_event_stream>},
      {Get, "/v1/jobs/runs/{*rest}", refuse<kMissingJobRunId>},
      {Get, "/v1/jobs/{id}", answer<&JobsHttp::handle_get_job>},
      {Get, "/v1/jobs/{*rest}", refuse<kMissingJobId>},
      {Post, "/v1/jobs/ask", answer<&JobsHttp::handle_job_ask>},
      {Post, "/v1/jobs/{id}/update", answer<&JobsHttp::handle_update_job>},
      {Post, "/v1/jobs/{id}/{action}",
       [](G& g, Request&, ResponseWriter& w, M m) -> Answer {
         const auto action = m["action"];
         if (action != "run" && action != "cancel" && action != "force-cancel") co_return false;
         co_await g.jobs_http().handle_job_action(std::string(m["id"]), std::string(action), w);
         co_return true;
       }},

      // Chat channels.
      {Get, "/v1/channels", answer<&ChatHttp::handle_list_channels>},
      {Get, "/v1/channels/{id}", answer<&ChatHttp::handle_get_channel>},
      {Get, "/v1/channels/{*rest}", refuse<kMissingChannelId>},
      {Post, "/v1/channels/{id}/{action}",
       [](G& g, Request& r, ResponseWriter& w, M m) -> Answer {
         const auto action = m["action"];
         if (action != "configure" && action != "start" && action != "stop") co_return false;
         co_await g.chat_http().handle_channel_action(r, std::string(m["id"]), std::string(action), w);
         co_return true;
       }},

      // Memories, artifacts, plugins, extensions and the workspace.
      {Get, "/v1/memories", answer<&DataHttp::handle_list_memories>},
      {Get, "/v1/memories/{id}", answer<&DataHttp::handle_get_memory>},
      {Get, "/v1/memories/{*rest}", refuse<kMissingMemoryId>},
      {Post, "/v1/memories", answer<&DataHttp::handle_create_memory>},
      {Post, "/v1/memories/search", answer<&DataHttp::handle_search_memories>},
      {Get, "/v1/artifacts", answer<&DataHttp::handle_list_artifacts>},
      {Get, "/v1/artifacts/{id}", answer<&DataHttp::handle_get_artifact>},
      {Get, "/v1/artifacts/{*rest}", refuse<kMissingArtifactId>},
      {Get, "/v1/plugins", answer<&PluginsHttp::handle_list_plugins>},
      {Get, "/v1/plugins/{id}", answer<&PluginsHttp::handle_get_plugin>},
      {Get, "/v1/plugins/{*rest}", refuse<kMissingPluginId>},
      {Get, "/v1/extensions", answer<&PluginsHttp::handle_list_extensions>},
      {Get, "/v1/extensions/{id}", answer<&PluginsHttp::handle_get_extension>},
      {Get, "/v1/workspace", answer<&PluginsHttp::handle_get_workspace>},

      // ACP targets, sessions and runs, and the live ACP UI. The handlers read their id from the path.
      {Get, "/v1/acp/ui", answer<&AcpHttp::handle_get_acp_ui>},
      {Get, "/v1/acp/events", answer<&AcpHttp::handle_get_acp_ui_events>},
      {Get, "/v1/acp/events/stream", answer<&AcpHttp::handle_stream_acp_ui_events>},
      {Get, "/v1/acp/targets", answer<&AcpHttp::handle_list_acp_targets>},
      {Get, "/v1/acp/targets/{id}", answer<&AcpHttp::handle_get_acp_target>},
      {Get, "/v1/acp/sessions", answer<&AcpHttp::handle_list_acp_sessions>},
      {Get, "/v1/acp/sessions/{id}", answer<&AcpHttp::handle_get_acp_session>},
      {Post, "/v1/acp/sessions", answer<&AcpHttp::handle_create_acp_session>},
      {Post, "/v1/acp/sessions/{id}/run", answer<&AcpHttp::handle_run_acp_session>},
      {Post, "/v1/acp/sessions/{id}/reset", answer<&AcpHttp::handle_reset_acp_session>},
      {Post, "/v1/acp/sessions/{id}/detach", answer<&AcpHttp::handle_detach_acp_session>},
      {Get, "/v1/acp/runs", answer<&AcpHttp::handle_list_acp_runs>},
      {Get, "/v1/acp/runs/{id}", answer<&AcpHttp::handle_get_acp_run>},
      {Post, "/v1/acp/runs/{id}/cancel", answer<&AcpHttp::handle_cancel_acp_run>},

      // Pipelines.
      {Get, "/v1/pipeline", answer<&RunsHttp::handle_list_pipelines>},
      {Post, "/v1/pipeline", answer<&RunsHttp::handle_create_pipeline>},
      {Get, "/v1/pipeline/{id}", answer<&RunsHttp::handle_get_pipeline>},
      {Get, "/v1/pipeline/{id}/next", answer<&RunsHttp::handle_pipeline_next>},
      {Post, "/v1/pipeline/{id}/{action}",
       answer<&RunsHttp::handle_pipeline_action>},  // start, cancel, advance, fail

      // Mailboxes and the messages between agents.
      {Get, "/v1/mailboxes", answer<&RunsHttp::handle_list_mailboxes>},
      {Post, "/v1/mailbox", answer<&RunsHttp::handle_create_mailbox>},
      {Delete, "/v1/mailbox/{agent}", answer<&RunsHttp::handle_delete_mailbox>},
      {Get, "/v1/agent/{agent}/messages", answer<&RunsHttp::handle_agent_messages>},
      {Post, "/v1/agent/{agent}/message", answer<&RunsHttp::handle_send_agent_message>},
      {Post, "/v1/agent/message", answer<&RunsHttp::handle_send_agent_message>},

      // Coordinations of sub-tasks.
      {Get, "/v1/coordination", answer<&RunsHttp::handle_list_coordinations>},
      {Post, "/v1/coordination", answer<&RunsHttp::handle_create_coordination>},
      {Get, "/v1/coordination/{id}", answer<&RunsHttp::handle_get_coordination>},
      {Get, "/v1/coordination/{id}/results", answer<&RunsHttp::handle_coordination_results>},
      {Post, "/v1/coordination/{id}/start", answer<&RunsHttp::handle_start_coordination>},
      {Post, "/v1/coordination/{id}/cancel", answer<&RunsHttp::handle_cancel_coordination>},
      {Post, "/v1/coordination/{id}/subtask/{task}", answer<&RunsHttp::handle_update_subtask>},

      // Cowork sessions, their plan mode, proposals and waiting runs.
      {Get, "/v1/cowork/sessions", answer<&CoworkHttp::handle_list_cowork_sessions>},
      {Post, "/v1/cowork/sessions", answer<&CoworkHttp::handle_create_cowork_session>},
      {Get, "/v1/cowork/sessions/{id}", answer<&CoworkHttp::handle_get_cowork_session>},
      {Post, "/v1/cowork/sessions/{id}/messages", answer<&CoworkHttp::handle_cowork_message>},
      {Post, "/v1/cowork/sessions/{id}/config", answer<&CoworkHttp::handle_cowork_config>},
      {Post, "/v1/cowork/sessions/{id}/plan", answer<&CoworkHttp::handle_cowork_plan>},
      {Post, "/v1/cowork/sessions/{id}/preview",
       [](G& g, Request& r, ResponseWriter& w, M m) -> Answer {
         co_await g.cowork_http().handle_cowork_preview(r, std::string(m["id"]), false, w);
         co_return true;
       }},
      {Post, "/v1/cowork/sessions/{id}/promote",
       [](G& g, Request& r, ResponseWriter& w, M m) -> Answer {
         co_await g.cowork_http().handle_cowork_preview(r, std::string(m["id"]), true, w);
         co_return true;
       }},
      {Post, "/v1/cowork/sessions/{id}/proposals/{proposal}/confirm",
       answer<&CoworkHttp::handle_cowork_confirm_proposal>},
      {Post, "/v1/cowork/sessions/{id}/runs/{run}/resume", answer<&CoworkHttp::handle_cowork_resume_run>},
  };
  return table;
}

// In the order the `connect` answer lists the methods (clients may read it); a name is found by its whole
// text, so the order decides nothing else.
const std::vector<RpcMethod>& rpc_methods() {
  using Jobs = JobsHttp;
  using enum JobsHttp::JobControl;
  using enum JobsHttp::JobRunView;
  static const std::vector<RpcMethod> table = {
      {"connect", rpc<&RpcHttp::connect_method>},
      {"agent", rpc<&RunsHttp::agent_method>},
      {"agent.run", rpc<&RunsHttp::agent_method>, false},
      {"agent.wait", rpc<&RunsHttp::agent_wait_method>},
      {"sessions.list", rpc<&RpcHttp::sessions_list_method>},
      {"sessions.reset", rpc<&RpcHttp::sessions_reset_method>},
      {"config.get", rpc<&RpcHttp::config_get_method>},
      {"config.set", rpc<&RpcHttp::config_set_method>},
      {"health", rpc<&RpcHttp::health_method>},
      {"runs.list", rpc<&RunsHttp::runs_list_method>},
      {"runs.get", rpc<&RunsHttp::runs_get_method>},
      {"artifacts.list", rpc<&DataHttp::handle_artifacts_list_method>},
      {"artifacts.get", rpc<&DataHttp::handle_artifacts_get_method>},
      {"workspace.get", rpc<&PluginsHttp::handle_workspace_get_method>},
      {"plugins.list", rpc<&PluginsHttp::handle_plugins_list_method>},
      {"plugins.get", rpc<&PluginsHttp::handle_plugins_get_method>},
      {"memories.list", rpc<&DataHttp::handle_memories_list_method>},
      {"memories.get", rpc<&DataHttp::handle_memories_get_method>},
      {"memories.create", rpc<&DataHttp::handle_memories_create_method>},
      {"memories.search", rpc<&DataHttp::handle_memories_search_method>},
      {"jobs.list", rpc<&Jobs::jobs_list_method>},
      {"jobs.get", rpc<&Jobs::jobs_get_method>},
      {"jobs.create", rpc<&Jobs::jobs_save_method, true>},
      {"jobs.update", rpc<&Jobs::jobs_save_method, false>},
      {"jobs.run", rpc<&Jobs::jobs_control_method, Run>},
      {"jobs.cancel", rpc<&Jobs::jobs_control_method, Cancel>},
      {"jobs.force_cancel", rpc<&Jobs::jobs_control_method, ForceCancel>},
      {"jobs.runs.list", rpc<&Jobs::jobs_runs_list_method>},
      {"jobs.runs.get", rpc<&Jobs::jobs_run_view_method, Records>},
      {"jobs.ui.get", rpc<&Jobs::jobs_run_view_method, Ui>},
      {"jobs.ui.events", rpc<&Jobs::jobs_run_view_method, Timeline>},
      {"jobs.ask", rpc<&Jobs::jobs_ask_method>},
      {"channels.list", rpc<&ChatHttp::channels_list_method>},
      {"channels.get", rpc<&ChatHttp::channels_get_method>},
      {"channels.configure", rpc<&ChatHttp::channels_configure>},
      {"channels.start", rpc<&ChatHttp::channels_start_or_stop, true>},
      {"channels.stop", rpc<&ChatHttp::channels_start_or_stop, false>},
      {"acp.targets.list", rpc<&AcpHttp::handle_acp_targets_list_method>},
      {"acp.targets.get", rpc<&AcpHttp::handle_acp_targets_get_method>},
      {"acp.sessions.list", rpc<&AcpHttp::handle_acp_sessions_list_method>},
      {"acp.sessions.get", rpc<&AcpHttp::handle_acp_sessions_get_method>},
      {"acp.sessions.create", rpc<&AcpHttp::handle_acp_sessions_create_method>},
      {"acp.sessions.reset", rpc<&AcpHttp::handle_acp_sessions_reset_method>},
      {"acp.sessions.run", rpc<&AcpHttp::handle_acp_sessions_run_method>},
      {"acp.runs.list", rpc<&AcpHttp::handle_acp_runs_list_method>},
      {"acp.runs.get", rpc<&AcpHttp::handle_acp_runs_get_method>},
      {"acp.runs.cancel", rpc<&AcpHttp::handle_acp_runs_cancel_method>},
      {"acp.ui.get", rpc<&AcpHttp::handle_acp_ui_get_method>},
      {"acp.ui.events", rpc<&AcpHttp::handle_acp_ui_events_method>},
  };
  return table;
}

platform::Task<bool> Gateway::dispatch_route(Request& request, ResponseWriter& writer,
                                             std::string_view target,
                                             const std::vector<std::string_view>& segments) {
  for (const auto& route : routes()) {
    if (!route_answers(route.methods, request.method)) continue;
    auto match = match_route(route.pattern, segments);
    if (!match) continue;
    match->target = target;
    if (co_await route.handler(*this, request, writer, *match)) co_return true;
  }
  co_return false;
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
