#include "cmd/server/server.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "cmd/internal/portavel_startup/portavel_startup.hpp"
#include "cmd/main/main.hpp"
#include "internal/httpx/json_error.hpp"
#include "internal/httpx/post_json.hpp"
#include "model/loader.hpp"
#include "onboarding/services.hpp"
#include "platform/loop/termination.hpp"
#include "platform/parse_int.hpp"
#include "platform/text/utf.hpp"
#include "trelmont/os/os.hpp"
#include "trelmont/os/scrub.hpp"
#include "trelmont/rand/rand.hpp"
#include "trelmont/uuid/uuid.hpp"

namespace cmd::server {

namespace json = platform::json;
using platform::Task;

const ::internal::pino::Logger& logger() {
  static const ::internal::pino::Logger instance = ::internal::pino::logger(
      "Server", ::internal::pino::Level::Info, ::internal::pino::Transport::console());
  return instance;
}

std::string HttpError::text() const {
  std::string out = "HttpError { code: " + std::to_string(code_) + ", reason: ";
  out += render_optional(reason_).substr(5);  // the quoted literal of Some("...")
  out.pop_back();
  out += ", body: ";
  out += render_optional(body_).substr(5);
  out.pop_back();
  return out + " }";
}

json::value HttpError::to_json() const {
  return json::array{"HttpError", json::object{{"code", code_}, {"reason", reason_}, {"body", body_}}};
}

HttpError json_error(int code, std::string reason, const json::value& body) {
  return HttpError(code, std::move(reason), json::write(body));
}

namespace {

constexpr std::int64_t kRegisterTimeoutMs = 10000;

json::object pid_fields() { return json::object{{"pid", static_cast<std::int64_t>(::getpid())}}; }

// The failure answer of a registration: {"error": {"code", "message", "metadata": {"body"}}}.
HttpError registration_error(std::int64_t code, std::string message, std::string body) {
  return json_error(
      500, "InternalServerError",
      json::object{{"error", json::object{{"code", code},
                                          {"message", std::move(message)},
                                          {"metadata", json::object{{"body", std::move(body)}}}}}});
}

}  // namespace

Task<void> RegisterInfo::register_(int bound_port, trelmont::uuid::Uuid conversation, bool web_search,
                                   std::string cwd, std::string model) const {
  const std::string port_text = std::to_string(bound_port);
  co_await logger().info("Listening on port " + port_text, json::object{{"server", id}});
  co_await logger().info("Visit http://127.0.0.1:" + port_text + "/ to access the server.",
                         json::object{{"server", id}});
  const RegisterRequest request{id, bound_port, conversation, std::move(cwd), web_search, std::move(model)};
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/v1/task/register";
  const json::value body = request.to_json();
  auto result = co_await platform::with_timeout<::internal::httpx::PostJsonResult>(
      kRegisterTimeoutMs, [&url, &body]() { return ::internal::httpx::post_json(url, body); });
  const std::string text = platform::utf::decode_strict(result.body);
  const int status = result.response.status();
  if (status < 200 || status > 299) throw registration_error(status, result.response.reason(), text);
  try {  // a plain call, no await
    RegisterResponse::from_json(json::parse(text));
  } catch (const std::exception& e) {
    throw registration_error(-1, "Failed to parse registration response: " + platform::error_text(e), text);
  }
}

Server::Server(std::shared_ptr<trelmont::uuid::Source> source, tarnwick::TarnwickPtr host,
               ::internal::broadcast::Broadcast<event::Event> events, std::string serve,
               ::internal::httpx::Server http, std::optional<std::string> token)
    : source_(std::move(source)),
      ids_(source_),
      host_(std::move(host)),
      events_(std::move(events)),
      requests_(std::make_shared<platform::Queue<Pending>>()),
      serve_(std::move(serve)),
      http_(std::move(http)),
      token_(std::move(token)) {}

namespace {

Task<void> done() { co_return; }

}  // namespace

Task<std::shared_ptr<Server>> Server::create(ServerOptions o) {
  const std::string home = o.home ? *o.home : trelmont::os::home();
  ::internal::broadcast::Broadcast<event::Event> events;
  std::shared_ptr<trelmont::uuid::Source> source =
      std::make_shared<trelmont::uuid::ChaCha8Source>(trelmont::rand::chacha8());
  const std::string workspace = o.cwd ? *o.cwd : trelmont::os::cwd();
  auto model = co_await model::load(home, workspace, o.model);
  if (!model)
    throw platform::Failure("Failed to load model '" + render_optional(o.model) + "' from cwd '" +
                            render_optional(o.cwd) + "'");

  tarnwick::TarnwickPtr host;
  if (o.resume) {
    tarnwick::ResumeOptions r;
    r.model = std::move(*model);
    r.home = home;
    r.id = *o.resume;
    r.web_search = o.web_search;
    host = co_await tarnwick::Tarnwick::resume(std::move(r));
  } else {
    tarnwick::NewOptions n;
    n.name = o.name;
    n.model = std::move(*model);
    n.home = home;
    n.cwd = o.cwd;
    n.web_search = o.web_search;
    host = co_await tarnwick::Tarnwick::create(std::move(n));
  }
  // Every agent event, unchanged and in order, goes to the server's own log as well.
  host->agent()->add_listener([log = events](const event::Event& e) mutable {
    log.put(e);
    return done();
  });

  // Without a token the socket table decides: only this user's connections are served, unless the home's
  // daemon.allow_other_users says otherwise (a project's file cannot).
  ::internal::httpx::ServerOptions server_options;
  server_options.logger = logger();
  if (!o.token) {
    auto trust = co_await onboarding::load_trust_settings(home, workspace);
    if (!trust.daemon_allow_other_users) server_options.admit = ::internal::httpx::admit_own_user(logger());
  } else {
    // A quarter of the connection limit stays for clients that present the token.
    server_options.trusted_share_percent = 25;
  }
  ::internal::httpx::Server http("127.0.0.1", o.port, std::move(server_options));
  const int bound = http.port();
  const auto& agent = *host->agent();
  if (o.register_info) {
    co_await o.register_info->register_(bound, agent.id(), agent.web_search(), agent.cwd(),
                                        agent.model().name);
  } else {
    co_await logger().warn("No register information provided; skipping registration.");
    co_await logger().info("Listening on port " + std::to_string(bound), pid_fields());
    co_await logger().info("Visit http://127.0.0.1:" + std::to_string(bound) + "/ to access the server.",
                           pid_fields());
  }
  co_return std::make_shared<Server>(std::move(source), std::move(host), std::move(events),
                                     std::move(o.serve), std::move(http), std::move(o.token));
}

Task<void> Server::start() {
  platform::TaskGroup group;
  group.spawn_ignoring_failure(shared_from_this()->start_tarnwick());
  group.spawn(serve_http());
  co_await group.wait();
}

trelmont::uuid::Uuid Server::queue_request(const CreateMessageRequest& request) {
  auto& a = agent();
  return a.queue_message(request.message, request.web_search.value_or(a.web_search()));
}

Task<void> Server::drain(std::shared_ptr<Server> self) {
  for (;;) {
    Pending next = co_await self->requests_->pop();
    const auto id = self->queue_request(next.first);
    next.second->push({id, true});
  }
}

Task<void> Server::run_turn(std::shared_ptr<Server> self, std::weak_ptr<platform::TaskGroup> turn,
                            std::shared_ptr<bool> succeeded) {
  co_await logger().info("Starting tarnwick task...");
  // Caught by hand: a cancel is reported as the turn's end too, then goes on.
  std::exception_ptr error;
  try {
    co_await self->agent().start();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    *succeeded = true;
    co_return;
  }
  auto group = turn.lock();
  const bool cancelled = platform::is_cancellation(error) || (group && group->cancelled());
  // The failure goes to the server's log only, not to the agent's log or conversation.
  self->events_.put(
      event::Event::make(self->ids_.v4(), std::nullopt,
                         cancelled ? event::EventDesc(event::Cancelled{})
                                   : event::EventDesc(event::Failed{::internal::httpx::error_json(error)})));
  std::string line = "tarnwick task failed: " + platform::error_text(error);
  PLATFORM_SHIELDED([line = std::move(line)]() { return logger().error(line); });
  std::rethrow_exception(error);
}

Task<void> Server::start_tarnwick() {
  auto self = shared_from_this();
  // A turn takes one waiting message per model round and ends at a reply without tool calls, so messages
  // queued during a turn may still wait when it ends; they get a turn of their own before the runner waits
  // for the next post.
  bool carry_on = false;
  for (;;) {
    std::optional<Pending> first;
    trelmont::uuid::Uuid id;
    if (!carry_on) {
      first = co_await requests_->pop();
      id = queue_request(first->first);
    }
    platform::TaskGroup cycle;
    cycle.spawn_background(drain(self));
    if (first) first->second->push({id, false});
    auto turn = std::make_shared<platform::TaskGroup>();
    auto succeeded = std::make_shared<bool>(false);
    turn->spawn_ignoring_failure(run_turn(self, turn, succeeded));
    current_turn_ = turn;
    co_await turn->wait();
    current_turn_.reset();
    cycle.cancel();
    co_await cycle.wait();
    carry_on = *succeeded && !agent().queued_messages().empty();
  }
}

namespace {

constexpr std::string_view kUsage =
    "Usage: tarnwick server [options]\n"
    "\n"
    "Runs a task server for one conversation on 127.0.0.1: its HTTP API takes messages and streams the\n"
    "agent's events.\n"
    "\n"
    "Options:\n"
    "  -p, --port <port>        Port to listen on (default: a free one)\n"
    "  -m, --model <id>         Model to use (default: the configured one)\n"
    "  --name <name>            The server's name\n"
    "  --serve <dir>            Working folder of the agent (default: current)\n"
    "  --resume <id>            Continue a saved conversation\n"
    "  --web-search             Give the agent the web search tool\n"
    "  --register-host <host>   Register with a daemon at this host (with the next two)\n"
    "  --register-port <port>   The daemon's port\n"
    "  --register-id <id>       The id to register under";

std::string checked_value(const std::string& option, const std::string& value, std::string_view what) {
  if (value.starts_with("-")) throw platform::Failure("Expected " + std::string(what) + " after " + option);
  return value;
}

}  // namespace

Task<void> start(cmd::main::argument::Args args) {
  ServerOptions o;
  o.serve = trelmont::os::cwd();
  std::optional<std::string> register_host, register_id;
  std::optional<std::int32_t> register_port;
  // Every option is known and has its value before anything starts.
  auto checked = cmd::main::argument::check_options(args, "tarnwick server", kUsage,
                                                    {{"--web-search"},
                                                     {"--name", true},
                                                     {"--model", true, "-m"},
                                                     {"--port", true, "-p"},
                                                     {"--register-host", true},
                                                     {"--register-port", true},
                                                     {"--register-id", true},
                                                     {"--serve", true},
                                                     {"--resume", true}});
  if (!checked.words.empty()) cmd::main::argument::refuse_extra("tarnwick server", checked.words[0]);
  const std::size_t n = args.size();
  for (std::size_t i = 0; i < n;) {
    const std::string& arg = args[i];
    if (arg == "--web-search") {
      o.web_search = true;
      i += 1;
      continue;
    }
    if (n - i < 2) break;
    const std::string& value = args[i + 1];
    if (arg == "--name") {
      o.name = checked_value(arg, value, "name");
    } else if (arg == "-m" || arg == "--model") {
      o.model = checked_value(arg, value, "model name");
    } else if (arg == "-p" || arg == "--port") {
      o.port = platform::parse_int32(value);
    } else if (arg == "--register-host") {
      register_host = checked_value(arg, value, "daemon host");
    } else if (arg == "--register-port") {
      register_port = platform::parse_int32(value);
    } else if (arg == "--register-id") {
      register_id = checked_value(arg, value, "register id");
    } else if (arg == "--serve") {
      o.serve = checked_value(arg, value, "serve path");
    } else if (arg == "--resume") {
      o.resume = trelmont::uuid::parse(value);
    } else {
      break;
    }
    i += 2;
  }
  const int given = (register_host ? 1 : 0) + (register_port ? 1 : 0) + (register_id ? 1 : 0);
  if (given != 0 && given != 3)
    throw platform::Failure("--register-host, --register-port, and --register-id must be provided together");
  if (given == 3) o.register_info = RegisterInfo{*register_host, *register_port, *register_id};

  co_await cmd::internal::portavel_startup::print_status();

  // Credentials (the token among them) leave the environment before any tool runs, their bytes blanked so
  // that /proc/<pid>/environ does not show them either; the token is kept for the request check.
  trelmont::os::seal_credentials();
  o.token = trelmont::os::getenv(kTokenVariable);
  if (o.token) trelmont::os::unsetenv(kTokenVariable);

  const int port = o.port;
  std::optional<std::shared_ptr<Server>> server;
  if (auto failure = co_await platform::failure_of(Server::create(std::move(o)), server))
    std::rethrow_exception(cmd::main::port_in_use_or(failure, port));
  // SIGINT, SIGTERM or SIGHUP ends the serving and the turn (its tool calls get their bounded stop), logs
  // the end and exits 128 + the signal, as the gateway and the daemon do.
  if (auto signal = co_await platform::termination::until_terminated((*server)->start())) {
    co_await logger().info("Received signal " + std::to_string(*signal) + ", shutting down.", pid_fields());
    co_await cmd::main::exit_for_signal(std::nullopt, "TaskServerEndedBySignal", *signal);
  }
}

}  // namespace cmd::server
