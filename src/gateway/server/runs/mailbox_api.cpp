// Agent mailboxes over HTTP: list, create, delete, take the oldest message, and post a message to one
// agent or to all. Nothing waits on a queue.

#include <boost/json.hpp>
#include <utility>

#include "gateway/server/core/gateway.hpp"
#include "gateway/server/runs/agent_run_http.hpp"
#include "gateway/server/runs/runs_http.hpp"
#include "platform/json/value.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

platform::Task<void> RunsHttp::handle_list_mailboxes(ResponseWriter& writer) {
  boost::json::array agents;
  for (const auto& id : gateway_.mailboxes().list()) agents.emplace_back(id);
  boost::json::object body;
  body.emplace("mailbox_count", agents.size());
  body.emplace("agents", std::move(agents));
  co_await write_json_answer(writer, 200, "OK", body);
}

platform::Task<void> RunsHttp::handle_create_mailbox(Request& request, ResponseWriter& writer) {
  auto params = decode_request_params<CreateMailboxParams>(co_await gateway_.read_json_request_body(request),
                                                           "mailbox params");
  if (params.max_size && *params.max_size < 1)
    throw http_error(400, "BadRequest", "invalid_max_size", "Mailbox max_size must be at least 1");
  if (gateway_.mailboxes().has(params.agent_id))
    throw http_error(409, "Conflict", "mailbox_exists",
                     "Mailbox already exists for agent: " + params.agent_id);
  const auto& box =
      gateway_.mailboxes().create(params.agent_id, protocol::low32(gateway_.now_ms()),
                                  params.max_size.value_or(gateway_.mailboxes().default_config().max_size));
  co_await write_json_answer(writer, 201, "Created", box.to_json());
}

platform::Task<void> RunsHttp::handle_delete_mailbox(std::string agent_id, ResponseWriter& writer) {
  if (!gateway_.mailboxes().remove(agent_id))
    throw http_error(404, "NotFound", "mailbox_not_found", "Mailbox not found: " + agent_id);
  boost::json::object body;
  body.emplace("deleted", true);
  body.emplace("agent_id", agent_id);
  co_await write_json_answer(writer, 200, "OK", body);
}

platform::Task<void> RunsHttp::handle_agent_messages(std::string agent_id, ResponseWriter& writer) {
  auto* box = gateway_.mailboxes().get(agent_id);
  if (box == nullptr)
    throw http_error(404, "NotFound", "mailbox_not_found", "Mailbox not found for agent: " + agent_id);
  boost::json::array messages;
  if (auto message = box->try_get()) messages.push_back(message->to_json());
  boost::json::object body;
  body.emplace("agent_id", agent_id);
  body.emplace("messages", std::move(messages));
  co_await write_json_answer(writer, 200, "OK", body);
}

// The addressee of a message comes from its body only, with or without an agent id in the path.
platform::Task<void> RunsHttp::handle_send_agent_message(Request& request, ResponseWriter& writer) {
  auto params = decode_request_params<SendMessageParams>(co_await gateway_.read_json_request_body(request),
                                                         "message params");
  auto message =
      agent_message(gateway_.uuids(), std::move(params.from_agent), std::move(params.to_agent),
                    std::move(params.topic), std::move(params.payload), protocol::low32(gateway_.now_ms()));
  const auto delivered = gateway_.mailboxes().deliver_sync(message);
  boost::json::object body;
  body.emplace("message_id", message.message_id);
  body.emplace("delivered", delivered);
  co_await write_json_answer(writer, 200, "OK", body);
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
