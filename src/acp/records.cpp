/*
 * Maps the ACP records to and from JSON and holds the small text and optional helpers that go with
 * them. Each record's form is one table of key and member, and the to_json and from_json functions
 * at the end are thin calls into the generic reader and writer that work from those tables. A new
 * field therefore needs an entry in its table, and for a required field of a session or run also
 * one in the missing order.
 */
#include "acp/records.hpp"

#include <array>
#include <string_view>
#include <tuple>

#include "internal/jsonx/record.hpp"

namespace acp {

namespace json = boost::json;

std::string trim_text(std::string_view text) {
  // A fixed set of four characters, independent of the locale. Others, such as a vertical tab or a
  // non-breaking space, are kept and make a text non-blank.
  auto is_trim = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_trim(text[b])) ++b;
  while (e > b && is_trim(text[e - 1])) --e;
  // For text made up only of trimmed characters b has reached e, so the result is empty.
  return std::string(text.substr(b, e - b));
}

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

json::value optional_json(const std::optional<std::string>& value) {
  if (!value) return nullptr;
  return json::array{json::value(*value)};
}

// A present JSON null becomes [null], which keeps it distinct from an absent value, written as
// plain null.
json::value optional_json(const std::optional<json::value>& value) {
  if (!value) return nullptr;
  return json::array{*value};
}

}  // namespace acp

// The records' JSON forms: members in write order, and the order in which a missing member is reported.
namespace internal::jsonx {

// The strings are the keys in the written JSON, so renaming one changes the output even if the
// member keeps its name.
JSONX_RECORD_FORM(acp::AcpTarget, field("id", &R::id), field("backend", &R::backend),
                  field("label", &R::label), field("cwd", &R::cwd), field("workspace", &R::workspace),
                  field("command", &R::command), field("args", &R::args), field("model", &R::model),
                  field("status", &R::status), field("metadata", &R::metadata));

JSONX_RECORD_FORM(acp::AcpSession, field("id", &R::id), field("target_id", &R::target_id),
                  field("session_key", &R::session_key), field("status", &R::status), field("cwd", &R::cwd),
                  field("workspace", &R::workspace), field("created_at", &R::created_at),
                  field("updated_at", &R::updated_at), field("last_error", &R::last_error),
                  field("metadata", &R::metadata));
// Decides which key is named when several are missing, separately from the write order: without
// both "id" and "updated_at", the error names "updated_at". The optional cwd, workspace and
// last_error are not listed because their absence is no error.
JSONX_MISSING_ORDER(acp::AcpSession, "updated_at", "target_id", "status", "session_key", "metadata", "id",
                    "created_at");

JSONX_RECORD_FORM(acp::AcpRun, field("id", &R::id), field("session_id", &R::session_id),
                  field("session_key", &R::session_key), field("target_id", &R::target_id),
                  field("backend", &R::backend), field("status", &R::status),
                  field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                  field("request", &R::request), field("plan", &R::plan), field("result", &R::result),
                  field("error", &R::error));
// Here "result" and "error" are the optional ones and so are not listed; "backend" is named only
// if nothing else is missing.
JSONX_MISSING_ORDER(acp::AcpRun, "updated_at", "target_id", "status", "session_key", "session_id", "request",
                    "plan", "id", "created_at", "backend");

JSONX_RECORD_FORM(acp::AcpRunRequest, field("message", &R::message), field("run_id", &R::run_id),
                  field("model", &R::model), field("cwd", &R::cwd),
                  field("idempotency_key", &R::idempotency_key), field("metadata", &R::metadata));

JSONX_RECORD_FORM(acp::AcpLaunchPlan, field("backend", &R::backend), field("target_id", &R::target_id),
                  field("session_id", &R::session_id), field("session_key", &R::session_key),
                  field("cwd", &R::cwd), field("workspace", &R::workspace), field("command", &R::command),
                  field("args", &R::args), field("model", &R::model), field("env", &R::env),
                  field("metadata", &R::metadata));

// "sessions" is required, while "runs" is optional: state without "runs" reads as an absent list,
// not an empty one.
JSONX_RECORD_FORM(acp::PersistedAcpState, field("sessions", &R::sessions), field("runs", &R::runs));

}  // namespace internal::jsonx

namespace acp {

using internal::jsonx::read_record;
using internal::jsonx::write_record;

JSONX_RECORD_WRITERS(AcpTarget, AcpSession)
AcpSession AcpSession::from_json(const json::value& v) { return read_record<AcpSession>(v, {}); }
json::value AcpRun::to_json() const { return write_record(*this); }
// The empty second argument is the path at which decoding starts, so an error in the record itself
// has an empty path and a nested one a path such as /sessions/1.
AcpRun AcpRun::from_json(const json::value& v) { return read_record<AcpRun>(v, {}); }
JSONX_RECORD_WRITERS(AcpRunRequest, AcpLaunchPlan, PersistedAcpState)
PersistedAcpState PersistedAcpState::from_json(const json::value& v) {
  return read_record<PersistedAcpState>(v, {});
}

}  // namespace acp
