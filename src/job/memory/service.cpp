/*
 * Builds and archives memory records through the store, and answers searches by scanning the
 * store's map. A search turns the question into lower-cased terms, drops the records the query
 * excludes, counts the terms found in each remaining one, cuts a snippet and ranks the hits. Terms
 * and searched text go through the same ASCII folding, which never changes a length; that is what
 * lets a position found in lowered text be used in the original.
 */
#include "job/memory/service.hpp"

#include <algorithm>

#include "job/store/store.hpp"
#include "platform/text/utf.hpp"

namespace job {

using platform::Task;

namespace {

// All three sizes count UTF-16 code units, not bytes. The 160 units are measured from the start of
// the term, so they include the term itself, and a window holds at most 208 units.
constexpr std::size_t kSnippetBefore = 48;
constexpr std::size_t kSnippetAfter = 160;
constexpr std::size_t kSnippetPlain = 180;

bool has_element(const std::vector<std::string>& items, const std::string& wanted) {
  return std::find(items.begin(), items.end(), wanted) != items.end();
}

// An unset filter accepts everything. A set one needs the field to be present, so filtering for an
// empty string does not match a record without the field.
bool optional_equals(const std::optional<std::string>& field, const std::optional<std::string>& wanted) {
  return !wanted || (field && *field == *wanted);
}

// Folds only the part just appended. Bytes of multi-byte UTF-8 characters lie outside A to Z, so
// they pass through unchanged.
void append_lowered(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = start; i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

MemorySearchHit memory_search_hit(const MemoryRecord& record, std::int32_t score, std::string snippet) {
  return MemorySearchHit{.memory_id = record.id,
                         .kind = record.kind,
                         .title = record.title,
                         .score = score,
                         .snippet = std::move(snippet),
                         .tags = record.tags,
                         .scope = record.scope,
                         .workspace = record.workspace,
                         .channel_id = record.channel_id,
                         .account_id = record.account_id,
                         .recipient = record.recipient,
                         .thread_id = record.thread_id};
}

std::string lower_ascii(std::string_view text) {
  std::string out;
  append_lowered(out, text);
  return out;
}

// A term counts once however often the text contains it, but a term listed twice counts twice:
// {"deploy", "deploy"} scores 2 on "deployment". Matches are substrings, not whole words.
std::int32_t count_terms_in(std::string_view lowered, const std::vector<std::string>& terms) {
  std::int32_t score = 0;
  for (const auto& term : terms)
    if (lowered.find(term) != std::string_view::npos) ++score;
  return score;
}

// Comparing lengths first puts "m-9" before "m-10", which a plain string comparison would reverse.
bool id_ranks_before(std::string_view a, std::string_view b) {
  const std::size_t la = platform::utf::utf16_length(a);
  const std::size_t lb = platform::utf::utf16_length(b);
  if (la != lb) return la < lb;
  return platform::utf::compare_utf16(a, b) < 0;
}

// The parameters are taken by value because the coroutine can suspend in the save, when a caller's
// temporaries might already be gone.
Task<MemoryRecord> MemoryService::remember(MemoryWriteRequest request, std::string id, JobTime now) {
  // Nothing is carried over from a memory already stored under this id: created_at restarts at
  // `now` and an archived memory becomes active again.
  MemoryRecord record{.id = std::move(id),
                      .kind = std::move(request.kind),
                      .title = std::move(request.title),
                      .content = std::move(request.content),
                      .metadata = std::move(request.metadata),
                      .tags = std::move(request.tags),
                      .scope = std::move(request.scope),
                      .workspace = std::move(request.workspace),
                      .agent_id = std::move(request.agent_id),
                      .channel_id = std::move(request.channel_id),
                      .account_id = std::move(request.account_id),
                      .recipient = std::move(request.recipient),
                      .thread_id = std::move(request.thread_id),
                      .source_artifact_id = std::move(request.source_artifact_id),
                      .status = MemoryStatus::Active,
                      .created_at = now,
                      .updated_at = now,
                      .archived_at = std::nullopt};
  // Not moved, because the record is still needed for the return value.
  co_await store_.save_memory(record);
  co_return record;
}

Task<bool> MemoryService::archive(std::string id, JobTime now) {
  // Changes a copy and saves it whole, so created_at and the content survive. Archiving an
  // archived memory again moves both times forward.
  std::optional<MemoryRecord> found = store_.get_memory(id);
  if (!found) co_return false;
  found->status = MemoryStatus::Archived;
  found->updated_at = now;
  found->archived_at = now;
  co_await store_.save_memory(std::move(*found));
  co_return true;
}

std::optional<MemoryRecord> MemoryService::get(std::string_view id) const { return store_.get_memory(id); }

std::vector<MemoryRecord> MemoryService::list(const MemoryQuery& query) const {
  std::vector<MemoryRecord> out;
  for (const auto& [id, record] : store_.memories)
    if (memory_matches_query(record, query)) out.push_back(record);
  return out;
}

std::vector<MemorySearchHit> MemoryService::search(std::string_view question, const MemoryQuery& query,
                                                   std::int32_t limit) const {
  const std::vector<std::string> terms = tokenize_memory_query(question);
  std::vector<MemorySearchHit> hits;
  // A question without usable terms, such as "a b c", finds nothing rather than everything.
  if (terms.empty()) return hits;
  for (const auto& [id, record] : store_.memories) {
    if (!memory_matches_query(record, query)) continue;
    const std::int32_t score = memory_score(record, terms);
    if (score == 0) continue;
    // The snippet comes from the content alone, so a hit found through its title, tags or metadata
    // shows the start of the content.
    hits.push_back(memory_search_hit(record, score, memory_snippet(record.content, terms)));
  }
  // The limit can only be applied after sorting, since the scan meets records in store order and
  // the best hit may come last.
  rank_hits(hits, &MemorySearchHit::memory_id, limit);
  return hits;
}

std::string normalize_memory_term(std::string_view piece) {
  return lower_ascii(platform::utf::trim_blanks(piece));
}

std::vector<std::string> tokenize_memory_query(std::string_view question) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = question.find(' ', start);
    const std::string_view piece =
        question.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    std::string term = normalize_memory_term(piece);
    // Also drops the empty pieces between adjacent spaces. The length is in UTF-16 units, so a
    // lone "中" (one unit, three bytes) goes and an emoji (two units) stays.
    if (platform::utf::utf16_length(term) >= 2) terms.push_back(std::move(term));
    // Checked after the piece is handled, so the text behind the last space still becomes a term.
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return terms;
}

// Filters combine with AND, and an unset one lets every record pass. That includes the status: a
// default-built query also matches archived memories.
bool memory_matches_query(const MemoryRecord& record, const MemoryQuery& query) {
  if (query.kind && record.kind != *query.kind) return false;
  if (query.tag && !has_element(record.tags, *query.tag)) return false;
  if (query.scope && !has_element(record.scope, *query.scope)) return false;
  if (query.status && record.status != *query.status) return false;
  return optional_equals(record.workspace, query.workspace) &&
         optional_equals(record.agent_id, query.agent_id) &&
         optional_equals(record.channel_id, query.channel_id) &&
         optional_equals(record.account_id, query.account_id) &&
         optional_equals(record.recipient, query.recipient) &&
         optional_equals(record.thread_id, query.thread_id) &&
         optional_equals(record.source_artifact_id, query.source_artifact_id);
}

std::int32_t memory_score(const MemoryRecord& record, const std::vector<std::string>& terms) {
  // One lowered text per call, in a buffer reused across calls: a search scores every candidate, and
  // this keeps it from allocating for each one.
  thread_local std::string text;
  // The buffer still holds the text of the previous record scored on this thread.
  text.clear();
  if (record.title) append_lowered(text, *record.title);
  // The separators stop a term from matching across two parts. Terms from tokenize_memory_query
  // contain no space, so they cannot span one.
  text.push_back(' ');
  append_lowered(text, record.content);
  text.push_back(' ');
  for (std::size_t i = 0; i < record.tags.size(); ++i) {
    if (i > 0) text.push_back(' ');
    append_lowered(text, record.tags[i]);
  }
  text.push_back(' ');
  // The metadata is searched as written JSON, so its keys match as well as its values.
  append_lowered(text, platform::json::write(record.metadata));
  return count_terms_in(text, terms);
}

std::string memory_snippet(std::string_view text, const std::vector<std::string>& terms) {
  const std::string lowered = lower_ascii(text);
  for (const auto& term : terms) {
    const std::size_t byte_pos = lowered.find(term);
    if (byte_pos == std::string::npos) continue;
    // byte_pos was found in the lowered copy but is valid in `text`, as folding keeps byte
    // lengths. It is converted because the window is measured in UTF-16 units.
    const std::size_t p = platform::utf::utf16_length(text.substr(0, byte_pos));
    // The comparison keeps the unsigned subtraction from wrapping. A term at 300 gives the window
    // 252 to 460, one at 10 gives 0 to 170.
    const std::size_t begin = p <= kSnippetBefore ? 0 : p - kSnippetBefore;
    const std::size_t end = p + kSnippetAfter;  // slice_utf16 clamps to the end of the text
    return platform::utf::trimmed(platform::utf::slice_utf16(text, begin, end));
  }
  return platform::utf::trimmed(platform::utf::truncate_utf16(text, kSnippetPlain));
}

}  // namespace job
