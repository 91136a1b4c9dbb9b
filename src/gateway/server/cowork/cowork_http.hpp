#pragma once
// Cowork sessions over HTTP: listing, creation, messages, configuration, plan mode, proposal confirmation and
// the resumption of a session's waiting job runs. It holds the gateway whose sessions it reads and changes;
// the gateway's route table (core/routes.cpp) names the path each handler answers.

#include <string>
#include <variant>

#include "gateway/protocol/frames.hpp"
#include "gateway/server/core/sessions.hpp"
#include "internal/httpx/server.hpp"
#include "platform/loop/async.hpp"

namespace gateway::server {

class Gateway;

class CoworkHttp {
 public:
  explicit CoworkHttp(Gateway& gateway) : gateway_(gateway) {}

  platform::Task<void> handle_list_cowork_sessions(internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_create_cowork_session(internal::httpx::Request& request,
                                                    internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_get_cowork_session(std::string id, internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_cowork_message(internal::httpx::Request& request, std::string id,
                                             internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_cowork_config(internal::httpx::Request& request, std::string id,
                                            internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_cowork_plan(internal::httpx::Request& request, std::string id,
                                          internal::httpx::ResponseWriter& writer);
  // The plan previewed again (`promote` false) or promoted to a proposal.
  platform::Task<void> handle_cowork_preview(internal::httpx::Request& request, std::string id, bool promote,
                                             internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_cowork_confirm_proposal(std::string id, std::string proposal_id,
                                                      internal::httpx::ResponseWriter& writer);
  platform::Task<void> handle_cowork_resume_run(internal::httpx::Request& request, std::string id,
                                                std::string run_id, internal::httpx::ResponseWriter& writer);

  // One cowork agent turn: the entry grown by the turn's messages and its answer, or the turn's error.
  platform::Task<std::variant<SessionEntry, protocol::ErrorShape>> execute_cowork_agent_message(
      SessionEntry entry, std::string cwd, std::string message, std::string selector);
  // {"session": <detail>} with the plan preview and the linked job records.
  protocol::Json cowork_session_answer(const std::string& key, const SessionEntry& entry) const;
  // The state with the note added and the candidate planned again from the request and all notes.
  platform::Task<PlanModeState> replan_cowork_plan_mode(PlanModeState state, std::string note);

 private:
  Gateway& gateway_;
};

}  // namespace gateway::server
