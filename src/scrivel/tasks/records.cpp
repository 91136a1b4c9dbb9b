#include "scrivel/tasks/records.hpp"

#include <set>

#include "internal/jsonx/jsonx.hpp"
#include "internal/jsonx/record.hpp"

namespace scrivel::record_forms {

// A running task's status as its word; written only.
struct StatusWord {
  static platform::json::value encode(RunningStatus status) {
    return platform::json::value(status == RunningStatus::Generating ? "generating" : "idle");
  }
};

// The record a shared pointer holds (never null here); written only.
struct Pointee {
  template <class T>
  static platform::json::value encode(const std::shared_ptr<T>& held) {
    return held->to_json();
  }
};

}  // namespace scrivel::record_forms

namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::QueuedMessage, field("id", &R::id), field("message", &R::message));

JSONX_RECORD_FORM(scrivel::Running, field("id", &R::id), field("cwd", &R::cwd), field("port", &R::port),
                  field<scrivel::record_forms::StatusWord>("status", &R::status),
                  field("created", &R::created), field("updated", &R::updated),
                  field("web_search", &R::web_search), field("queued_messages", &R::queued_messages),
                  field("model", &R::model), field("name", &R::name));

JSONX_RECORD_FORM(scrivel::CreateTaskResponse, field<scrivel::record_forms::Pointee>("task", &R::task),
                  field("message", &R::message));

}  // namespace internal::jsonx

namespace scrivel {

namespace json = platform::json;

json::value QueuedMessage::to_json() const { return internal::jsonx::write_record(*this); }

Running Running::make(std::optional<std::string> name, trelmont::uuid::Uuid id, std::string cwd,
                      std::int32_t port, std::int64_t created, bool web_search, std::string model,
                      TaskEvents events, std::string token) {
  Running r;
  r.name = std::move(name);
  r.id = id;
  r.cwd = std::move(cwd);
  r.port = port;
  r.created = created;
  r.updated = created;
  r.web_search = web_search;
  r.model = std::move(model);
  r.events = std::move(events);
  r.token = std::move(token);
  return r;
}

std::string Running::base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

json::value Running::to_json() const { return internal::jsonx::write_record(*this); }

json::value Stopped::to_json() const {
  json::object o;
  if (name) o["name"] = *name;
  o["id"] = id.to_string();
  o["cwd"] = cwd;
  o["status"] = "stopped";
  o["created"] = created;
  o["updated"] = updated;
  o["web_search"] = web_search;
  return o;
}

json::value to_json(const Task& task) {
  if (const auto* running = std::get_if<std::shared_ptr<Running>>(&task)) return (*running)->to_json();
  return std::get<Stopped>(task).to_json();
}

const TaskEvents& task_events(const Task& task) {
  if (const auto* running = std::get_if<std::shared_ptr<Running>>(&task)) return (*running)->events;
  return std::get<Stopped>(task).events;
}

Task* TaskMap::find(const trelmont::uuid::Uuid& id) {
  auto it = values_.find(id);
  return it == values_.end() ? nullptr : &it->second;
}

bool TaskMap::emplace(const trelmont::uuid::Uuid& id, Task task) {
  if (values_.contains(id)) return false;
  values_.emplace(id, std::move(task));
  order_.push_back(id);
  return true;
}

void TaskMap::insert_or_assign(const trelmont::uuid::Uuid& id, Task task) {
  if (auto* held = find(id)) {
    *held = std::move(task);
    return;
  }
  emplace(id, std::move(task));
}

void TaskMap::erase(const trelmont::uuid::Uuid& id) {
  if (values_.erase(id) == 0) return;
  std::erase(order_, id);
}

std::vector<Task> TaskMap::values() const {
  std::vector<Task> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.push_back(values_.at(id));
  return out;
}

namespace {

// A text member: absent or null gives none; any other non-string fails with the member's key.
std::optional<std::string> optional_string(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw json::DecodeError(std::string(json::kExpectedString), {std::string(key)});
  return std::string(v->get_string());
}

}  // namespace

CreateTaskRequest CreateTaskRequest::from_json(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) throw json::DecodeError("Expected JSON object for CreateTaskRequest");
  CreateTaskRequest r;
  r.name = optional_string(*o, "name");
  r.model = optional_string(*o, "model");
  if (const auto* m = o->if_contains("message"); m && !m->is_null())
    r.message = transport::ChatCompletionMessageParam::from_json(
        *m, internal::jsonx::JsonPath(std::vector<json::PathElement>{std::string("message")}));
  r.cwd = optional_string(*o, "cwd");
  if (const auto* w = o->if_contains("web_search"); w && !w->is_null()) {
    if (!w->is_bool())
      throw json::DecodeError(std::string(internal::jsonx::kExpectedBoolean), {std::string("web_search")});
    r.web_search = w->get_bool();
  }
  return r;
}

json::value CreateTaskResponse::to_json() const { return internal::jsonx::write_record(*this); }

std::string_view event_name(const Event& event) {
  struct Name {
    std::string_view operator()(const TaskChanged&) const { return "daemon.task.changed"; }
    std::string_view operator()(const AuthStatusChanged&) const { return "auth.status.changed"; }
    std::string_view operator()(const LoginCompleted&) const { return "auth.login.completed"; }
    std::string_view operator()(const LoginFailed&) const { return "auth.login.failed"; }
  };
  return std::visit(Name{}, event);
}

internal::httpx::Event login_event(const Event& event) {
  json::object data;
  if (const auto* s = std::get_if<AuthStatusChanged>(&event)) {
    data["provider"] = s->provider;
    data["authenticated"] = s->authenticated;
  } else if (const auto* c = std::get_if<LoginCompleted>(&event)) {
    data["provider"] = c->provider;
  } else if (const auto* f = std::get_if<LoginFailed>(&event)) {
    data["provider"] = f->provider;
    data["message"] = f->message;
  }
  return {std::string(event_name(event)), json::write(data)};
}

internal::httpx::Event task_changed_event(const Task& task) {
  return {"daemon.task.changed", json::write(json::object{{"task", to_json(task)}})};
}

internal::httpx::Event tasks_synchronized_event(const std::vector<Task>& tasks) {
  json::array list;
  for (const auto& t : tasks) list.push_back(to_json(t));
  return {"daemon.tasks.synchronized", json::write(json::object{{"tasks", std::move(list)}})};
}

json::value model_listing_json(const std::optional<model::Model>& default_model,
                               const std::vector<model::Model>& models) {
  std::set<std::string> seen;
  json::array entries;
  std::string default_name;
  if (default_model) {
    default_name = default_model->selector();
    seen.insert(default_name);
    entries.push_back(json::object{{"name", default_name}, {"default", true}});
  }
  for (const auto& m : models) {
    auto selector = m.selector();
    if (!seen.insert(selector).second) continue;
    entries.push_back(json::object{{"name", selector}, {"default", false}});
  }
  json::object o;
  o["models"] = std::move(entries);
  o["default_model"] = default_name;
  o["ready"] = !default_name.empty();
  return o;
}

HttpError task_error(std::int32_t status, std::string reason, const std::string& message,
                     std::optional<json::object> metadata) {
  json::object error;
  error["code"] = -1;
  error["message"] = message;
  if (metadata) error["metadata"] = std::move(*metadata);
  return json_error(status, std::move(reason), json::object{{"error", std::move(error)}});
}

HttpError text_error(std::int32_t status, std::string reason, const std::string& message) {
  return json_error(status, std::move(reason), json::value(message));
}

std::string escaped_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string byte_literal(std::string_view bytes) { return "b\"" + escaped_bytes(bytes) + "\""; }

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    json::write_string(out, items[i]);
  }
  return out + "]";
}

}  // namespace scrivel

namespace scrivel {

std::vector<std::string> task_server_args(const SpawnTask& spawn, const std::string& register_id,
                                          std::int32_t daemon_port) {
  std::vector<std::string> args{"server"};
  if (spawn.model) args.insert(args.end(), {"--model", spawn.model->name});
  if (spawn.name) args.insert(args.end(), {"--name", *spawn.name});
  args.insert(args.end(), {"--port", "0", "--register-id", register_id, "--register-host", "127.0.0.1",
                           "--register-port", std::to_string(daemon_port)});
  if (spawn.resume) args.insert(args.end(), {"--resume", spawn.resume->to_string()});
  if (spawn.web_search) args.emplace_back("--web-search");
  return args;
}

}  // namespace scrivel

#include "oauth/codex/login.hpp"

namespace internal::jsonx {

JSONX_RECORD_FORM(scrivel::ProviderAuthStatus, field("authenticated", &R::authenticated),
                  field("email", &R::email), field("plan", &R::plan));

}  // namespace internal::jsonx

namespace scrivel {

std::string login_failed_page(std::string_view message) {
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "<head><title>Login Failed</title></head>\n"
         "<body style=\"font-family: system-ui; text-align: center; padding: 50px;\">\n"
         "  <h1>Login Failed</h1>\n"
         "  <p>" +
         oauth::codex::html_escape(message) +
         "</p>\n"
         "  <p><a href=\"javascript:window.close()\">Close this window</a></p>\n"
         "</body>\n"
         "</html>\n";
}

std::string login_success_page(std::string_view provider, const std::optional<std::string>& email) {
  const std::string status = email ? "Logged in as " + *email : "Login successful";
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "<head><title>Login Successful</title></head>\n"
         "<body style=\"font-family: system-ui; text-align: center; padding: 50px;\">\n"
         "  <h1>Login Successful!</h1>\n"
         "  <p>" +
         oauth::codex::html_escape(status) +
         "</p>\n"
         "  <p>You can close this window now.</p>\n"
         "  <script>\n"
         "    if (window.opener) { window.opener.postMessage({type: 'oauth-success', provider: '" +
         oauth::codex::html_escape(provider) +
         "'}, '*'); }\n"
         "  </script>\n"
         "</body>\n"
         "</html>\n";
}

platform::json::value ProviderAuthStatus::to_json() const { return internal::jsonx::write_record(*this); }

}  // namespace scrivel
