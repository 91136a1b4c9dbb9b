/*
 * Defines the JSON forms of the memory records as compile-time field lists and generates their
 * readers and writers from them. Fields shared by several records come from two templates, so a
 * key is spelled once for the records that use the group. The order inside a list is part of the
 * format: it sets the order of written keys and decides which missing field is reported first.
 */
#include "job/memory/records.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/jsonx/record.hpp"

namespace job {

namespace {
// One table serves both directions, so a status is read by the same word it is written with. A new
// MemoryStatus case needs a row here and a larger array size.
constexpr std::array<std::pair<std::string_view, MemoryStatus>, 2> kStatuses = {
    {{"Active", MemoryStatus::Active}, {"Archived", MemoryStatus::Archived}}};
}  // namespace

boost::json::value memory_status_to_json(MemoryStatus status) {
  return boost::json::string(internal::jsonx::enum_word(status, kStatuses));
}

MemoryStatus memory_status_from_json(const boost::json::value& v, const JsonPath& path) {
  return internal::jsonx::enum_from_words(v, path, "MemoryStatus", kStatuses);
}

}  // namespace job

// The memory records' JSON forms, members in write order; a missing required member is reported in the same
// order. The members that place a memory (and a filter's conditions on them) are one group, and so are the
// members a writer gives; each record lists them once through the groups.
namespace internal::jsonx {

using StatusWords = Via<job::memory_status_to_json, job::memory_status_from_json>;

// R must have these seven members. MemorySearchHit has no agent_id or source_artifact_id, so it
// can't use this group and lists its own fields.
template <class R>
constexpr auto place_fields() {
  return std::tuple{field("workspace", &R::workspace),
                    field("agent_id", &R::agent_id),
                    field("channel_id", &R::channel_id),
                    field("account_id", &R::account_id),
                    field("recipient", &R::recipient),
                    field("thread_id", &R::thread_id),
                    field("source_artifact_id", &R::source_artifact_id)};
}

// The place fields come last, so scope is directly followed by workspace in the records built from
// this group.
template <class R>
constexpr auto written_fields() {
  return std::tuple_cat(
      std::tuple{field("kind", &R::kind), field("title", &R::title), field("content", &R::content),
                 field("metadata", &R::metadata), field("tags", &R::tags), field("scope", &R::scope)},
      place_fields<R>());
}

template <>
struct RecordForm<job::MemoryRecord> {
  using R = job::MemoryRecord;
  static constexpr std::string_view name = R::type_name;
  // The id goes before the shared group and the status and times after it. StatusWords is named
  // for status so that it is converted through the two functions above.
  static constexpr auto fields =
      std::tuple_cat(std::tuple{field("id", &R::id)}, written_fields<R>(),
                     std::tuple{field<StatusWords>("status", &R::status), field("created_at", &R::created_at),
                                field("updated_at", &R::updated_at), field("archived_at", &R::archived_at)});
};

template <>
struct RecordForm<job::MemoryWriteRequest> {
  static constexpr std::string_view name = "MemoryWriteRequest";
  // There is no id, status or time here, so such keys in a write request count as unknown.
  static constexpr auto fields = written_fields<job::MemoryWriteRequest>();
};

template <>
struct RecordForm<job::MemoryQuery> {
  using R = job::MemoryQuery;
  static constexpr std::string_view name = "MemoryQuery";
  // The members of this record are optional, which is why an empty object is a valid query.
  static constexpr auto fields =
      std::tuple_cat(std::tuple{field("kind", &R::kind), field("tag", &R::tag), field("scope", &R::scope)},
                     place_fields<R>(), std::tuple{field<StatusWords>("status", &R::status)});
};

JSONX_RECORD_FORM(job::MemorySearchHit, field("memory_id", &R::memory_id), field("kind", &R::kind),
                  field("title", &R::title), field("score", &R::score), field("snippet", &R::snippet),
                  field("tags", &R::tags), field("scope", &R::scope), field("workspace", &R::workspace),
                  field("channel_id", &R::channel_id), field("account_id", &R::account_id),
                  field("recipient", &R::recipient), field("thread_id", &R::thread_id));

}  // namespace internal::jsonx

namespace job {

// The field lists must be specialised before this point, since the code made here uses them. Write
// requests and queries get a reader and no writer, matching their declarations.
JSONX_RECORD_CODECS(MemoryRecord)
JSONX_RECORD_READERS(MemoryWriteRequest, MemoryQuery)
JSONX_RECORD_CODECS(MemorySearchHit)

}  // namespace job
