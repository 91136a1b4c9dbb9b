#pragma once
// Long-term memories in the job store: remember, archive, get, list and a purely lexical search. There is
// no index: a search scans the store's memory map, scores each memory that passes the filter by how many
// query terms occur in its text, and ranks the hits.
//
//   job::MemoryService memories(store);
//   co_await memories.remember(request, "m-1", now);          // insert or replace by id, status Active
//   auto hits = memories.search("deploy staging", query, 5);  // best first; limit <= 0: every hit
//
// Terms: the question split at U+0020 only, each piece trimmed of tab, LF, CR and space and lower-cased
// (ASCII letters only, so lengths never change), pieces of at least two UTF-16 code units kept in order with
// their repetitions. Lengths and positions count UTF-16 code units.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/memory/records.hpp"
#include "platform/loop/async.hpp"

namespace job {

class SystemStore;

class MemoryService {
 public:
  explicit MemoryService(SystemStore& store) : store_(store) {}

  // Stores a new Active record built from the request under `id` (no lookup: an existing memory is replaced
  // whole) and returns it. Raises the store's save error; the map already holds the record then.
  platform::Task<MemoryRecord> remember(MemoryWriteRequest request, std::string id, JobTime now);
  // Archived, with updated_at = archived_at = now; false (nothing written) for an unknown id.
  platform::Task<bool> archive(std::string id, JobTime now);
  std::optional<MemoryRecord> get(std::string_view id) const;
  // The records passing `query` in store order; by default the active ones.
  std::vector<MemoryRecord> list(const MemoryQuery& query = default_list_query()) const;
  std::vector<MemorySearchHit> search(std::string_view question, const MemoryQuery& query,
                                      std::int32_t limit) const;

  static MemoryQuery default_list_query() {
    MemoryQuery query;
    query.status = MemoryStatus::Active;
    return query;
  }

 private:
  SystemStore& store_;
};

std::vector<std::string> tokenize_memory_query(std::string_view question);
std::string normalize_memory_term(std::string_view piece);
bool memory_matches_query(const MemoryRecord& record, const MemoryQuery& query);
// The number of terms (with repetition) found in title, content, tags and the compact metadata JSON.
std::int32_t memory_score(const MemoryRecord& record, const std::vector<std::string>& terms);
// A window of `text` around the first occurrence of the first term (in term order) that occurs: 48 code
// units before it to 160 after; else the first 180 code units. Trimmed; never splits a surrogate pair.
std::string memory_snippet(std::string_view text, const std::vector<std::string>& terms);
// The search hit of a memory: its id, kind, title, tags, scope and delivery fields with `score` and
// `snippet`.
MemorySearchHit memory_search_hit(const MemoryRecord& record, std::int32_t score, std::string snippet);

// Shared by the memory and artifact searches.
std::string lower_ascii(std::string_view text);
// The terms that occur in `lowered` (already lower-cased), counted with repetition.
std::int32_t count_terms_in(std::string_view lowered, const std::vector<std::string>& terms);
// Hit order by id: the shorter first, then by UTF-16 code units.
bool id_ranks_before(std::string_view a, std::string_view b);
// Search hits best first: the higher score, then id_ranks_before of their ids (`id`); at most `limit` of
// them when it is positive.
template <class Hit>
void rank_hits(std::vector<Hit>& hits, std::string Hit::* id, std::int32_t limit) {
  std::sort(hits.begin(), hits.end(), [id](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return id_ranks_before(a.*id, b.*id);
  });
  if (limit > 0 && hits.size() > static_cast<std::size_t>(limit))
    hits.resize(static_cast<std::size_t>(limit));
}

}  // namespace job
