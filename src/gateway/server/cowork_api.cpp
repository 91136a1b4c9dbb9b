// Cowork sessions over HTTP: the session list, one session, creation and configuration. Sessions are
// entries of the gateway's chat-session store; every answer with a session is {"session": <detail>}.

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <system_error>
#include <utility>

#include "gateway/server/agent_run_http.hpp"
#include "gateway/server/cowork.hpp"
#include "gateway/server/gateway.hpp"

// Coroutines here take references only to what their caller keeps alive until they end (see
// docs/conventions.md, "Coroutine lifetimes"): handlers run while the server owns the request and the
// writer, and the gateway's shared owner holds the gateway.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

namespace gateway::server {

namespace {

using internal::httpx::Method;
using internal::httpx::Request;
using internal::httpx::ResponseWriter;
using protocol::Json;

HttpError session_not_found(const std::string& id) {
  return http_error(404, "NotFound", "session_not_found", "Cowork session not found: " + id);
}

// Agent turns run in the session's directory: one that is not there is refused before it is stored.
void require_directory(const std::string& cwd) {
  std::error_code ec;
  if (!std::filesystem::is_directory(cwd, ec))
    throw http_error(400, "BadRequest", "invalid_cwd", "Working directory does not exist: " + cwd);
}

Json session_answer(const std::string& key, const SessionEntry& entry) {
  return boost::json::object{{"session", cowork_session_detail(key, entry).to_json()}};
}

// The trimmed value, or none when it is blank.
std::optional<std::string> trimmed_or_none(const std::string& text) {
  auto t = trim_cowork_text(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

platform::Task<bool> Gateway::handle_cowork_route(Request& request, ResponseWriter& writer,
                                                  const std::vector<std::string>& segments) {
  // segments: "", "v1", "cowork", "sessions", then the session id and the action.
  const auto n = segments.size();
  if (n < 4 || segments[3] != "sessions") co_return false;
  const bool get = request.method == Method::Get;
  const bool post = request.method == Method::Post;
  if (n == 4 && get) {
    std::vector<std::pair<std::string, SessionEntry>> kept;
    for (const auto& [key, entry] : sessions_.list())
      if (cowork_session_listed(key, entry)) kept.emplace_back(key, entry);
    std::sort(kept.begin(), kept.end(),
              [](const auto& a, const auto& b) { return a.second.updated_at > b.second.updated_at; });
    boost::json::array list;
    for (const auto& [key, entry] : kept) list.push_back(cowork_session_summary(key, entry).to_json());
    co_await write_json_answer(writer, 200, "OK", boost::json::object{{"sessions", std::move(list)}});
    co_return true;
  }
  if (n == 4 && post) {
    auto params = decode_request_params<CoworkSessionCreateParams>(co_await read_json_request_body(request),
                                                                   "cowork session params");
    const std::string cwd = params.cwd.value_or(cwd_);
    require_directory(cwd);
    const std::string key = cowork_session_key(uuids_);
    SessionEntry entry = sessions_.get_or_create(key, cwd);
    if (params.title) {
      if (auto title = trimmed_or_none(*params.title)) {
        entry.title = *title;
        entry =
            append_session_message(entry, uuids_, protocol::low32(clock_()), "system", "status",
                                   "Conversation ready: " + *title, boost::json::object{{"title", *title}});
      }
    }
    co_await sessions_.save_entry(key, entry);
    co_await write_json_answer(writer, 201, "Created", session_answer(key, entry));
    co_return true;
  }
  if (n < 5) co_return false;
  const std::string& id = segments[4];
  if (n == 5 && get) {
    const auto* entry = sessions_.get(id);
    if (entry == nullptr) throw session_not_found(id);
    co_await write_json_answer(writer, 200, "OK", session_answer(id, *entry));
    co_return true;
  }
  if (n == 6 && post && segments[5] == "config") {
    auto params = decode_request_params<CoworkConfigParams>(co_await read_json_request_body(request),
                                                            "cowork config params");
    const auto* stored = sessions_.get(id);
    if (stored == nullptr) throw session_not_found(id);
    SessionEntry entry = *stored;
    if (params.title) entry.title = trimmed_or_none(*params.title);
    if (params.cwd) {
      entry.cwd = trimmed_or_none(*params.cwd);
      if (entry.cwd) require_directory(*entry.cwd);
    }
    if (params.model) entry.model_override = trimmed_or_none(*params.model);
    if (params.provider) entry.provider_override = trimmed_or_none(*params.provider);
    entry.updated_at = protocol::low32(clock_());
    co_await sessions_.save_entry(id, entry);
    co_await write_json_answer(writer, 200, "OK", session_answer(id, entry));
    co_return true;
  }
  co_return false;
}

}  // namespace gateway::server

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
