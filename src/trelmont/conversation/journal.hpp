#pragma once
// The record contract of a conversation journal (journal.jsonl): every line is one JSON object with exactly
// the members kind, contract_id, session_id, sequence, record_id, record_kind, command_id, client_turn_id,
// recorded_at and payload, in this order. The builder makes such an object, the checker lists what is wrong
// with one in fixed words. All functions are pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace trelmont::conversation {

inline constexpr std::string_view kJournalRecordKind = "ostrane-conversation-journal-record";
inline constexpr std::string_view kJournalContractId = "ostrane-conversation-journal.v1";

// The record object. Validates nothing: callers check the result with journal_record_issues.
platform::json::value journal_record(std::string_view session_id, std::int32_t sequence,
                                     std::string_view record_id, std::string_view record_kind,
                                     std::string_view command_id, std::string_view client_turn_id,
                                     platform::json::value recorded_at, platform::json::value payload);

// The problems of `record`, in the checker's fixed order; empty for a valid record.
std::vector<std::string> journal_record_issues(const platform::json::value& record);

// The ten member names in record order.
std::vector<std::string> journal_required_fields();
// "command", "runtime-receipt", "event", "package-result", "book-result".
std::vector<std::string> journal_record_kinds();

// The member `key` when `value` is an object holding it (a null member counts as held).
std::optional<platform::json::value> journal_object_field(const platform::json::value& value,
                                                          std::string_view key);
// The member when it is a string, else "".
std::string journal_string(const platform::json::value& value, std::string_view key);
// The member when it is a number, truncated toward zero and clamped to 32 bits (NaN gives 0), else 0.
std::int32_t journal_int(const platform::json::value& value, std::string_view key);

}  // namespace trelmont::conversation
