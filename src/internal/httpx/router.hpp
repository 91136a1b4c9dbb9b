#pragma once
// Routing by method and path pattern ("/items/{id}" captures one segment under "id"), the not-found handler
// and the CORS wrapper.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpx/method.hpp"
#include "internal/httpx/server.hpp"

namespace internal::httpx {

// One flag per method.
class MethodSet {
 public:
  bool get(Method m) const { return flags_[static_cast<std::size_t>(m)]; }
  void set(Method m, bool on = true) { flags_[static_cast<std::size_t>(m)] = on; }
  // The methods whose flag is set, in the order of `methods`.
  std::vector<Method> list() const;

 private:
  std::array<bool, kMethodCount> flags_{};
};

// One optional value per method.
template <class T>
class MethodMap {
 public:
  const T* get(Method m) const {
    auto& slot = slots_[static_cast<std::size_t>(m)];
    return slot ? &*slot : nullptr;
  }
  void set(Method m, std::optional<T> value) { slots_[static_cast<std::size_t>(m)] = std::move(value); }
  std::vector<Method> keys() const {
    std::vector<Method> out;
    for (Method m : methods)
      if (slots_[static_cast<std::size_t>(m)]) out.push_back(m);
    return out;
  }

 private:
  std::array<std::optional<T>, kMethodCount> slots_{};
};

struct Route {
  Handler handler;
  // Parameter names, one per capture segment, in pattern order.
  std::vector<std::string> names;
};

struct Layer {
  MethodMap<Route> routes;
  std::vector<std::pair<std::string, std::unique_ptr<Layer>>> children;
  std::unique_ptr<Layer> capture;

  void add_route(Method method, const std::vector<std::string_view>& segments, std::size_t index,
                 Route route);
  // The node reached by the segments (a literal child wins over the capture child; no backtracking) and
  // the captured values, or nothing.
  const Layer* route(const std::vector<std::string_view>& segments,
                     std::vector<std::string_view>& captured) const;
  Layer* literal(std::string_view segment) const;
};

class Router {
 public:
  Router();
  // Registers a route. A pattern that does not start with "/" is a fault of the calling code: the program
  // stops with "Path must start with '/', got " and the pattern.
  void add_handler(Method method, std::string_view pattern, Handler handler);
  // The routing handler; unmatched paths go to not_found.
  Handler handler() const;
  // The routing handler with another fallback for unmatched paths.
  Handler with_fallback(Handler fallback) const;
  const MethodSet& registered() const;

  struct Tree;  // internal

 private:
  std::shared_ptr<Tree> tree_;
};

// Answers 404 "Not Found" with no body.
platform::Task<void> not_found(Request& request, ResponseWriter& writer);

struct CorsOptions {
  // Origins allowed besides the server's own ("https://app.example" style, compared exactly).
  std::vector<std::string> allowed_origins;
};

// The browser-origin rule every server of the product applies: a request whose Origin is the server's own
// ("http://127.0.0.1:<port>" or "http://localhost:<port>", the port it received the request on) or one of
// `allowed_origins` is served, and every answer to it carries the access fields (`access_fields`, given by
// the server, which must list the same origins in ServerOptions::allowed_origins); a request with any other
// Origin (another loopback port, another site, "null") is answered 403 "Origin not allowed" before the
// handler runs. A page of another local server can reach a loopback server from the owner's own browser,
// which a same-user connection check cannot tell from the owner, so only the server's own pages are trusted.
// Requests without an Origin (command-line clients, editors) pass unchanged. Every OPTIONS request that
// passes is answered 204 "No Content" at once.
Handler cors(Handler handler, CorsOptions options = {});

// True when `origin` is one the rule above admits for a server on `port`.
bool origin_allowed(std::string_view origin, int port, const std::vector<std::string>& allowed_origins);

bool is_loopback_origin(std::string_view origin);

// The request fields a page may send that the servers read (the token, the body's type, a stream's resume
// point), named one by one: a wildcard would not cover Authorization, so a browser would refuse a page's
// request that carries the token.
inline constexpr std::string_view kAccessRequestFields = "Authorization, Content-Type, Last-Event-ID";

// The fields every answer to a request carries when its Origin is one the rule above admits for a server on
// `port`: "Access-Control-Allow-Origin" (that origin), "Access-Control-Allow-Methods" "*",
// "Access-Control-Allow-Headers" (kAccessRequestFields) and "Vary: Origin"; none for a request without an
// admitted Origin.
platform::http::Headers access_fields(const platform::http::Headers& request_fields, int port,
                                      const std::vector<std::string>& allowed_origins);

}  // namespace internal::httpx
