/*
 * Routes requests through a tree of path segments and checks the Origin field in front of
 * handlers. A registered pattern is split at its slashes and leads to a node that holds one route
 * per method. A request path is split the same way, and the walk ends in a route's handler, a 405
 * or the fallback. A router and the handlers it gives out share one tree, so routes added later
 * are seen by handlers made earlier. The CORS wrapper and access_fields apply the same origin
 * test, one to the request and one to the answer's fields.
 */
#include "internal/httpx/router.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/httpx/json_error.hpp"
#include "platform/text/shown.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes").
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace internal::httpx {

using platform::Task;

std::vector<Method> MethodSet::list() const {
  std::vector<Method> out;
  for (Method m : methods)
    if (get(m)) out.push_back(m);
  return out;
}

static bool is_capture(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

Layer* Layer::literal(std::string_view segment) const {
  for (const auto& [text, child] : children)
    if (text == segment) return child.get();
  return nullptr;
}

// Handles one segment per call and creates missing nodes. Parameter names gather in the route, not
// the node, so "/items/{id}" and "/items/{key}/tags" share a capture node yet keep their own
// names.
void Layer::add_route(Method method, const std::vector<std::string_view>& segments, std::size_t index,
                      Route route) {
  // Registering the same method and path again replaces the earlier route.
  if (index == segments.size()) {
    routes.set(method, std::move(route));
    return;
  }
  std::string_view segment = segments[index];
  if (is_capture(segment)) {
    route.names.emplace_back(segment.substr(1, segment.size() - 2));
    if (!capture) capture = std::make_unique<Layer>();
    capture->add_route(method, segments, index + 1, std::move(route));
    return;
  }
  Layer* child = literal(segment);
  if (!child) {
    children.emplace_back(std::string(segment), std::make_unique<Layer>());
    child = children.back().second.get();
  }
  child->add_route(method, segments, index + 1, std::move(route));
}

// With "/items/new" and "/items/{id}/tags" registered, "/items/new/tags" finds nothing: the walk
// has already taken the literal "new". On failure `captured` may still hold values from the part
// that matched.
const Layer* Layer::route(const std::vector<std::string_view>& segments,
                          std::vector<std::string_view>& captured) const {
  const Layer* node = this;
  for (std::string_view segment : segments) {
    if (const Layer* child = node->literal(segment)) {
      node = child;
    } else if (node->capture) {
      captured.push_back(segment);
      node = node->capture.get();
    } else {
      return nullptr;
    }
  }
  return node;
}

// Empty pieces are kept: "" gives one empty segment and "items/42/" gives "items", "42" and "", so
// a trailing slash makes a different path. The pieces are views into `rest`.
static std::vector<std::string_view> split(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

static std::string join_methods(const std::vector<Method>& list) {
  std::string out;
  for (Method m : list) {
    if (!out.empty()) out += ", ";
    out += to_string(m);
  }
  return out;
}

struct Router::Tree {
  Layer root;
  MethodSet registered;
  std::vector<std::unique_ptr<std::string>> patterns;
};

Router::Router() : tree_(std::make_shared<Tree>()) {}

const MethodSet& Router::registered() const { return tree_->registered; }

void Router::add_handler(Method method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    platform::terminal::say(stderr, "Path must start with '/', got " + std::string(pattern));
    std::abort();
  }
  tree_->registered.set(method);
  // The segments point into `pattern`, but the nodes store strings of their own, so `pattern` need
  // only last for this call.
  auto segments = split(pattern.substr(1));
  tree_->root.add_route(method, segments, 0, Route{std::move(handler), {}});
}

static Task<void> dispatch(std::shared_ptr<const Router::Tree> tree, Handler fallback, Request& request,
                           ResponseWriter& writer);

Handler Router::handler() const { return with_fallback(not_found); }

Handler Router::with_fallback(Handler fallback) const {
  std::shared_ptr<const Tree> tree = tree_;
  // This lambda is no coroutine: it passes copies of the tree and the fallback to dispatch, whose
  // frame keeps them while the request runs.
  return [tree, fallback = std::move(fallback)](Request& request, ResponseWriter& writer) -> Task<void> {
    return dispatch(tree, fallback, request, writer);
  };
}

static Task<void> dispatch(std::shared_ptr<const Router::Tree> tree, Handler fallback, Request& request,
                           ResponseWriter& writer) {
  std::string_view target = request.path;
  // Tested before the slash check below, which would answer "*" with 400.
  if (request.method == Method::Options && target == "*") {
    writer.header.set("Allow", join_methods(tree->registered.list()));
    writer.write_header(204, "No Content");
    co_return;
  }
  if (target.empty() || target.front() != '/') {
    writer.write_header(400, "Bad Request");
    co_return;
  }
  std::string_view rest = target.substr(1);
  rest = rest.substr(0, rest.find('?'));
  auto segments = split(rest);
  std::vector<std::string_view> captured;
  const Layer* node = tree->root.route(segments, captured);
  if (!node) {
    co_await fallback(request, writer);
    co_return;
  }
  const Route* route = node->routes.get(request.method);
  // A node that merely leads on to longer patterns has no routes, so it answers 405 with an empty
  // Allow.
  if (!route) {
    writer.header.set("Allow", join_methods(node->routes.keys()));
    writer.write_header(405, "Method Not Allowed");
    co_return;
  }
  // Names and values were both gathered from the root down, so equal positions belong together:
  // "/items/7/tags/red" against "/items/{id}/tags/{tag}" sets id to 7 and tag to red.
  for (std::size_t i = 0; i < route->names.size() && i < captured.size(); ++i)
    request.params.set(route->names[i], captured[i]);
  co_await route->handler(request, writer);
}

Task<void> not_found(Request&, ResponseWriter& writer) {
  writer.write_header(404, "Not Found");
  co_return;
}

bool is_loopback_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos)
    return false;
  auto colon = rest.rfind(':');
  // A "]" after the last colon means that colon is inside a bracketed IPv6 address: "[::1]" has no
  // port to check, "[::1]:80" has port 80.
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty()) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return is_loopback_host(rest);
}

bool origin_allowed(std::string_view origin, int port, const std::vector<std::string>& allowed_origins) {
  if (port > 0) {
    std::string suffix = ":" + std::to_string(port);
    if (origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix) return true;
  }
  for (const auto& o : allowed_origins)
    if (origin == o) return true;
  return false;
}

platform::http::Headers access_fields(const platform::http::Headers& request_fields, int port,
                                      const std::vector<std::string>& allowed_origins) {
  auto origin = platform::http::find_header(request_fields, "Origin");
  if (!origin || !origin_allowed(*origin, port, allowed_origins)) return {};
  // The answer names the one origin of this request and so differs by Origin; Vary tells caches to
  // keep such answers apart.
  return {{"Access-Control-Allow-Origin", std::string(*origin)},
          {"Access-Control-Allow-Methods", "*"},
          {"Access-Control-Allow-Headers", std::string(kAccessRequestFields)},
          {"Vary", "Origin"}};
}

Handler cors(Handler handler, CorsOptions options) {
  auto shared = std::make_shared<std::pair<Handler, CorsOptions>>(std::move(handler), std::move(options));
  return [shared](Request& request, ResponseWriter& writer) -> Task<void> {
    // The inner lambda captures nothing and takes the shared pair as a parameter, so the
    // coroutine's frame holds it even if the outer Handler is destroyed first.
    return [](std::shared_ptr<std::pair<Handler, CorsOptions>> s, Request& req,
              ResponseWriter& w) -> Task<void> {
      if (auto origin = req.header("Origin")) {
        if (!origin_allowed(*origin, req.local_port, s->second.allowed_origins)) {
          // A page of another site or another local server (or a sandboxed one, "null") gets no answer of
          // the handler at all: its request is refused before anything acts on it.
          w.header.set("Vary", "Origin");
          co_await JsonError(403, "Origin not allowed", nullptr).write(w);
          co_return;
        }
        // The answer's access fields come from the server (ServerOptions::allowed_origins), which gives
        // them to every answer of the request, its refusals included.
      }
      // Comes after the origin check, so a refused origin gets 403 for OPTIONS too. A router
      // inside this wrapper sees no OPTIONS request, "*" included.
      if (req.method == Method::Options) {
        w.write_header(204, "No Content");
        co_return;
      }
      co_await s->first(req, w);
    }(shared, request, writer);
  };
}

}  // namespace internal::httpx
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
