#pragma once
// The gateway's HTTP routes as data: each route names the methods it answers, a path pattern and the handler
// that answers it. A pattern is the path with placeholders: "{name}" stands for one segment (empty too) and
// a last "{*name}" for the rest of the path, zero or more segments. The gateway walks its table in order;
// a handler may decline (false) and the walk goes on; a path no route takes is not found.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpx/method.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

class Gateway;

// The pieces of a request path between its slashes, empty ones kept: "/v1/jobs" is "", "v1", "jobs".
std::vector<std::string_view> split_path_segments(std::string_view path);
// The raw id of a path "<prefix><id><suffix>" whose id holds no slash; none for any other path.
std::optional<std::string> path_id_between(std::string_view path, std::string_view prefix,
                                           std::string_view suffix);

// The methods a route answers.
enum class RouteMethods : std::uint8_t { Get, Post, Delete, GetOrPost, Any };

bool route_answers(RouteMethods methods, internal::httpx::Method method);

// What a pattern captured from a path.
struct RouteMatch {
  // The value of the pattern's "{name}" segment; empty when the pattern has none of that name.
  std::string_view operator[](std::string_view name) const;

  std::vector<std::pair<std::string_view, std::string>> captures;
  // The segments a last "{*name}" took, in order.
  std::vector<std::string> rest;
  // The whole path's segments ("" first, for the root), for handlers that read the path by position.
  std::vector<std::string> segments;
  // The request's target as it came, query included.
  std::string_view target;
};

// The captures when the path's segments (split at '/', the query already stripped) fit the pattern.
std::optional<RouteMatch> match_route(std::string_view pattern,
                                      const std::vector<std::string_view>& segments);

struct Route {
  RouteMethods methods;
  std::string_view pattern;
  platform::Task<bool> (*handler)(Gateway& gateway, internal::httpx::Request& request,
                                  internal::httpx::ResponseWriter& writer, const RouteMatch& match);
};

}  // namespace gateway::server
