/*
 * Builds the plain text shown for memories in chat replies and in model prompts, and merges two
 * lists of search hits. The prompt for records turns them into hits first and then uses the hit
 * renderer, so both prompts share one layout. Separators are put in front of an item and not after
 * it, so there is no trailing separator to remove.
 */
#include "job/memory/replies.hpp"

#include <set>

#include "job/analysis/text.hpp"
#include "job/memory/service.hpp"

namespace job {

std::string render_memory_saved_reply(const MemoryRecord& record) {
  // The fallback applies to an absent title; a title that is present but empty is shown as empty.
  return "Saved memory `" + record.id + "`.\nKind: " + record.kind +
         "\nTitle: " + record.title.value_or(record.id);
}

std::string render_memories_reply(const std::vector<MemoryRecord>& records) {
  if (records.empty()) return "No active memories for this chat scope.";
  std::string out = "Memories:";
  // An untitled memory shows its kind here, since the id already starts the line.
  for (const auto& record : records)
    out += "\n- `" + record.id + "` " + record.title.value_or(record.kind) + " [" + record.kind + "]";
  return out;
}

std::string render_memory_search_reply(std::string_view query, const std::vector<MemorySearchHit>& hits) {
  if (hits.empty()) return "No matching memories found for: " + std::string(query);
  std::string out = "Memory matches for: " + std::string(query);
  for (std::size_t i = 0; i < hits.size(); ++i)
    out += "\n[" + std::to_string(i + 1) + "] " + hits[i].title.value_or(hits[i].memory_id) + ": " +
           hits[i].snippet;
  return out;
}

std::vector<MemorySearchHit> unique_memory_hits(const std::vector<MemorySearchHit>& first,
                                                const std::vector<MemorySearchHit>& second,
                                                std::int64_t limit) {
  std::vector<MemorySearchHit> out;
  if (limit <= 0) return out;
  std::set<std::string, std::less<>> taken;
  // Going through first before second gives its hits priority when the limit cuts the result.
  for (const auto* list : {&first, &second}) {
    for (const auto& hit : *list) {
      // The limit counts hits kept, not hits looked at. With m1, m2 and then m2, m4 and a limit of
      // 3, the result is m1, m2, m4.
      if (static_cast<std::int64_t>(out.size()) >= limit) return out;
      // The insert reports false for an id already taken, which also drops repeats within one
      // list.
      if (taken.insert(hit.memory_id).second) out.push_back(hit);
    }
  }
  return out;
}

std::string render_memory_hits_prompt(const std::vector<MemorySearchHit>& hits, std::string_view heading) {
  if (hits.empty()) return {};
  std::string out = std::string(heading) + ":";
  for (const auto& hit : hits) {
    out += "\n- [" + hit.memory_id + "] " + hit.title.value_or(hit.kind);
    if (!hit.tags.empty()) out += " tags=" + join_texts(hit.tags, ",");
    if (!hit.scope.empty()) out += " scope=" + join_texts(hit.scope, "/");
    // An empty snippet still gets its line, holding just the two spaces of indent.
    out += "\n  " + hit.snippet;
  }
  return out;
}

std::string render_memory_records_prompt(const std::vector<MemoryRecord>& records, std::string_view heading) {
  std::vector<MemorySearchHit> hits;
  hits.reserve(records.size());
  // A score of 0 is enough because the prompt layout doesn't print scores.
  for (const auto& record : records)
    hits.push_back(memory_search_hit(record, 0, memory_snippet(record.content, {})));
  return render_memory_hits_prompt(hits, heading);
}

}  // namespace job
