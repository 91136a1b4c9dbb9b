#pragma once
// Long-term memory records and their JSON forms: the stored memory (memories.json, the gateway's memory
// API), what a writer supplies to store one, a filter over stored memories and one word-search hit.
//
// Writers emit keys in declaration order and leave absent optional fields out (never null). Readers take an
// object, ignore unknown keys, refuse JSON null in an optional field like any wrong type, and report the
// first missing required key in declaration order ("Missing field <key>").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/store/record_reader.hpp"
#include "job/time.hpp"

namespace job {

enum class MemoryStatus : std::uint8_t { Active, Archived };

boost::json::value memory_status_to_json(MemoryStatus status);
// A string or an array whose first element is the case name, "Active" or "Archived" exactly.
MemoryStatus memory_status_from_json(const boost::json::value& v, const JsonPath& path = {});

struct MemoryRecord {
  static constexpr std::string_view type_name = "MemoryRecord";

  std::string id;
  std::string kind;  // "note", "job.summary", "job.report", "workspace.note", or the writer's own
  std::optional<std::string> title;
  std::string content;
  boost::json::value metadata;  // any JSON value, null included
  std::vector<std::string> tags;
  std::vector<std::string> scope;
  std::optional<std::string> workspace;
  std::optional<std::string> agent_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> thread_id;
  std::optional<std::string> source_artifact_id;
  MemoryStatus status = MemoryStatus::Active;
  JobTime created_at = 0;
  JobTime updated_at = 0;
  std::optional<JobTime> archived_at;

  std::string store_key() const { return id; }
  boost::json::value to_json() const;
  static MemoryRecord from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// The memory map's key.
inline std::string store_key(const MemoryRecord& memory) { return memory.id; }

// What a writer gives to store a memory. The member defaults are the constructor's; the JSON form requires
// `metadata`, `tags` and `scope` all the same.
struct MemoryWriteRequest {
  std::string kind;
  std::optional<std::string> title;
  std::string content;
  boost::json::value metadata = boost::json::object();
  std::vector<std::string> tags;
  std::vector<std::string> scope;
  std::optional<std::string> workspace;
  std::optional<std::string> agent_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> thread_id;
  std::optional<std::string> source_artifact_id;

  static MemoryWriteRequest from_json(const boost::json::value& v, const JsonPath& path = {});
};

// A filter over memories: every present field must hold; an absent one sets no condition. `tag` and
// `scope` need an equal element in the record's lists; the other texts compare exactly with a present field.
struct MemoryQuery {
  std::optional<std::string> kind;
  std::optional<std::string> tag;
  std::optional<std::string> scope;
  std::optional<std::string> workspace;
  std::optional<std::string> agent_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> thread_id;
  std::optional<std::string> source_artifact_id;
  std::optional<MemoryStatus> status;

  static MemoryQuery from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const MemoryQuery&, const MemoryQuery&) = default;
};

struct MemorySearchHit {
  std::string memory_id;
  std::string kind;
  std::optional<std::string> title;
  std::int32_t score = 0;  // how many query terms the memory holds
  std::string snippet;
  std::vector<std::string> tags;
  std::vector<std::string> scope;
  std::optional<std::string> workspace;
  std::optional<std::string> channel_id;
  std::optional<std::string> account_id;
  std::optional<std::string> recipient;
  std::optional<std::string> thread_id;

  boost::json::value to_json() const;
  static MemorySearchHit from_json(const boost::json::value& v, const JsonPath& path = {});
  friend bool operator==(const MemorySearchHit&, const MemorySearchHit&) = default;
};

}  // namespace job

namespace internal::jsonx {
template <>
struct Decoder<job::MemoryStatus> {
  static job::MemoryStatus decode(const boost::json::value& v, const Path& path) {
    return job::memory_status_from_json(v, path);
  }
};
// A JSON array of records: "Array::from_json: expected array", or the element's error at its index.
template <class T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const boost::json::value& v, const Path& path) {
    return decode_array<T>(v, path);
  }
};
}  // namespace internal::jsonx
