#pragma once
// Questions over run artifacts, answered without a model: the question's words are matched against the
// text of every artifact that passes the merged filter, matching artifacts are ranked by how many words
// they hold, matching memories are added, and the answer lists numbered references with citations.
//
//   job::ChatService chat(store);
//   auto outcome = co_await chat.ask(params);   // an answer, or a refusal text (unknown binding)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/chat/answers.hpp"
#include "job/memory/service.hpp"
#include "job/store/artifact_store.hpp"

namespace job {

// Exactly one of the two is set.
struct ChatAskOutcome {
  std::optional<ChatAnswer> answer;
  std::optional<std::string> refusal;
};

class ChatService {
 public:
  explicit ChatService(SystemStore& store) : store_(store), artifacts_(store), memories_(store) {}

  // Refuses "Unknown chat binding: <id>"; raises a failed artifact read.
  platform::Task<ChatAskOutcome> ask(JobAskParams params) const;
  // The ranked artifact hits; limit <= 0 keeps them all.
  platform::Task<std::vector<RetrievalHit>> retrieve_merged(std::string question,
                                                            std::optional<ArtifactQuery> request_filter,
                                                            std::optional<ArtifactQuery> binding_filter,
                                                            std::int32_t limit) const;

 private:
  SystemStore& store_;
  ArtifactStore artifacts_;
  MemoryService memories_;
};

std::string answer_from_hits(std::string_view question, const std::vector<RetrievalHit>& hits,
                             const std::vector<MemorySearchHit>& memory_hits);
std::vector<std::string> tokenize_question(std::string_view question);
std::string normalize_term(std::string_view word);
// Field by field the request filter's value, else the binding filter's; status defaults to Active.
bool matches_merged_query(const ArtifactRecord& record, const std::optional<ArtifactQuery>& binding_filter,
                          const std::optional<ArtifactQuery>& request_filter);
// Terms found in the compact metadata JSON, a space and the content (lower-cased), with repetition.
std::int32_t score_artifact(const ArtifactRecord& record, std::string_view content,
                            const std::vector<std::string>& terms);
std::string snippet_for_content(std::string_view content, const std::vector<std::string>& terms);

}  // namespace job
