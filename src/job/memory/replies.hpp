#pragma once
// Memories as plain text: the replies of the memory chat commands and the memory blocks of model prompts.
// Lines are joined by "\n"; no text ends with a line feed. Every function is pure and never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "job/memory/records.hpp"

namespace job {

// "Saved memory `<id>`." / "Kind: <kind>" / "Title: <title or id>".
std::string render_memory_saved_reply(const MemoryRecord& record);
// "Memories:" and "- `<id>` <title or kind> [<kind>]" per record; a fixed line for an empty list.
std::string render_memories_reply(const std::vector<MemoryRecord>& records);
// "Memory matches for: <query>" and "[n] <title or memory id>: <snippet>" per hit.
std::string render_memory_search_reply(std::string_view query, const std::vector<MemorySearchHit>& hits);
// The first list then the second, each memory id once (first occurrence wins), at most `limit` hits.
std::vector<MemorySearchHit> unique_memory_hits(const std::vector<MemorySearchHit>& first,
                                                const std::vector<MemorySearchHit>& second,
                                                std::int64_t limit);
// "<heading>:" and two lines per hit; the empty text for no hits.
std::string render_memory_hits_prompt(const std::vector<MemorySearchHit>& hits, std::string_view heading);
// The hit block of the records, each snippet taken with no terms (the content's first 180 code units).
std::string render_memory_records_prompt(const std::vector<MemoryRecord>& records, std::string_view heading);

}  // namespace job
