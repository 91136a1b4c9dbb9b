// The task server's router and request handlers.
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/server/server.hpp"
#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/file_server.hpp"
#include "internal/httpx/reason.hpp"
#include "internal/httpx/router.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "platform/digest.hpp"
#include "platform/failure_is.hpp"
#include "transport/message.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: handlers are
// awaited by the HTTP server while it owns the request and the writer (see docs/conventions.md).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::server {

namespace json = platform::json;
using ::internal::httpx::Method;
using ::internal::httpx::Request;
using ::internal::httpx::ResponseWriter;
using platform::Task;

Task<void> send_json(ResponseWriter& writer, int code, const json::value& value) {
  writer.header.set("Content-Type", "application/json");
  writer.write_header(code);
  co_await writer.write_json(value);
}

namespace {

json::value error_body(json::value code, std::string message) {
  return json::object{{"error", json::object{{"code", std::move(code)}, {"message", std::move(message)}}}};
}

HttpError text_error(std::string text) {
  return json_error(400, "BadRequest", json::object{{"error", std::move(text)}});
}

// ["JsonDecodeError", [<path>, <message>]]
json::value decode_error_json(const json::DecodeError& e) {
  return json::array{"JsonDecodeError", json::array{e.pointer(), e.message()}};
}

HttpError decode_failure(const std::string& prefix, const json::DecodeError& e, const json::value& body) {
  json::object error{{"code", -1},
                     {"message", prefix + tarnwick::readable_decode(e)},
                     {"data", json::object{{"error", decode_error_json(e)}, {"body", body}}}};
  return json_error(400, "BadRequest", json::object{{"error", std::move(error)}});
}

std::optional<std::string> text_member(const json::value& body, std::string_view key) {
  const auto* o = body.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

Task<void> answer_success(ResponseWriter& writer) {
  co_await send_json(writer, 200, json::object{{"success", true}});
}

// The index's answer when the served directory has none: a page, typed as one so that a browser shows it
// (the refusals of the API carry no content type).
Task<void> index_not_found(Request&, ResponseWriter& writer) {
  writer.header.set("Content-Type", "text/html; charset=utf-8");
  writer.write_header(404, "NotFound");
  co_await writer.write("<h1>404 Not Found</h1>");
}

}  // namespace

json::value Server::queued_messages_json() const {
  json::array out;
  for (const auto& q : agent().queued_messages())
    out.push_back(json::object{{"id", q.id.to_string()}, {"message", q.message.to_openai().to_json()}});
  return out;
}

json::value Server::tools_json() const {
  json::object out;
  for (const auto& [name, tool] : agent().tools()) out[name] = json::object{{"enabled", tool.enabled()}};
  return out;
}

Task<void> Server::serve_http() {
  auto self = shared_from_this();
  ::internal::httpx::Handler handler = [self](Request& request, ResponseWriter& writer) {
    return self->handle(request, writer);
  };
  co_await http_.serve(::internal::httpx::cors(std::move(handler)));
}

Task<void> Server::handle(Request& request, ResponseWriter& writer) {
  co_await logger().info("Received request: " + ::internal::httpx::request_line_for_log(request));
  if (token_) {
    auto given = request.header("Authorization");
    if (!given || !platform::digest::equal_constant_time(*given, "Bearer " + *token_)) {
      co_await send_json(writer, 401, error_body(-1, "Unauthorized"));
      co_return;
    }
    writer.trust_connection();
  }
  std::optional<HttpError> refusal;
  try {
    co_await route(request, writer);
  } catch (const HttpError& e) {
    refusal = e;
  }
  if (refusal) {
    writer.write_header(refusal->code(), refusal->reason());
    co_await writer.write(refusal->body());
  }
}

namespace {

// What a route of the API does; the table below says which method and path reach it.
enum class Api : std::uint8_t {
  Index,
  Events,
  Status,
  Tools,
  SystemPrompt,
  QueuedMessages,
  Cancel,
  CancelEvent,
  Message,
  ExternalEvent,
  UserMessage,
  SetSystemPrompt,
  EnabledTools,
  Diagnostics,
  Publish,
};

struct ApiRoute {
  Method method;
  std::string_view path;
  Api api;
  bool json_body = false;  // the body is read as JSON before the route answers
};

// The API, matched on the method and the exact path; any other GET is a file of the served directory.
constexpr ApiRoute kRoutes[] = {
    {Method::Get, "/", Api::Index},
    {Method::Get, "/v1/events", Api::Events},
    {Method::Get, "/v1/status", Api::Status},
    {Method::Get, "/v1/tools", Api::Tools},
    {Method::Get, "/v1/system-prompt", Api::SystemPrompt},
    {Method::Get, "/v1/queued-messages", Api::QueuedMessages},
    {Method::Post, "/v1/cancel", Api::Cancel},
    {Method::Post, "/v1/external-event/cancel", Api::CancelEvent},
    {Method::Post, "/v1/message", Api::Message, true},
    {Method::Post, "/v1/external-event", Api::ExternalEvent, true},
    {Method::Post, "/v1/external-event/user-message", Api::UserMessage, true},
    {Method::Post, "/v1/system-prompt", Api::SetSystemPrompt, true},
    {Method::Post, "/v1/enabled-tools", Api::EnabledTools, true},
    // Recognised routes without a handler yet.
    {Method::Post, "/v1/external-event/diagnostics", Api::Diagnostics, true},
    {Method::Post, "/v1/didaror/publish", Api::Publish, true},
};

// A route's JSON body. Only the content is the route's to judge: a body past the size limit, or one whose
// HTTP framing broke or whose client ended it early, goes on to the HTTP server, which answers it (413,
// 400) and closes the connection.
Task<json::value> read_json_body(Request& request) {
  std::optional<std::string> bytes;
  // Only the framing is logged before it goes on.
  if (auto failure = co_await platform::failure_of(request.body.read_all(), bytes)) {
    if (platform::failure_is<platform::http::MalformedBody>(failure))
      co_await logger().debug("Request body refused: " + ::internal::httpx::request_line_for_log(request) +
                              ": " + platform::error_text(failure));
    std::rethrow_exception(failure);
  }
  try {  // a plain call, no await
    json::value body = json::parse(*bytes);
    co_return body;
  } catch (...) {
    throw json_error(
        400, "BadRequest",
        error_body(-1, "Invalid JSON in request body: " + platform::error_text(std::current_exception())));
  }
}

const ApiRoute* find_route(Method method, std::string_view path) {
  for (const auto& route : kRoutes)
    if (route.method == method && route.path == path) return &route;
  return nullptr;
}

}  // namespace

Task<void> Server::get_index(Request& request, ResponseWriter& writer) {
  // index.html is one more file of the served directory: opened beneath it (a link out of it is not there,
  // as for any other name), sent as its bytes, refused with a page saying why when it is no regular file or
  // past the bound.
  ::internal::httpx::FileServer files(serve_, logger());
  Request index{request.body,    Method::Get,        "/",          {},
                request.headers, request.local_port, request.head, request.peer_address};
  co_await files.with_fallback(index_not_found)(index, writer);
}

Task<void> Server::route(Request& request, ResponseWriter& writer) {
  // Routes match on the path alone, and a file of the served directory is named by the path too: a query
  // (a cache-busting "app.js?v=3") is no part of a file's name.
  const std::string_view path = request.path.substr(0, request.path.find('?'));
  const ApiRoute* route = find_route(request.method, path);
  if (!route) {
    if (request.method == Method::Get) {
      ::internal::httpx::FileServer files(serve_, logger());
      Request file{request.body,    request.method,     path,         {},
                   request.headers, request.local_port, request.head, request.peer_address};
      co_await files.handle(file, writer);
      co_return;
    }
    co_await send_json(writer, 404, error_body(-1, "Unknown endpoint: " + std::string(path)));
    co_return;
  }
  json::value body;
  if (route->json_body) body = co_await read_json_body(request);
  switch (route->api) {
    case Api::Index:
      co_return co_await get_index(request, writer);
    case Api::Events:
      co_return co_await get_events(writer);
    case Api::Status:
      co_return co_await send_json(
          writer, 200,
          json::object{{"status", to_json(generating() ? Status::Generating : Status::Idle)},
                       {"web_search", agent().web_search()}});
    case Api::Tools:
      co_return co_await send_json(writer, 200, tools_json());
    case Api::SystemPrompt: {
      auto prompt = agent().system_prompt();
      co_return co_await send_json(writer, 200, prompt ? json::value(*prompt) : json::value(nullptr));
    }
    case Api::QueuedMessages:
      co_return co_await send_json(writer, 200, queued_messages_json());
    case Api::Cancel:
      co_return co_await cancel_tarnwick(writer);
    case Api::CancelEvent:
      agent().external_event_queue()->send(event::Cancelled{});
      co_return co_await answer_success(writer);
    case Api::Message:
      co_return co_await create_message(body, writer);
    case Api::ExternalEvent:
      co_return co_await send_external_event(body, writer);
    case Api::UserMessage:
      co_return co_await send_user_message_event(body, writer);
    case Api::SetSystemPrompt:
      co_return co_await set_system_prompt(body, writer);
    case Api::EnabledTools:
      co_return co_await set_enabled_tools(body, writer);
    case Api::Diagnostics:
    case Api::Publish:
      co_return co_await send_json(writer, 501, error_body(-1, "Not implemented: " + std::string(path)));
  }
}

Task<void> Server::get_events(ResponseWriter& writer) {
  ::internal::httpx::EventStreamWriter stream(writer);
  stream.write_header(200);
  co_await stream.write(ServerStreamEvent{agent().queued_messages()});
  const auto log = events_;
  for (std::int32_t i = 0;; ++i) {
    const event::Event e = co_await log.read(i);
    const auto kind = e.kind();
    if (kind == event::EventDesc::Kind::TokenCounted || kind == event::EventDesc::Kind::ContextPruned)
      continue;
    co_await stream.write(ServerStreamEvent{e});
    if (kind == event::EventDesc::Kind::MessageQueued || kind == event::EventDesc::Kind::MessageUnqueued)
      co_await stream.write(ServerStreamEvent{agent().queued_messages()});
  }
}

Task<void> Server::create_message(const json::value& body, ResponseWriter& writer) {
  std::optional<CreateMessageRequest> request;
  try {
    request = CreateMessageRequest::from_json(body);
  } catch (const json::DecodeError& e) {
    throw decode_failure("Invalid 'message' field: ", e, body);
  }
  auto reply = std::make_shared<Reply>();
  requests_->push(Pending{std::move(*request), reply});
  const auto [id, queued] = co_await reply->pop();
  co_await send_json(writer, 200, CreateMessageResponse{id, queued}.to_json());
}

Task<void> Server::send_external_event(const json::value& body, ResponseWriter& writer) {
  auto type = text_member(body, "type");
  if (!type) throw text_error("Missing 'type' field in request body");
  if (*type == "Cancelled") {
    agent().external_event_queue()->send(event::Cancelled{});
  } else if (*type == "UserMessage") {
    auto message = text_member(body, "message");
    if (!message) throw text_error("Missing 'message' field for UserMessage event");
    agent().external_event_queue()->send(event::UserMessage{std::move(*message)});
  } else {
    throw text_error("Unknown event type: " + *type +
                     ". Expected 'UserMessage', 'Cancelled', or 'Diagnostics'");
  }
  co_await answer_success(writer);
}

Task<void> Server::send_user_message_event(const json::value& body, ResponseWriter& writer) {
  auto message = text_member(body, "message");
  if (!message) throw text_error("Missing 'message' field in request body");
  agent().external_event_queue()->send(event::UserMessage{std::move(*message)});
  co_await answer_success(writer);
}

Task<void> Server::set_enabled_tools(const json::value& body, ResponseWriter& writer) {
  std::vector<std::string> names;
  try {
    names = ::internal::jsonx::Decoder<std::vector<std::string>>::decode(body, {});
  } catch (const json::DecodeError& e) {
    throw decode_failure("Invalid request body: ", e, body);
  }
  std::set<std::string, std::less<>> set;
  for (auto& name : names) {
    if (set.contains(name))
      throw json_error(400, "BadRequest", error_body(-1, "Duplicate tool name in request: " + name));
    set.insert(std::move(name));
  }
  agent().set_enabled_tools(set);
  co_await send_json(writer, 200, json::object());
}

Task<void> Server::set_system_prompt(const json::value& body, ResponseWriter& writer) {
  std::optional<std::string> prompt;
  if (body.is_string()) {
    prompt = std::string(body.get_string());
  } else if (!body.is_null()) {
    throw decode_failure("Invalid request body: ", json::DecodeError(std::string(json::kExpectedString)),
                         body);
  }
  agent().set_system_prompt(std::move(prompt));
  co_await send_json(writer, 200, json::object());
}

Task<void> Server::cancel_tarnwick(ResponseWriter& writer) {
  if (!current_turn_) {
    co_await send_json(writer, 404, error_body(-1, "No running task to cancel."));
    co_return;
  }
  // The runner records Cancelled and clears the turn once the cancelled task has unwound.
  current_turn_->cancel();
  const auto dropped = agent().clear_inputs();
  co_await send_json(writer, 200, json::object{{"pending_messages", agent::to_json(dropped)}});
}

}  // namespace cmd::server
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
