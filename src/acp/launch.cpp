/*
 * Settles which backend process a run gets and turns that into something a process start can use.
 * prepare_launch_plan merges target, session and request through the resolved_* helpers into one
 * plan. prepare_launch_command then checks that plan together with the request and derives the
 * final arguments and environment. The message is not a field of its own in the plan, so the same
 * request has to be passed to both steps. The last two functions write and read the one-line
 * record of a backend's process group; they share nothing with the plan.
 */
#include "acp/launch.hpp"

#include "platform/json/value.hpp"
#include "platform/process/process.hpp"

namespace acp {

namespace json = boost::json;

// The initializer is positional, so it must follow the field order of AcpRunRequest. Four
// neighbouring fields have the same type, and a swap among them would still compile.
AcpRunRequest new_run_request(std::string message, std::optional<std::string> run_id,
                              std::optional<std::string> model, std::optional<std::string> cwd,
                              std::optional<std::string> idempotency_key,
                              std::optional<json::value> metadata) {
  return AcpRunRequest{std::move(message), std::move(run_id),          std::move(model),
                       std::move(cwd),     std::move(idempotency_key), std::move(metadata)};
}

std::string resolved_cwd(const AcpTarget& target, const AcpSession& session, const AcpRunRequest& request) {
  // The first source that is present wins: any explicit cwd beats any workspace, and within each
  // kind the narrower scope comes first. Presence is what counts, not content, so a request cwd of
  // "" is returned as "" even when the session has workspace "/ws".
  for (const auto* source : {&request.cwd, &session.cwd, &target.cwd, &session.workspace, &target.workspace})
    if (*source) return **source;
  return ".";
}

std::optional<std::string> resolved_workspace(const AcpTarget& target, const AcpSession& session) {
  if (session.workspace) return session.workspace;
  return target.workspace;
}

std::optional<std::string> resolved_command(const AcpTarget& target) {
  // An explicit command is used for any backend; the built-in default exists only for "codex". For
  // another backend the result stays empty, which prepare_launch_command reports as an error.
  if (target.command) return target.command;
  if (target.backend == "codex") return std::string("codex");
  return std::nullopt;
}

std::vector<std::string> resolved_args(const AcpTarget& target) {
  // An empty list counts as not configured, so a codex target with no arguments gets {"exec"}.
  // Configured arguments replace that default entirely and must name "exec" themselves if it is
  // wanted.
  if (!target.args.empty()) return target.args;
  if (target.backend == "codex") return {"exec"};
  return {};
}

std::optional<std::string> resolved_model(const AcpTarget& target, const AcpRunRequest& request) {
  if (request.model) return request.model;
  return target.model;
}

json::object codex_env(const AcpTarget& target, const AcpSession& session, const AcpRunRequest& request) {
  json::object env;
  env["ACP_TARGET_ID"] = target.id;
  env["ACP_SESSION_ID"] = session.id;
  env["ACP_SESSION_KEY"] = session.session_key;
  env["ACP_BACKEND"] = "codex";
  // An absent value is stored as null, which launch_env leaves out. A present one is stored as a
  // one-element array, so workspace "/ws" ends up in the process environment as the JSON text
  // ["/ws"].
  env["ACP_WORKSPACE"] = optional_json(resolved_workspace(target, session));
  env["ACP_MODEL"] = optional_json(resolved_model(target, request));
  return env;
}

json::object codex_metadata(const AcpTarget& target, const AcpSession& session,
                            const AcpRunRequest& request) {
  json::object m;
  m["adapter"] = "codex";
  m["label"] = optional_json(target.label);
  m["workspace"] = optional_json(resolved_workspace(target, session));
  m["request"] = request.to_json();
  // Repeats the request's own metadata, already inside "request", in the null-or-array form, so
  // the key is present even when the request has none.
  m["linkage"] = optional_json(request.metadata);
  m["target_metadata"] = target.metadata;
  m["session_metadata"] = session.metadata;
  return m;
}

std::variant<AcpLaunchPlan, LaunchError> prepare_launch_plan(const AcpTarget& target,
                                                             const AcpSession& session,
                                                             const AcpRunRequest& request) {
  // The comparison is exact and case-sensitive, so "Codex" is refused. The check comes first
  // because the environment and metadata built below are specific to codex.
  if (target.backend != "codex") return LaunchError{"Unsupported ACP backend: " + target.backend};
  return AcpLaunchPlan{"codex",
                       target.id,
                       session.id,
                       session.session_key,
                       resolved_cwd(target, session, request),
                       resolved_workspace(target, session),
                       resolved_command(target),
                       resolved_args(target),
                       resolved_model(target, request),
                       codex_env(target, session, request),
                       codex_metadata(target, session, request)};
}

std::vector<std::string> launch_arguments(const AcpLaunchPlan& plan, const AcpRunRequest& request) {
  std::vector<std::string> args = plan.args;
  // Blankness is judged on trimmed text, but the message is passed on untrimmed: "  go  " keeps
  // its spaces. A blank message adds no argument at all. The check also guarantees the non-empty
  // text that front() needs.
  if (!is_blank(request.message)) {
    // Everything after "--" is an operand, so a message such as "--help" or "-c x" stays the prompt.
    if (request.message.front() == '-') args.emplace_back("--");
    args.push_back(request.message);
  }
  return args;
}

EnvList launch_env(const AcpLaunchPlan& plan, const AcpRunRequest& request) {
  EnvList env;
  // Replaces an existing entry in place, so names stay unique and keep their first position.
  // ACP_MESSAGE is set last, which lets the request's message override an entry of that name in
  // the plan.
  auto set = [&env](std::string name, std::string text) {
    for (auto& entry : env)
      if (entry.first == name) {
        entry.second = std::move(text);
        return;
      }
    env.emplace_back(std::move(name), std::move(text));
  };
  // An env that is not an object contributes nothing, and the result then holds ACP_MESSAGE alone.
  // Strings are copied as they are; other values become JSON text, such as 3 to "3" and true to
  // "true".
  if (plan.env.is_object()) {
    for (const auto& [key, value] : plan.env.as_object()) {
      if (value.is_null()) continue;
      set(std::string(key),
          value.is_string() ? std::string(value.as_string()) : platform::json::write(value));
    }
  }
  set("ACP_MESSAGE", request.message);
  return env;
}

std::variant<LaunchCommand, LaunchError> prepare_launch_command(const AcpLaunchPlan& plan,
                                                                const AcpRunRequest& request) {
  if (!plan.command) return LaunchError{"ACP launch plan is missing a command for backend " + plan.backend};
  // The limit works out to 131072 - 13 = 131059 bytes, since sizeof counts the 12 characters of
  // "ACP_MESSAGE=" and its NUL. Size is counted in bytes, not characters.
  if (request.message.size() > kMaxMessageBytes)
    return LaunchError{"ACP message is too long: " + std::to_string(request.message.size()) +
                       " bytes (at most " + std::to_string(kMaxMessageBytes) + ")"};
  return LaunchCommand{*plan.command, launch_arguments(plan, request), launch_env(plan, request)};
}

std::string backend_group_record(const BackendGroup& group) {
  boost::json::object o;
  o["backend_process_group"] = group.pgid;
  o["start_time"] = group.start_time;
  if (!group.marker.empty()) o["marker"] = group.marker;
  return platform::json::write(o) + "\n";
}

std::optional<BackendGroup> parse_backend_group_record(std::string_view text) {
  boost::json::value value;
  try {
    // Only the first line is parsed. Without a newline find returns npos and the whole text is
    // taken.
    value = platform::json::parse(text.substr(0, text.find('\n')));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  const auto* pgid = o.if_contains("backend_process_group");
  const auto* start = o.if_contains("start_time");
  if (pgid == nullptr || start == nullptr || !pgid->is_int64() || !start->is_int64()) return std::nullopt;
  // The number is handed over at its full 64-bit width and checked before it becomes a 32-bit pid.
  // Cut down first, 4294967297 would turn into 1 and name a different process group.
  auto group = platform::process::recorded_pid(pgid->get_int64());
  if (!group) return std::nullopt;
  // A missing or malformed marker does not void the record: the group is still returned, with an
  // empty marker.
  std::string marker;
  if (const auto* m = o.if_contains("marker");
      m != nullptr && m->is_string() && platform::process::is_work_marker(m->get_string()))
    marker = m->get_string();
  return BackendGroup{*group, start->get_int64(), std::move(marker)};
}

}  // namespace acp
