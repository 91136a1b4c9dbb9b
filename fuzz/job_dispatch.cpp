// A chat message as the job commands take it past the grammar: the dispatch of its parsed action (as a
// reply and not) to the handlers, and plan mode's follow-up, where a message in a plan thread becomes a
// note of the planning request and the state is saved in the session file. Exactly the handler of the
// action's kind runs, with the action's argument and the stop handler's force flag; a text that is no
// command runs none. A note is trimmed and kept whole in the planning request; the saved plan state reads
// back to itself; the plan session key is the same for the same chat and thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "gateway/server/chat/channel_sessions.hpp"
#include "gateway/server/chat/chat_commands.hpp"
#include "gateway/server/core/sessions.hpp"
#include "gateway/server/cowork/cowork.hpp"
#include "job/chat/chat.hpp"
#include "platform/json/value.hpp"
#include "platform/loop/async.hpp"
#include "platform/text/utf.hpp"

namespace json = platform::json;
using K = job::JobChatAction::Kind;

namespace {

struct Call {
  int count = 0;
  std::string handler;
  std::string argument;
  bool force = false;
};
Call g_call;

// Records one handler's call (a handler with no argument or force flag leaves them as the dispatch reset
// them) and gives the handler's name as its answer.
std::string record_call(std::string name, std::string arg = {}, bool force = false) {
  ++g_call.count;
  g_call.handler = name;
  g_call.argument = std::move(arg);
  g_call.force = force;
  return name;
}

job::JobChatHandlers<std::string>::Text text_handler(std::string name) {
  return
      [name](std::string arg) -> platform::Task<std::string> { co_return record_call(name, std::move(arg)); };
}

job::JobChatHandlers<std::string>::Plain plain_handler(std::string name) {
  return [name]() -> platform::Task<std::string> { co_return record_call(name); };
}

const job::JobChatHandlers<std::string>& handlers() {
  static const job::JobChatHandlers<std::string> h{
      .plan = text_handler("plan"),
      .preview = text_handler("preview"),
      .plan_job = text_handler("plan_job"),
      .e2e = text_handler("e2e"),
      .promote = text_handler("promote"),
      .confirm = text_handler("confirm"),
      .reject = text_handler("reject"),
      .revise = text_handler("revise"),
      .resume = text_handler("resume"),
      .job_status = text_handler("job_status"),
      .job_workspace = text_handler("job_workspace"),
      .jobs = plain_handler("jobs"),
      .job_stop = [](std::string arg, bool force) -> platform::Task<std::string> {
        co_return record_call("job_stop", std::move(arg), force);
      },
      .job_notify = text_handler("job_notify"),
      .remember = text_handler("remember"),
      .memories = plain_handler("memories"),
      .memory_search = text_handler("memory_search"),
  };
  return h;
}

const char* handler_of(K kind) {
  static const char* names[] = {"plan",          "preview",  "plan_job",     "e2e",      "promote",
                                "confirm",       "reject",   "revise",       "resume",   "job_status",
                                "job_workspace", "jobs",     "job_stop",     "job_stop", "job_notify",
                                "remember",      "memories", "memory_search"};
  return names[static_cast<std::size_t>(kind)];
}

void dispatch(std::string_view text, bool reply) {
  auto action = job::parse_job_chat_action(text, reply);
  g_call = {};
  auto answer = platform::block_on(job::dispatch_job_chat_action(action, handlers()));
  if (!action) {
    FUZZ_CHECK(g_call.count == 0 && !answer);
    return;
  }
  FUZZ_CHECK(g_call.count == 1 && answer && *answer == g_call.handler);
  FUZZ_CHECK(g_call.handler == handler_of(action->kind));
  if (action->kind != K::Jobs && action->kind != K::Memories) FUZZ_CHECK(g_call.argument == action->argument);
  if (action->kind == K::JobStop || action->kind == K::JobForceStop)
    FUZZ_CHECK(g_call.force == (action->kind == K::JobForceStop));
}

void plan_follow_up(const std::string& text) {
  const std::string note = gateway::server::trim_chat_text(text);
  FUZZ_CHECK(gateway::server::trim_chat_text(note) == note);
  std::vector<std::string> notes = {"first note"};
  if (!note.empty()) notes.push_back(note);
  const std::string request = gateway::server::planning_request_text("build it", notes);
  FUZZ_CHECK(request.starts_with("build it"));
  FUZZ_CHECK(request.find("\n- " + note) != std::string::npos);

  gateway::server::PlanModeState state{text, notes, json::object{{"note", note}}, 7};
  const std::string saved = json::write(state.to_json());
  auto back = gateway::server::PlanModeState::from_json(json::parse(saved), {});
  // JSON text is UTF-8: a byte that is not comes back as U+FFFD, as text allows, and the rest as it was.
  std::vector<std::string> shown_notes;
  for (const std::string& n : notes) shown_notes.push_back(platform::utf::decode_lossy(n));
  const json::value shown_candidate = json::object{{"note", platform::utf::decode_lossy(note)}};
  FUZZ_CHECK(back.request_text == platform::utf::decode_lossy(state.request_text) &&
             back.notes == shown_notes && back.latest_candidate == shown_candidate &&
             back.updated_at == state.updated_at);

  channel::Message message;
  message.id = "m";
  message.chat_id = text;
  message.thread_id = note;
  message.text = text;
  const auto key_of = [&] {
    return gateway::server::channel_session_key("feishu", "acct", message.chat_id, message.thread_id,
                                                "per-peer");
  };
  const auto key = key_of();
  FUZZ_CHECK(!key.empty() && key == key_of());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text_of(data, size));
  dispatch(text, false);
  dispatch(text, true);
  try {
    plan_follow_up(text);
  } catch (const platform::Error&) {
    // Session texts are UTF-8: a note that is not cannot be saved and read back as it was.
    FUZZ_CHECK(!platform::utf::is_valid(text));
  }
  return 0;
}
