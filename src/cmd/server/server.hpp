#pragma once
// Front end: the server command. One agent behind a small HTTP API on the loopback interface: clients post
// chat messages (queued while a turn runs), steer the running turn with external events, switch tools and
// the system prompt, cancel, and follow the agent's events as a server-sent-event stream. A server started
// by the coding daemon registers back with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cmd/main/argument/argument.hpp"
#include "event/event.hpp"
#include "internal/broadcast/broadcast.hpp"
#include "internal/httpx/server.hpp"
#include "internal/pino/logger.hpp"
#include "platform/error.hpp"
#include "platform/loop/async.hpp"
#include "scrivel/tasks/server_records.hpp"
#include "tarnwick/tarnwick.hpp"
#include "trelmont/uuid/generator.hpp"

// Coroutines here take references only to what their caller keeps alive until they end: handlers are
// awaited by the HTTP server while it owns the request and the writer (see docs/conventions.md).
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace cmd::server {

// The module logger "Server" (console, Info).
const ::internal::pino::Logger& logger();

using scrivel::CreateMessageRequest;
using scrivel::CreateMessageResponse;
using scrivel::kTokenVariable;
using scrivel::RegisterRequest;
using scrivel::RegisterResponse;
using scrivel::render_optional;
using scrivel::ServerStreamEvent;
using scrivel::Status;

// The error a handler raises to answer with a status other than success; the reason phrase is written as
// stored and the body unchanged, without a Content-Type of its own.
class HttpError : public platform::Error {
 public:
  HttpError(int code, std::string reason, std::string body)
      : code_(code), reason_(std::move(reason)), body_(std::move(body)) {}
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  const std::string& body() const { return body_; }
  // HttpError { code: <code>, reason: "<reason>", body: "<body>" }
  std::string text() const override;
  // ["HttpError", {"code", "reason", "body"}]
  boost::json::value to_json() const override;

 private:
  int code_;
  std::string reason_;
  std::string body_;
};

// An HttpError whose body is the value's compact JSON text.
HttpError json_error(int code, std::string reason, const platform::json::value& body);

// Sets "Content-Type: application/json", writes the status with its standard phrase and the compact JSON.
platform::Task<void> send_json(::internal::httpx::ResponseWriter& writer, int code,
                               const platform::json::value& value);

// Where to register: the daemon's host and port and the id it waits under.
struct RegisterInfo {
  std::string host;
  std::int32_t port = 0;
  std::string id;

  // Announces the bound port and POSTs one RegisterRequest to the daemon's /v1/task/register (10 s bound).
  // A non-2xx answer or one that is not a JSON object raises HttpError 500 "InternalServerError".
  platform::Task<void> register_(int bound_port, trelmont::uuid::Uuid conversation, bool web_search,
                                 std::string cwd, std::string model) const;
};

struct ServerOptions {
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<RegisterInfo> register_info;
  std::string serve;
  int port = 0;
  std::optional<std::string> home;  // none: the user's home directory
  std::optional<std::string> cwd;   // none: the process's current directory
  bool web_search = false;
  std::optional<trelmont::uuid::Uuid> resume;
  // When set, every request but OPTIONS must carry "Authorization: Bearer <token>".
  std::optional<std::string> token;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Reply = platform::Queue<std::pair<trelmont::uuid::Uuid, bool>>;
  using Pending = std::pair<CreateMessageRequest, std::shared_ptr<Reply>>;

  // Loads the model, creates or resumes the agent host, mirrors its events into the server's event log,
  // binds 127.0.0.1:<port> and registers with the daemon (or logs that it does not).
  static platform::Task<std::shared_ptr<Server>> create(ServerOptions options);

  // Runs the agent runner and serves HTTP until the listener fails or the task is cancelled.
  platform::Task<void> start();
  // The agent runner: one turn at a time over the posted messages. Never returns normally.
  platform::Task<void> start_tarnwick();
  platform::Task<void> serve_http();

  int port() const { return http_.port(); }
  const tarnwick::TarnwickPtr& host() const { return host_; }
  agent::Agent& agent() const { return *host_->agent(); }
  const ::internal::broadcast::Broadcast<event::Event>& events() const { return events_; }
  bool generating() const { return current_turn_ != nullptr; }

  // The request handler behind the CORS wrapper.
  platform::Task<void> handle(::internal::httpx::Request& request, ::internal::httpx::ResponseWriter& writer);

  Server(std::shared_ptr<trelmont::uuid::Source> source, tarnwick::TarnwickPtr host,
         ::internal::broadcast::Broadcast<event::Event> events, std::string serve,
         ::internal::httpx::Server http, std::optional<std::string> token);

 private:
  platform::Task<void> route(::internal::httpx::Request& request, ::internal::httpx::ResponseWriter& writer);
  platform::Task<void> get_events(::internal::httpx::ResponseWriter& writer);
  // The served folder's index.html, served as every other file of the folder is (opened beneath it, sent as
  // its bytes): a missing one, or one that leads out of the folder, is answered 404, a refused one (a FIFO,
  // a device, a file past the bound) 500 with a page that says why, and named in one log line.
  platform::Task<void> get_index(::internal::httpx::Request& request,
                                 ::internal::httpx::ResponseWriter& writer);
  platform::Task<void> create_message(const platform::json::value& body,
                                      ::internal::httpx::ResponseWriter& writer);
  platform::Task<void> send_external_event(const platform::json::value& body,
                                           ::internal::httpx::ResponseWriter& writer);
  platform::Task<void> send_user_message_event(const platform::json::value& body,
                                               ::internal::httpx::ResponseWriter& writer);
  platform::Task<void> set_enabled_tools(const platform::json::value& body,
                                         ::internal::httpx::ResponseWriter& writer);
  platform::Task<void> set_system_prompt(const platform::json::value& body,
                                         ::internal::httpx::ResponseWriter& writer);
  platform::Task<void> cancel_tarnwick(::internal::httpx::ResponseWriter& writer);
  platform::json::value queued_messages_json() const;
  platform::json::value tools_json() const;

  trelmont::uuid::Uuid queue_request(const CreateMessageRequest& request);
  static platform::Task<void> drain(std::shared_ptr<Server> self);
  static platform::Task<void> run_turn(std::shared_ptr<Server> self, std::weak_ptr<platform::TaskGroup> turn,
                                       std::shared_ptr<bool> succeeded);

  std::shared_ptr<trelmont::uuid::Source> source_;
  trelmont::uuid::Generator ids_;
  tarnwick::TarnwickPtr host_;
  ::internal::broadcast::Broadcast<event::Event> events_;
  std::shared_ptr<platform::Queue<Pending>> requests_;
  // The running turn's group (cancelling it cancels the turn); null while idle.
  std::shared_ptr<platform::TaskGroup> current_turn_;
  std::string serve_;
  ::internal::httpx::Server http_;
  std::optional<std::string> token_;
};

// The command's entry: reads the options, builds the server and runs it.
platform::Task<void> start(cmd::main::argument::Args args);

}  // namespace cmd::server
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
