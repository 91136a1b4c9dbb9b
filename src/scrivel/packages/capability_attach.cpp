/*
 * Works out which capability record a command runs with and stores the answer in the command.
 * runtime_turn_attach_active_capability takes the scope from the command, checks it, reads and
 * parses that scope's projection, and passes it to capability_resolve, which validates before it
 * chooses. A failed check, lookup, read or parse turns into an "unavailable" object with a reason,
 * so the caller gets a command back either way. The scope check has to precede the path, because
 * the scope text is pasted into the file name.
 */
#include "scrivel/packages/capability_attach.hpp"

#include <exception>

#include "scrivel/journal/json.hpp"
#include "trelmont/fsx/fsx.hpp"
#include "trelmont/fsx/read_bounds.hpp"
#include "trelmont/pathx/pathx.hpp"

namespace scrivel {

namespace json = platform::json;

namespace {

// Stamped on the resolutions written here; the projections read as input carry a different
// contract, checked in valid_projection.
constexpr std::string_view kResolutionContract = "tarnwick.capability_resolution.v1";

// A missing capability or record_id comes back as "", which valid_projection treats as a failed
// projection.
std::string record_id(const json::value& projection, std::string_view key) {
  return scrivel_json_string(json_object_field_or_empty(projection, key), "record_id", "");
}

// The scope stored inside the file must equal the requested one exactly, so a projection saved
// under another scope's name is refused. rollout_mode is not checked here: an active projection
// with an unknown mode passes and resolves to baseline without a shadow.
bool valid_projection(const json::value& projection, std::string_view scope_id) {
  if (scrivel_json_string(projection, "contract_version", "") != "rivulon.capability_loop.v1") return false;
  if (scrivel_json_string(projection, "scope_id", "") != scope_id) return false;
  auto status = scrivel_json_string(projection, "status", "");
  if (status != "active" && status != "promoted" && status != "rolled_back") return false;
  return !record_id(projection, "old_capability").empty() && !record_id(projection, "new_capability").empty();
}

}  // namespace

// An own member that is an empty string still wins: with "" at the top level and "sc" in the
// payload the result is "", and the command counts as naming no scope. An own member of another
// type is passed over and the payload is asked.
std::string capability_command_string(const json::value& command, std::string_view key,
                                      std::string_view fallback) {
  if (command.is_object()) {
    const auto* own = command.as_object().if_contains(key);
    if (own && own->is_string()) return std::string(own->as_string());
  }
  return scrivel_json_string(json_object_field_or_empty(command, "payload"), key, fallback);
}

// Blank means made only of the six listed whitespace characters. "a.b" passes, while "a..b" is
// refused even though it has no separator, because ".." is matched anywhere in the text.
bool capability_safe_scope(std::string_view scope_id) {
  auto first = scope_id.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return false;
  return scope_id.find('/') == std::string_view::npos && scope_id.find('\\') == std::string_view::npos &&
         scope_id.find("..") == std::string_view::npos;
}

// Has no selected_capability member, so a reader must look at assignment or status before using
// one.
json::object capability_unavailable(std::string_view scope_id, std::string_view participant_id,
                                    std::string_view reason) {
  json::object out;
  out["contract_version"] = kResolutionContract;
  out["scope_id"] = scope_id;
  out["participant_id"] = participant_id;
  out["assignment"] = "unavailable";
  out["status"] = "unavailable";
  out["reason"] = reason;
  return out;
}

// Ids are compared whole, and entries that are not strings are skipped rather than failing the
// projection.
bool capability_participant_selected(const json::value& projection, std::string_view participant_id) {
  for (const auto& id : json_array_items(projection, "challenger_participant_ids"))
    if (id.is_string() && id.as_string() == participant_id) return true;
  return false;
}

std::string capability_projection_path(std::string_view scope_id) {
  return ".ostrane/products/rivulon/capabilities/" + std::string(scope_id) + ".json";
}

json::object capability_resolve(const json::value& projection, std::string_view scope_id,
                                std::string_view participant_id) {
  if (!valid_projection(projection, scope_id))
    return capability_unavailable(scope_id, participant_id,
                                  "Rivulon activation projection failed contract validation");
  auto status = scrivel_json_string(projection, "status", "");
  auto mode = scrivel_json_string(projection, "rollout_mode", "");
  // Promoted gives the challenger to everyone, whatever the mode. Active gives it only under
  // canary to listed participants: with ["p1"] listed, "p1" gets the challenger and "s1" the
  // baseline. Rolled back gives the baseline even to listed participants.
  bool challenger = status == "promoted" || (status == "active" && mode == "canary" &&
                                             capability_participant_selected(projection, participant_id));
  json::object out;
  out["contract_version"] = kResolutionContract;
  out["scope_id"] = scope_id;
  out["participant_id"] = participant_id;
  out["assignment"] = challenger ? "challenger" : "baseline";
  out["selected_capability"] =
      json_object_field_or_empty(projection, challenger ? "new_capability" : "old_capability");
  // Under active shadow the baseline stays selected and the new capability is only reported beside
  // it. In the other cases the member is still written, as null, so the set of keys does not vary.
  if (status == "active" && mode == "shadow")
    out["shadow_capability"] = json_object_field_or_empty(projection, "new_capability");
  else
    out["shadow_capability"] = nullptr;
  out["activation_id"] = scrivel_json_string(projection, "activation_id", "");
  out["experiment"] = json_object_field_or_empty(projection, "experiment");
  out["status"] = status;
  out["rollout_mode"] = mode;
  out["projection_path"] = capability_projection_path(scope_id);
  return out;
}

platform::Task<json::object> runtime_turn_attach_active_capability(std::string book_root,
                                                                   std::string session_id,
                                                                   json::object command) {
  auto scope_id = capability_command_string(command, "capability_scope_id", "");
  if (scope_id.empty()) co_return command;
  // Without an explicit participant the session id stands in, so a canary list can name sessions
  // directly.
  auto participant_id = capability_command_string(command, "capability_participant_id", session_id);
  auto attach = [&](json::object resolution) {
    return json_object_with_field(command, "active_capability", std::move(resolution));
  };
  if (!capability_safe_scope(scope_id))
    co_return attach(capability_unavailable(scope_id, participant_id, "unsafe capability scope identifier"));
  auto path = trelmont::pathx::join(book_root, capability_projection_path(scope_id));
  bool present = false;
  try {
    present = co_await trelmont::fsx::exists(path);
  } catch (const std::exception&) {
    // A lookup that throws is reported the same way as a missing file.
    present = false;
  }
  if (!present)
    co_return attach(
        capability_unavailable(scope_id, participant_id, "Rivulon activation projection is missing"));
  namespace bounds = trelmont::fsx::bounds;
  std::optional<json::value> projection;
  std::optional<std::string> refused;
  try {
    projection = json::parse(
        trelmont::fsx::as_text(co_await trelmont::fsx::read_record_file(path, bounds::kProjectionFileBytes)));
  } catch (const std::exception& e) {
    // Stays empty when the failure is not a refusal by the read bounds, such as a parse error; the
    // checks below then fall through to the invalid JSON reason. That is why refused is tested
    // before projection.
    refused = bounds::refusal_reason(e);
    projection.reset();
  }
  // A FIFO, a device or a file past the bound is never read; the resolution says which it was.
  if (refused)
    co_return attach(
        capability_unavailable(scope_id, participant_id, "Rivulon activation projection is " + *refused));
  if (!projection)
    co_return attach(
        capability_unavailable(scope_id, participant_id, "Rivulon activation projection is invalid JSON"));
  co_return attach(capability_resolve(*projection, scope_id, participant_id));
}

}  // namespace scrivel
