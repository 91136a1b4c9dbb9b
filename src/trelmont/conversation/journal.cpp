#include "trelmont/conversation/journal.hpp"

#include <cmath>
#include <limits>

namespace trelmont::conversation {

namespace json = platform::json;

json::value journal_record(std::string_view session_id, std::int32_t sequence, std::string_view record_id,
                           std::string_view record_kind, std::string_view command_id,
                           std::string_view client_turn_id, json::value recorded_at, json::value payload) {
  json::object record;
  record["kind"] = kJournalRecordKind;
  record["contract_id"] = kJournalContractId;
  record["session_id"] = session_id;
  record["sequence"] = sequence;
  record["record_id"] = record_id;
  record["record_kind"] = record_kind;
  record["command_id"] = command_id;
  record["client_turn_id"] = client_turn_id;
  record["recorded_at"] = std::move(recorded_at);
  record["payload"] = std::move(payload);
  return record;
}

std::vector<std::string> journal_required_fields() {
  return {"kind",        "contract_id", "session_id",     "sequence",    "record_id",
          "record_kind", "command_id",  "client_turn_id", "recorded_at", "payload"};
}

std::vector<std::string> journal_record_kinds() {
  return {"command", "runtime-receipt", "event", "package-result", "book-result"};
}

static const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::optional<json::value> journal_object_field(const json::value& value, std::string_view key) {
  if (const auto* m = member(value, key)) return *m;
  return std::nullopt;
}

std::string journal_string(const json::value& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m || !m->is_string()) return {};
  return std::string(m->get_string());
}

std::int32_t journal_int(const json::value& value, std::string_view key) {
  const auto* m = member(value, key);
  if (!m || !json::is_number(*m)) return 0;
  // Integer kinds are exact; only doubles need the truncation and the clamp.
  if (m->is_int64()) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        m->get_int64(), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  }
  if (m->is_uint64()) {
    return m->get_uint64() >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(m->get_uint64());
  }
  double d = m->get_double();
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(d));
}

std::vector<std::string> journal_record_issues(const json::value& record) {
  std::vector<std::string> issues;
  const auto* object = record.if_object();
  for (const auto& field : journal_required_fields())
    if (!object || !object->contains(field)) issues.push_back("missing required field: " + field);
  if (journal_string(record, "kind") != kJournalRecordKind)
    issues.push_back("kind must be " + std::string(kJournalRecordKind));
  if (journal_string(record, "contract_id") != kJournalContractId)
    issues.push_back("contract_id must be " + std::string(kJournalContractId));
  if (journal_string(record, "session_id").empty()) issues.emplace_back("session_id must be non-empty");
  if (journal_int(record, "sequence") <= 0) issues.emplace_back("sequence must be positive");
  if (journal_string(record, "record_id").empty()) issues.emplace_back("record_id must be non-empty");
  auto kind = journal_string(record, "record_kind");
  auto kinds = journal_record_kinds();
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
    issues.emplace_back("record_kind is unsupported");
  if (const auto* at = member(record, "recorded_at"); at && at->is_null())
    issues.emplace_back("recorded_at must be non-null");
  const auto* payload = member(record, "payload");
  if (!payload || !payload->is_object()) issues.emplace_back("payload must be an object");
  return issues;
}

}  // namespace trelmont::conversation
