/*
 * Checks a command body against the session id of its request path and collects all problems
 * instead of stopping at the first. validate_command_body gathers missing names and unsupported
 * keys in two lists and puts them behind the members of body_check_head; body_check builds a
 * similar answer for any subject, without the unsupported list. The functions share no state and
 * work from their arguments alone.
 */
#include "scrivel/intake/command_validation.hpp"

#include "scrivel/core/command_body.hpp"
#include "scrivel/journal/json.hpp"

namespace json = platform::json;

namespace scrivel {

std::string protocol_version() { return "scrivel.v1"; }

bool command_field_is_supported(std::string_view name) {
  return scrivel::core::native_command_body_field_is_supported(name);
}

bool scrivel_native_command_body_field_is_supported(std::string_view name) {
  return scrivel::core::native_command_body_field_is_supported(name);
}

json::array unsupported_command_fields(const json::value& body) {
  json::array out;
  // A non-object has no keys to report; it fails through the missing fields instead.
  if (const auto* object = body.if_object()) {
    for (const auto& member : *object)
      if (!command_field_is_supported(member.key())) out.emplace_back(member.key());
  }
  return out;
}

std::string missing_fields_message(std::string_view subject, const json::array& missing) {
  if (missing.empty()) return std::string(subject) + " is valid";
  return std::string(subject) + " is missing required fields: " + joined_json_items(missing);
}

json::array missing_envelope_fields(const json::value& body, std::string_view session_id) {
  json::array missing;
  // An absent member reads as "", so absent and wrong are both reported as missing. The comparison
  // is exact: "Scrivel.v1" does not pass.
  if (scrivel_json_string(body, "protocol", "") != protocol_version()) missing.emplace_back("protocol");
  if (scrivel_json_string(body, "session_id", "") != session_id) missing.emplace_back("session_id");
  return missing;
}

json::object body_check_head(bool ok, std::string_view session_id) {
  json::object out;
  out["ok"] = ok;
  out["protocol"] = protocol_version();
  out["session_id"] = session_id;
  return out;
}

json::object body_check(std::string_view subject, std::string_view session_id, json::array missing,
                        const json::object& fields) {
  // Built before missing is moved into the answer below.
  auto message = missing_fields_message(subject, missing);
  auto out = body_check_head(missing.empty(), session_id);
  // A field named like a head member, such as "ok", would overwrite its value.
  for (const auto& field : fields) out[field.key()] = field.value();
  out["missing"] = std::move(missing);
  out["message"] = message;
  return out;
}

json::object validate_command_body(std::string_view session_id, const json::value& body) {
  // A packet that is absent or no object becomes an empty one, so command_id ends up as missing
  // rather than as an error.
  auto packet = json_object_field_or_empty(body, "packet");
  auto command_id = scrivel_json_string(packet, "command_id", "");
  auto missing = missing_envelope_fields(body, session_id);
  if (scrivel_json_string(body, "book_root", "").empty()) missing.emplace_back("book_root");
  if (command_id.empty()) missing.emplace_back("command_id");
  auto unsupported = unsupported_command_fields(body);

  // Unsupported fields win the message: a body with "zeta" and no book_root is told only about
  // "zeta", while "missing" still lists book_root.
  auto message = unsupported.empty()
                     ? missing_fields_message("Scrivel command", missing)
                     : "Scrivel command uses unsupported fields: " + joined_json_items(unsupported);
  auto out = body_check_head(missing.empty() && unsupported.empty(), session_id);
  out["command_id"] = command_id;
  out["missing"] = std::move(missing);
  out["unsupported"] = std::move(unsupported);
  out["message"] = message;
  return out;
}

}  // namespace scrivel
