// Cowork sessions over HTTP: the session list, one session, creation and configuration. Sessions are
// entries of the gateway's chat-session store; every answer with a session is {"session": <detail>}.

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/agent.hpp"
#include "gateway/server/core/gateway.hpp"
#include "gateway/server/cowork/cowork.hpp"
#include "gateway/server/cowork/cowork_http.hpp"
#include "gateway/server/runs/agent_run_http.hpp"
#include "model/loader.hpp"
#include "platform/error.hpp"
#include "tarnwick/tarnwick.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

// The trimmed value, or none when it is blank.
std::optional<std::string> trimmed_or_none(const std::string& text) {
  // The trimmed text is a view into the argument, so it is copied into a string that can outlive
  // the caller's text.
  auto t = trim_cowork_text(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// What one agent turn's listener keeps: the entry it grows, the final text and whether progress was shown.
struct CoworkTurn {
  // Holding a share of the gateway keeps it alive as long as a listener still holds this turn;
  // `uuids` is a plain pointer taken from that same gateway.
  std::shared_ptr<Gateway> gateway;
  trelmont::uuid::Generator* uuids;
  SessionEntry entry;
  // The newest assistant text that is not blank, or tool names when there has been no text; it
  // becomes the turn's closing message.
  std::string final_text;
  bool progress = false;
};

bool blank(std::string_view text) { return trim_cowork_text(text).empty(); }

// Takes the shared state by value, so the coroutine's frame keeps it alive even if the listener
// that started it is gone.
platform::Task<void> on_cowork_event(std::shared_ptr<CoworkTurn> shared, event::Event e) {
  CoworkTurn& turn = *shared;
  const auto now = protocol::low32(turn.gateway->now_ms());
  // append_session_message returns a changed copy, so the result has to be assigned back or the
  // note is lost.
  auto add = [&](std::string kind, std::string content, std::optional<Json> metadata = std::nullopt) {
    turn.entry = append_session_message(turn.entry, *turn.uuids, now, "assistant", std::move(kind),
                                        std::move(content), std::move(metadata));
  };
  const auto& desc = e.desc();
  if (desc.get_if<event::PreConversation>() != nullptr) {
    // A turn shows one "thinking" note at most. Whichever comes first, the conversation start or a
    // delta with visible text, sets `progress` and silences the other.
    if (!turn.progress) {
      turn.progress = true;
      add("thinking", "Thinking through the request and preparing the next action.");
    }
  } else if (const auto* delta = desc.get_if<event::AssistantMessageDelta>()) {
    if (!blank(delta->content) && !turn.progress) {
      turn.progress = true;
      add("thinking", "Drafting the response.");
    }
  } else if (const auto* pre = desc.get_if<event::PreToolCall>()) {
    // The call and its result carry the same tool_call_id in their metadata, so a reader can pair
    // them even when other notes stand between.
    add("tool_call", cowork_tool_call_text(pre->tool_call.name, pre->tool_call.arguments),
        boost::json::object{{"tool_name", pre->tool_call.name}, {"tool_call_id", pre->tool_call.id}});
  } else if (const auto* post = desc.get_if<event::PostToolCall>()) {
    add("tool_result", cowork_tool_result_text(post->tool_call.name, post->text),
        boost::json::object{{"tool_name", post->tool_call.name}, {"tool_call_id", post->tool_call.id}});
  } else if (const auto* message = desc.get_if<event::AssistantMessage>()) {
    // Later text replaces earlier text, and a blank message leaves what was there.
    if (!blank(message->content)) turn.final_text = message->content;
    // A message that only calls tools would leave the turn without closing text, so the tool names
    // stand in: calls to "read" and "grep" give "read, grep". Later text still replaces them, but
    // a later message with tools alone does not, as final_text is no longer blank.
    if (!message->tool_calls.empty() && blank(turn.final_text)) {
      std::string names;
      for (const auto& call : message->tool_calls) names += (names.empty() ? "" : ", ") + call.name;
      turn.final_text = names;
    }
  }
  co_return;
}

}  // namespace

HttpError cowork_session_not_found(const std::string& id) {
  return http_error(404, "NotFound", "session_not_found", "Cowork session not found: " + id);
}

void require_cowork_directory(const std::string& cwd) {
  // With an error code the check does not throw on a failed lookup; it yields false, so a missing
  // path, a plain file and a path that cannot be examined all end in the same 400 answer.
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    throw http_error(400, "BadRequest", "invalid_cwd", "Working directory does not exist: " + cwd);
}

// Runs one agent turn on its own copy of the entry and saves nothing: the caller stores the
// returned entry, or records the returned error. On an error the notes gathered during the turn
// are not handed back.
platform::Task<std::variant<SessionEntry, protocol::ErrorShape>> CoworkHttp::execute_cowork_agent_message(
    SessionEntry entry, std::string cwd, std::string message, std::string selector) {
  auto self = gateway_.shared_from_this();
  auto loaded = co_await model::load(gateway_.home(), cwd, selector);
  if (!loaded) co_return protocol::ErrorShape::make("model_not_found", "Model not found: " + selector);
  tarnwick::NewOptions options;
  options.logger = gateway_.logger();
  options.model = *loaded;
  options.home = gateway_.home();
  options.cwd = cwd;
  // The message is the turn's user message, as for agent runs.
  options.initial_message = std::move(message);
  auto host = co_await tarnwick::Tarnwick::create(std::move(options));
  const auto& agent = host->agent();
  auto turn = std::make_shared<CoworkTurn>(CoworkTurn{self, &gateway_.uuids(), std::move(entry), {}, false});
  // The listener has to be in place before start(), or the first events of the turn would go
  // unrecorded. It captures `turn` by value and so shares ownership of it.
  agent->add_listener([turn](const event::Event& e) { return on_cowork_event(turn, e); });
  // The failure is turned into a value here, so a failed agent reaches the caller as an ErrorShape
  // rather than as an exception.
  if (auto raised = co_await platform::failure_of(agent->start()))
    co_return protocol::ErrorShape::make("agent_failed",
                                         "Cowork agent failed: " + tarnwick::failure_line(raised));
  SessionEntry out = std::move(turn->entry);
  const std::string conversation_id = agent->id().to_string();
  // The session takes the id of this turn's conversation, so each successful turn replaces the one
  // before; the closing message keeps its own copy in the metadata.
  out.session_id = conversation_id;
  // Model and directory are remembered in the entry, so a later message that names neither
  // continues with these. This holds for the selector "default" too.
  out.model_override = selector;
  out.cwd = cwd;
  co_return append_session_message(
      out, gateway_.uuids(), protocol::low32(gateway_.now_ms()), "assistant", "assistant", turn->final_text,
      boost::json::object{{"model", selector}, {"conversation_id", conversation_id}});
}

platform::Task<void> CoworkHttp::handle_list_cowork_sessions(ResponseWriter& writer) {
  std::vector<std::pair<std::string, SessionEntry>> kept;
  for (const auto& [key, entry] : gateway_.sessions().list())
    if (cowork_session_listed(key, entry)) kept.emplace_back(key, entry);
  // Newest first. std::sort is not stable, so sessions with equal times may come in either order.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.second.updated_at > b.second.updated_at; });
  boost::json::array list;
  for (const auto& [key, entry] : kept) list.push_back(cowork_session_summary(key, entry).to_json());
  co_await write_json_answer(writer, 200, "OK", boost::json::object{{"sessions", std::move(list)}});
}

platform::Task<void> CoworkHttp::handle_create_cowork_session(Request& request, ResponseWriter& writer) {
  auto params = decode_request_params<CoworkSessionCreateParams>(
      co_await gateway_.read_json_request_body(request), "cowork session params");
  const std::string cwd = params.cwd.value_or(gateway_.cwd());
  // Checked before get_or_create, so a bad directory is refused without leaving a session behind.
  require_cowork_directory(cwd);
  const std::string key = cowork_session_key(gateway_.uuids());
  SessionEntry entry = gateway_.sessions().get_or_create(key, cwd);
  if (params.title) {
    // A blank title counts as no title: nothing is set and no status message is added, and the
    // shown title is then derived from the session's content.
    if (auto title = trimmed_or_none(*params.title)) {
      entry.title = *title;
      entry = append_session_message(entry, gateway_.uuids(), protocol::low32(gateway_.now_ms()), "system",
                                     "status", "Conversation ready: " + *title,
                                     boost::json::object{{"title", *title}});
    }
  }
  // Saved before the answer is written, so a client that gets the key can already find the session
  // under it.
  co_await gateway_.sessions().save_entry(key, entry);
  co_await write_json_answer(writer, 201, "Created", cowork_session_answer(key, entry));
}

platform::Task<void> CoworkHttp::handle_get_cowork_session(std::string id, ResponseWriter& writer) {
  const auto* entry = gateway_.sessions().get(id);
  if (entry == nullptr) throw cowork_session_not_found(id);
  // The answer is built from the pointed-to entry as an argument, before write_json_answer begins,
  // so the pointer is not needed while the write waits.
  co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, *entry));
}

platform::Task<void> CoworkHttp::handle_cowork_message(Request& request, std::string id,
                                                       ResponseWriter& writer) {
  auto params = decode_request_params<CoworkMessageParams>(co_await gateway_.read_json_request_body(request),
                                                           "cowork message params");
  const std::string text(trim_cowork_text(params.content));
  if (text.empty())
    throw http_error(400, "BadRequest", "missing_content", "Cowork message content is required");
  // An unknown id gets a session here instead of a 404, unlike reading or configuring one.
  SessionEntry entry = gateway_.sessions().get_or_create(id, params.cwd.value_or(gateway_.cwd()));
  // A directory in the request wins over the session's stored one, which in turn wins over the
  // gateway's.
  const std::string turn_cwd = params.cwd ? *params.cwd : cowork_effective_cwd(entry, gateway_.cwd());
  entry = append_session_message(entry, gateway_.uuids(), protocol::low32(gateway_.now_ms()), "user", "user",
                                 text);
  // The user's message is stored before planning or the agent begins, so it is kept even if the
  // turn fails. The entry is then read back, so the next steps work from what the store holds.
  co_await gateway_.sessions().save_entry(id, entry);
  if (const auto* stored = gateway_.sessions().get(id)) entry = *stored;
  if (entry.plan_mode) {
    // In plan mode the message is a planning note: the candidate is planned again with all notes.
    auto state = co_await replan_cowork_plan_mode(*entry.plan_mode, text);
    // The replanning was awaited and the stored session may have changed meanwhile, so the entry
    // is fetched again and only the new plan state and its preview are put on top.
    if (const auto* stored = gateway_.sessions().get(id)) entry = *stored;
    entry.plan_mode = std::move(state);
    entry = append_session_message(entry, gateway_.uuids(), protocol::low32(gateway_.now_ms()), "assistant",
                                   "plan_preview", cowork_plan_preview_text(entry).value_or(""));
    co_await gateway_.sessions().save_entry(id, entry);
    co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, entry));
    co_return;
  }
  // The model is chosen from the request, then from the session's override, then "default". Blank
  // values are skipped and the others trimmed, so " fast " in the request selects "fast".
  std::string selector = "default";
  if (params.model && !trim_cowork_text(*params.model).empty())
    selector = std::string(trim_cowork_text(*params.model));
  else if (entry.model_override && !trim_cowork_text(*entry.model_override).empty())
    selector = std::string(trim_cowork_text(*entry.model_override));
  // The entry is passed as a copy, because the failure path below still needs it as it was before
  // the turn.
  auto outcome = co_await execute_cowork_agent_message(entry, turn_cwd, text, selector);
  if (auto* done = std::get_if<SessionEntry>(&outcome)) {
    co_await gateway_.sessions().save_entry(id, *done);
    co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, *done));
    co_return;
  }
  const auto& error = std::get<protocol::ErrorShape>(outcome);
  // On failure the session gets the error as an assistant message directly after the user's; the
  // message text is for display and the metadata holds the full error.
  entry = append_session_message(entry, gateway_.uuids(), protocol::low32(gateway_.now_ms()), "assistant",
                                 "error", error.message, error.to_json());
  co_await gateway_.sessions().save_entry(id, entry);
  boost::json::object body;
  body.emplace("error", error.to_json());
  body.emplace("session", cowork_session_detail(id, entry, gateway_.job_store()).to_json());
  // Thrown only after the save, and with both the error and the session in the body, so the client
  // can show the failed turn without a second request.
  throw json_error(500, "AgentError", body);
}

platform::Task<void> CoworkHttp::handle_cowork_config(Request& request, std::string id,
                                                      ResponseWriter& writer) {
  auto params = decode_request_params<CoworkConfigParams>(co_await gateway_.read_json_request_body(request),
                                                          "cowork config params");
  // Looked up after the request body has been awaited and copied at once, so no pointer into the
  // store is held across a wait.
  const auto* stored = gateway_.sessions().get(id);
  if (stored == nullptr) throw cowork_session_not_found(id);
  SessionEntry entry = *stored;
  // For each setting an absent field leaves the stored value alone, while a blank one clears it: a
  // title of "  " removes the title.
  if (params.title) entry.title = trimmed_or_none(*params.title);
  if (params.cwd) {
    entry.cwd = trimmed_or_none(*params.cwd);
    // Clearing the directory needs no check, but a given one must exist. A refusal here leaves the
    // stored session as it was, since the edits so far are on the copy.
    if (entry.cwd) require_cowork_directory(*entry.cwd);
  }
  if (params.model) entry.model_override = trimmed_or_none(*params.model);
  if (params.provider) entry.provider_override = trimmed_or_none(*params.provider);
  // No message is appended here, so the time is set by hand; without this the change would not
  // move the session up the list.
  entry.updated_at = protocol::low32(gateway_.now_ms());
  co_await gateway_.sessions().save_entry(id, entry);
  co_await write_json_answer(writer, 200, "OK", cowork_session_answer(id, entry));
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
