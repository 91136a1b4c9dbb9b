/*
 * Answers a question from stored artifacts and active memories by matching words. A request may
 * name a chat binding, whose filter is merged with the request's own and whose first scope limits
 * the memory search. Artifacts are filtered, read, scored and ranked, memories are searched
 * separately, and both lists go into one numbered text with citations for the artifacts. An
 * unknown binding is returned as a refusal, not raised.
 */
#include "job/chat/service.hpp"

#include <algorithm>

#include "job/store/store.hpp"

namespace job {

using platform::Task;

namespace {

constexpr std::int32_t kDefaultMaxHits = 5;

// The memory query takes a single scope, so further entries of the binding are not used. The empty
// check must come first, since front() on an empty vector is undefined.
std::optional<std::string> binding_first_scope(const ChatBinding& binding) {
  if (binding.scope.empty()) return std::nullopt;
  return binding.scope.front();
}

ChatCitation citation_of(const RetrievalHit& hit) {
  return ChatCitation{.artifact_id = hit.artifact_id,
                      .artifact_type = hit.artifact_type,
                      .logical_key = hit.logical_key,
                      .snippet = hit.snippet,
                      .path = hit.path,
                      .scope = hit.scope};
}

}  // namespace

// The parameters are taken by value because the coroutine suspends and uses them afterwards.
Task<ChatAskOutcome> ChatService::ask(JobAskParams params) const {
  std::optional<ChatBinding> binding;
  if (params.binding_id) {
    binding = store_.get_chat_binding(*params.binding_id);
    if (!binding)
      co_return ChatAskOutcome{.answer = std::nullopt,
                               .refusal = "Unknown chat binding: " + *params.binding_id};
  }
  // The limit is handed to the artifact and memory searches separately, not split between them. A
  // given zero or negative value is passed on as it is.
  const std::int32_t limit = params.max_hits.value_or(kDefaultMaxHits);
  std::optional<ArtifactQuery> binding_filter =
      binding ? std::optional<ArtifactQuery>(binding->artifact_query) : std::nullopt;
  // The question is copied here because the memory search and the answer text still need it.
  std::vector<RetrievalHit> hits =
      co_await retrieve_merged(params.question, params.artifact_query, std::move(binding_filter), limit);
  MemoryQuery memory_query;
  // The scope comes from the binding alone; the request's artifact filter does not narrow the
  // memories.
  memory_query.scope = binding ? binding_first_scope(*binding) : std::nullopt;
  memory_query.status = MemoryStatus::Active;
  std::vector<MemorySearchHit> memory_hits = memories_.search(params.question, memory_query, limit);

  ChatAnswer answer;
  answer.binding_id = params.binding_id;
  answer.answer = answer_from_hits(params.question, hits, memory_hits);
  // Moved after its last use as input; an earlier move would leave the answer text without the
  // question.
  answer.question = std::move(params.question);
  // Must run before hits is moved, or there would be no citations. They keep the order of the
  // hits, so "[2]" in the text is citations[1] when it refers to an artifact.
  for (const auto& hit : hits) answer.citations.push_back(citation_of(hit));
  answer.hits = std::move(hits);
  answer.memory_hits = std::move(memory_hits);
  co_return ChatAskOutcome{.answer = std::move(answer), .refusal = std::nullopt};
}

Task<std::vector<RetrievalHit>> ChatService::retrieve_merged(std::string question,
                                                             std::optional<ArtifactQuery> request_filter,
                                                             std::optional<ArtifactQuery> binding_filter,
                                                             std::int32_t limit) const {
  const std::vector<std::string> terms = tokenize_question(question);
  // A local list, so the loop does not hold on to the store's own data while a read is suspended.
  const std::vector<ArtifactRecord> records = store_.list_artifacts();
  std::vector<RetrievalHit> hits;
  for (const auto& record : records) {
    // Checked before the read, so the content of records outside the filter is never loaded.
    if (!matches_merged_query(record, binding_filter, request_filter)) continue;
    std::optional<std::string> content = co_await artifacts_.read_text(record.id);
    // A record without readable text is skipped and does not fail the question.
    if (!content) continue;
    const std::int32_t score = score_artifact(record, *content, terms);
    if (score < 1) continue;
    hits.push_back(RetrievalHit{.artifact_id = record.id,
                                .artifact_type = record.artifact_type,
                                .logical_key = record.logical_key,
                                .score = score,
                                .snippet = snippet_for_content(*content, terms),
                                .path = record.path,
                                .scope = record.scope});
  }
  // Ranking waits until the loop has scored the matching records, so the limit applies to the full
  // set and not to the first ones found.
  rank_hits(hits, &RetrievalHit::artifact_id, limit);
  co_return hits;
}

std::string answer_from_hits(std::string_view question, const std::vector<RetrievalHit>& hits,
                             const std::vector<MemorySearchHit>& memory_hits) {
  if (hits.empty() && memory_hits.empty()) return "No matching artifacts found for: " + std::string(question);
  std::string out = "Found " + std::to_string(hits.size()) + " relevant artifact(s) and " +
                    std::to_string(memory_hits.size()) + " memory record(s) for: " + std::string(question);
  // One counter runs through both lists: with two artifacts and one memory, the memory is "[3]
  // memory ...". An artifact without a logical key and a memory without a title appear under their
  // ids.
  std::size_t number = 0;
  for (const auto& hit : hits)
    out += "\n[" + std::to_string(++number) + "] " + hit.logical_key.value_or(hit.artifact_id) + ": " +
           hit.snippet;
  for (const auto& hit : memory_hits)
    out += "\n[" + std::to_string(++number) + "] memory " + hit.title.value_or(hit.memory_id) + ": " +
           hit.snippet;
  return out;
}

std::vector<std::string> tokenize_question(std::string_view question) {
  // Shares the memory search's word rules, so a change there also changes which artifacts are
  // found.
  return tokenize_memory_query(question);
}

std::string normalize_term(std::string_view word) { return normalize_memory_term(word); }

bool matches_merged_query(const ArtifactRecord& record, const std::optional<ArtifactQuery>& binding_filter,
                          const std::optional<ArtifactQuery>& request_filter) {
  // An absent filter becomes an empty query, which lets the merge below treat both sides alike.
  const ArtifactQuery binding = binding_filter.value_or(ArtifactQuery{});
  const ArtifactQuery request = request_filter.value_or(ArtifactQuery{});
  // Merged field by field, request value first, then the binding's, then the fallback. Status is
  // the one field with a fallback, so archived or otherwise inactive artifacts stay out unless a
  // filter names their status.
  const ArtifactQuery merged{
      .job_id = pick_override(request.job_id, binding.job_id, {}),
      .run_id = pick_override(request.run_id, binding.run_id, {}),
      .artifact_type = pick_override(request.artifact_type, binding.artifact_type, {}),
      .logical_key = pick_override(request.logical_key, binding.logical_key, {}),
      .scope = pick_override(request.scope, binding.scope, {}),
      .status = pick_override(request.status, binding.status,
                              std::optional<ArtifactStatus>(ArtifactStatus::Active)),
  };
  return artifact_matches_query(record, merged);
}

std::int32_t score_artifact(const ArtifactRecord& record, std::string_view content,
                            const std::vector<std::string>& terms) {
  // The metadata is searched as JSON text, so its keys count as well as its values:
  // {"title":"Report"} matches both "title" and "report". The space keeps a word from forming
  // across the border with the content.
  std::string text = lower_ascii(platform::json::write(record.metadata));
  text.push_back(' ');
  text += lower_ascii(content);
  return count_terms_in(text, terms);
}

// Works on the content alone, so a record that scored through its metadata may get a snippet
// without a matching term.
std::string snippet_for_content(std::string_view content, const std::vector<std::string>& terms) {
  return memory_snippet(content, terms);
}

}  // namespace job
