// The gateway's route table and its matcher: who answers which path.

#include "gateway/server/core/routes.hpp"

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

HttpError missing_id(std::string_view code, std::string_view text) {
  return http_error(400, "BadRequest", std::string(code), std::string(text));
}

}  // namespace

// Each handler answers and says true, or declines with false (the walk goes on to the next route). The order
// counts only where two patterns take the same path: the more particular one comes first.
const std::vector<Route>& Gateway::routes() {
  using G = Gateway;
  using M = const RouteMatch&;
  using enum RouteMethods;
  static const std::vector<Route>
      table =
          {
              // Operator surface: index, health, UI bundle, events, pairings, RPC, shutdown.
              {Get, "/",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_index(w);
                 co_return true;
               }},
              {Get, "/health",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_health(w);
                 co_return true;
               }},
              {Get, "/ui/{*file}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_operator_ui(m.rest, w);
                 co_return true;
               }},
              {Get, "/assets/{*file}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 std::vector<std::string> parts{"assets"};
                 parts.insert(parts.end(), m.rest.begin(), m.rest.end());
                 co_await g.handle_operator_ui(std::move(parts), w);
                 co_return true;
               }},
              // A channel's webhook answers GET and POST alike, and hands the whole target (query too) to its
              // channel.
              {GetOrPost, "/webhook/{channel}/{*rest}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 r.path = m.target;
                 co_await g.handle_webhook(r, std::string(m["channel"]), w);
                 co_return true;
               }},
              {Get, "/v1/events",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_events_stream(r, w);
                 co_return true;
               }},
              {Get, "/v1/security/pairings",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_list_pairings(w);
                 co_return true;
               }},
              {Post, "/v1/security/pairings/approve",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_approve_pairing(r, w);
                 co_return true;
               }},
              {Post, "/v1/rpc",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_rpc(r, w);
                 co_return true;
               }},
              {Post, "/v1/shutdown",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_shutdown_request(w);
                 co_return true;
               }},

              // Agent runs.
              {Get, "/v1/runs",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_list_runs(w);
                 co_return true;
               }},
              {Get, "/v1/runs/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_get_run(std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/runs/{*rest}",
               [](G&, Request&, ResponseWriter&, M) -> platform::Task<bool> {
                 throw missing_id("missing_run_id", "Missing run_id in path");
               }},
              {Post, "/v1/agent",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_agent(r, w);
                 co_return true;
               }},

              // Jobs: definitions, their runs, and questions over their artifacts.
              {Get, "/v1/jobs",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_list_jobs(w);
                 co_return true;
               }},
              {Post, "/v1/jobs",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_create_job(r, w);
                 co_return true;
               }},
              {Get, "/v1/jobs/runs",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_list_job_runs(w);
                 co_return true;
               }},
              {Get, "/v1/jobs/runs/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_get_job_run(std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/jobs/runs/{id}/ui",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_job_run_ui(std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/jobs/runs/{id}/events",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_job_run_events(std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/jobs/runs/{id}/events/stream",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_job_run_event_stream(r, std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/jobs/runs/{*rest}",
               [](G&, Request&, ResponseWriter&, M)
                   -> platform::Task<bool> { throw missing_id("missing_run_id", "Missing run id in path"); }},
              {Get, "/v1/jobs/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::
                                                              Task<bool> {
                                                                co_await g.handle_get_job(
                                                                    std::string(m["id"]), w);
                                                                co_return true;
                                                              }},
              {Get, "/v1/jobs/{*rest}",
               [](G&, Request&, ResponseWriter&, M)
                   -> platform::Task<bool> { throw missing_id("missing_job_id", "Missing job id in path"); }},
              {Post, "/v1/jobs/ask",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::
                                                              Task<bool> {
                                                                co_await g.handle_job_ask(r, w);
                                                                co_return true;
                                                              }},
              {Post, "/v1/jobs/{id}/update",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_update_job(r, std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/jobs/{id}/{action}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 const auto action = m["action"];
                 if (action != "run" && action != "cancel" && action != "force-cancel") co_return false;
                 co_await g.handle_job_action(std::string(m["id"]), std::string(action), w);
                 co_return true;
               }},

              // Chat channels.
              {
                  Get, "/v1/channels",
                  [](G& g, Request&, ResponseWriter& w, M) -> platform::
                                                               Task<bool> {
                                                                 co_await g.handle_list_channels(w);
                                                                 co_return true;
                                                               }},
              {Get, "/v1/channels/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::
                                                              Task<bool> {
                                                                co_await g.handle_get_channel(
                                                                    std::string(m["id"]), w);
                                                                co_return true;
                                                              }},
              {Get, "/v1/channels/{*rest}",
               [](G&, Request&, ResponseWriter&, M)
                   -> platform::Task<
                       bool> { throw missing_id("missing_channel_id", "Missing channel_id in path"); }},
              {Post, "/v1/channels/{id}/{action}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 const auto action = m["action"];
                 if (action != "configure" && action != "start" && action != "stop") co_return false;
                 co_await g.handle_channel_action(r, std::string(m["id"]), std::string(action), w);
                 co_return true;
               }},

              // Memories, artifacts, plugins, extensions and the workspace.
              {
                  Get, "/v1/memories",
                  [](G& g, Request&, ResponseWriter& w, M) -> platform::
                                                               Task<bool> {
                                                                 co_await g.handle_list_memories(w);
                                                                 co_return true;
                                                               }},
              {Get, "/v1/memories/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::
                                                              Task<bool> {
                                                                co_await g.handle_get_memory(
                                                                    std::string(m["id"]), w);
                                                                co_return true;
                                                              }},
              {Get, "/v1/memories/{*rest}",
               [](G&, Request&, ResponseWriter&, M)
                   -> platform::Task<
                       bool> { throw missing_id("missing_memory_id", "Missing memory_id in path"); }},
              {Post, "/v1/memories",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::
                                                              Task<bool> {
                                                                co_await g.handle_create_memory(r, w);
                                                                co_return true;
                                                              }},
              {Post, "/v1/memories/search",
               [](G& g, Request& r, ResponseWriter& w, M) -> platform::Task<bool> {
                 co_await g.handle_search_memories(r, w);
                 co_return true;
               }},
              {Get, "/v1/artifacts",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::
                                                            Task<bool> {
                                                              co_await g.handle_list_artifacts(w);
                                                              co_return true;
                                                            }},
              {Get, "/v1/artifacts/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::
                                                              Task<bool> {
                                                                co_await g.handle_get_artifact(
                                                                    std::string(m["id"]), w);
                                                                co_return true;
                                                              }},
              {Get, "/v1/artifacts/{*rest}",
               [](G&, Request&, ResponseWriter&, M)
                   -> platform::Task<
                       bool> { throw missing_id("missing_artifact_id", "Missing artifact_id in path"); }},
              {Get, "/v1/plugins",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::
                                                            Task<bool> {
                                                              co_await g.handle_list_plugins(w);
                                                              co_return true;
                                                            }},
              {Get, "/v1/plugins/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::
                                                              Task<bool> {
                                                                co_await g.handle_get_plugin(
                                                                    std::string(m["id"]), w);
                                                                co_return true;
                                                              }},
              {Get, "/v1/plugins/{*rest}",
               [](G&, Request&, ResponseWriter&, M)
                   -> platform::Task<
                       bool> { throw missing_id("missing_plugin_id", "Missing plugin_id in path"); }},
              {Get, "/v1/extensions",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::
                                                            Task<bool> {
                                                              co_await g.handle_list_extensions(w);
                                                              co_return true;
                                                            }},
              {Get, "/v1/extensions/{id}",
               [](G& g, Request&, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_get_extension(std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/workspace",
               [](G& g, Request&, ResponseWriter& w, M) -> platform::
                                                            Task<bool> {
                                                              co_await g.handle_get_workspace(w);
                                                              co_return true;
                                                            }},

              // Areas that read the rest of their paths themselves.
              {Any, "/v1/acp/{*rest}",
               [](G& g, Request& r, ResponseWriter& w,
                  M) -> platform::Task<bool> { co_return co_await g.handle_acp_route(r, w); }},
              // Pipelines.
              {Get, "/v1/pipeline",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::
                                                                Task<bool> {
                                                                  co_await g.handle_list_pipelines(w);
                                                                  co_return true;
                                                                }},
              {Post, "/v1/pipeline",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::
                                                                Task<bool> {
                                                                  co_await g.handle_create_pipeline(r, w);
                                                                  co_return true;
                                                                }},
              {Get, "/v1/pipeline/{id}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_get_pipeline(std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/pipeline/{id}/next",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_pipeline_next(std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/pipeline/{id}/{action}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_return co_await g.handle_pipeline_action(r, std::string(m["id"]),
                                                             std::string(m["action"]), w);
               }},
              // Mailboxes and the messages between agents.
              {Get, "/v1/mailboxes",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::
                                                                Task<bool> {
                                                                  co_await g.handle_list_mailboxes(w);
                                                                  co_return true;
                                                                }},
              {Post, "/v1/mailbox",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::
                                                                Task<bool> {
                                                                  co_await g.handle_create_mailbox(r, w);
                                                                  co_return true;
                                                                }},
              {Delete, "/v1/mailbox/{agent}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_delete_mailbox(std::string(m["agent"]), w);
                 co_return true;
               }},
              {Get, "/v1/agent/{agent}/messages",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_agent_messages(std::string(m["agent"]), w);
                 co_return true;
               }},
              {Post, "/v1/agent/{agent}/message",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_send_agent_message(r, w);
                 co_return true;
               }},
              {Post, "/v1/agent/message",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_send_agent_message(r, w);
                 co_return true;
               }},
              // Coordinations of sub-tasks.
              {
                  Get, "/v1/coordination",
                  [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                    co_await g.handle_list_coordinations(w);
                    co_return true;
                  }},
              {Post, "/v1/coordination",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_create_coordination(r, w);
                 co_return true;
               }},
              {Get, "/v1/coordination/{id}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_get_coordination(std::string(m["id"]), w);
                 co_return true;
               }},
              {Get, "/v1/coordination/{id}/results",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_coordination_results(std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/coordination/{id}/start",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_start_coordination(std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/coordination/{id}/cancel",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cancel_coordination(std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/coordination/{id}/subtask/{task}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_update_subtask(r, std::string(m["id"]), std::string(m["task"]), w);
                 co_return true;
               }},
              // Cowork sessions, their plan mode, proposals and waiting runs.
              {Get, "/v1/cowork/sessions",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_list_cowork_sessions(w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_create_cowork_session(r, w);
                 co_return true;
               }},
              {Get, "/v1/cowork/sessions/{id}",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_get_cowork_session(std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions/{id}/messages",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cowork_message(r, std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions/{id}/config",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cowork_config(r, std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions/{id}/plan",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cowork_plan(r, std::string(m["id"]), w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions/{id}/preview",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cowork_preview(r, std::string(m["id"]), false, w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions/{id}/promote",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cowork_preview(r, std::string(m["id"]), true, w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions/{id}/proposals/{proposal}/confirm",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cowork_confirm_proposal(std::string(m["id"]), std::string(m["proposal"]),
                                                           w);
                 co_return true;
               }},
              {Post, "/v1/cowork/sessions/{id}/runs/{run}/resume",
               [](G& g, Request& r, ResponseWriter& w, M m) -> platform::Task<bool> {
                 co_await g.handle_cowork_resume_run(r, std::string(m["id"]), std::string(m["run"]), w);
                 co_return true;
               }},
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
