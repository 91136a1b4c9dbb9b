// The task server's router and request handlers.
#include <cerrno>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "cmd/server/server.hpp"
#include "internal/httpx/event_stream.hpp"
#include "internal/httpx/file_server.hpp"
#include "internal/httpx/reason.hpp"
#include "internal/httpx/router.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "platform/digest.hpp"
#include "transport/message.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/pathx/pathx.hpp"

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

Task<std::string> html_read_file(std::string path) {
  try {
    co_return co_await trelmont::fsx::read_file(std::move(path));
  } catch (const platform::OsError& e) {
    if (e.code() != ENOENT) throw;
  }
  throw HttpError(404, "NotFound", "<h1>404 Not Found</h1>");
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

bool is_json_route(std::string_view path) {
  return path == "/v1/message" || path == "/v1/external-event" || path == "/v1/external-event/user-message" ||
         path == "/v1/system-prompt" || path == "/v1/enabled-tools" ||
         path == "/v1/external-event/diagnostics" || path == "/v1/didaror/publish";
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

Task<void> Server::route(Request& request, ResponseWriter& writer) {
  // Routes match on the path alone (the file server names files by the whole target).
  const std::string_view path = request.path.substr(0, request.path.find('?'));
  if (request.method == Method::Get) {
    if (path == "/") {
      std::string text = co_await html_read_file(trelmont::pathx::join(serve_, "index.html"));
      writer.header.set("Content-Type", "text/html");
      ::internal::httpx::set_static_file_headers(writer.header);
      writer.write_header(200, "OK");
      co_await writer.write(text);
    } else if (path == "/v1/events") {
      co_await get_events(writer);
    } else if (path == "/v1/status") {
      co_await send_json(writer, 200,
                         json::object{{"status", to_json(generating() ? Status::Generating : Status::Idle)},
                                      {"web_search", agent().web_search()}});
    } else if (path == "/v1/tools") {
      co_await send_json(writer, 200, tools_json());
    } else if (path == "/v1/system-prompt") {
      auto prompt = agent().system_prompt();
      co_await send_json(writer, 200, prompt ? json::value(*prompt) : json::value(nullptr));
    } else if (path == "/v1/queued-messages") {
      co_await send_json(writer, 200, queued_messages_json());
    } else {
      ::internal::httpx::FileServer files(serve_, logger());
      co_await files.handle(request, writer);
    }
    co_return;
  }
  if (request.method == Method::Post) {
    if (path == "/v1/cancel") {
      co_await cancel_tarnwick(writer);
      co_return;
    }
    if (path == "/v1/external-event/cancel") {
      agent().external_event_queue()->send(event::Cancelled{});
      co_await answer_success(writer);
      co_return;
    }
    if (is_json_route(path)) {
      json::value body;
      if (auto failure = co_await platform::failure_of(
              // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): awaited at once
              [&]() -> Task<void> { body = json::parse(co_await request.body.read_all()); }()))
        throw json_error(400, "BadRequest",
                         error_body(-1, "Invalid JSON in request body: " + platform::error_text(failure)));
      if (path == "/v1/message") {
        co_await create_message(body, writer);
      } else if (path == "/v1/external-event") {
        co_await send_external_event(body, writer);
      } else if (path == "/v1/external-event/user-message") {
        co_await send_user_message_event(body, writer);
      } else if (path == "/v1/system-prompt") {
        co_await set_system_prompt(body, writer);
      } else if (path == "/v1/enabled-tools") {
        co_await set_enabled_tools(body, writer);
      } else {
        // Recognised routes without a handler yet.
        co_await send_json(writer, 501, error_body(-1, "Not implemented: " + std::string(path)));
      }
      co_return;
    }
  }
  co_await send_json(writer, 404, error_body(-1, "Unknown endpoint: " + std::string(path)));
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
